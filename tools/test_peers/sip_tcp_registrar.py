#!/usr/bin/env python3
"""A SIP registrar over TCP that closes its connection after each answer.

    sip_tcp_registrar.py PORT

Listens on 127.0.0.1:PORT. The first connection brings a REGISTER, which is
answered 200 with Expires: 300, and the connection is closed. The next
connection must bring the deregistration (Expires: 0, the same Call-ID and
From tag, a higher CSeq), answered 200. Each wait is bounded. The last line
printed is "ok" or "FAIL: ..." (exit status 0 or 1).
"""
import re
import socket
import sys

WAIT_S = 20.0


class Failure(Exception):
    pass


def read_message(connection):
    """One SIP message (head and a body of Content-Length bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            raise Failure("connection closed before a whole message")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    text = head.decode("utf-8", "replace")
    match = re.search(r"^Content-Length:\s*(\d+)", text, re.M | re.I)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = connection.recv(4096)
        if not chunk:
            raise Failure("connection closed inside a body")
        rest += chunk
    return text


def header(text, name):
    match = re.search(r"^%s:\s*(.*?)\s*$" % re.escape(name), text, re.M | re.I)
    if not match:
        raise Failure("no %s header in:\n%s" % (name, text))
    return match.group(1)


def answer(connection, request, expires):
    lines = ["SIP/2.0 200 OK"]
    for name in ("Via", "From"):
        lines.append("%s: %s" % (name, header(request, name)))
    lines.append("To: %s;tag=registrar1" % header(request, "To"))
    for name in ("Call-ID", "CSeq"):
        lines.append("%s: %s" % (name, header(request, name)))
    lines += ["Expires: %d" % expires, "Content-Length: 0", "", ""]
    connection.sendall("\r\n".join(lines).encode())


def take(listener):
    connection, _ = listener.accept()
    connection.settimeout(WAIT_S)
    return connection, read_message(connection)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(4)
    listener.settimeout(WAIT_S)
    connection, first = take(listener)
    if not first.startswith("REGISTER ") or "Expires: 0" in first:
        raise Failure("first message is not a REGISTER:\n" + first)
    if not re.match(r"SIP/2\.0/TCP ", header(first, "Via")):
        raise Failure("the REGISTER's Via does not name TCP")
    answer(connection, first, 300)
    connection.close()
    connection, second = take(listener)
    if not second.startswith("REGISTER ") or header(second, "Expires") != "0":
        raise Failure("second message is not the deregistration:\n" + second)
    for name in ("Call-ID", "From"):
        if header(second, name) != header(first, name):
            raise Failure("%s changed between the two REGISTERs" % name)
    first_cseq = int(header(first, "CSeq").split()[0])
    second_cseq = int(header(second, "CSeq").split()[0])
    if second_cseq <= first_cseq:
        raise Failure("CSeq did not rise: %d then %d" % (first_cseq, second_cseq))
    answer(connection, second, 0)
    connection.close()
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except (Failure, OSError, ValueError) as error:
        print("FAIL: %s" % error)
        sys.exit(1)
