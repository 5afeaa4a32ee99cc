#!/usr/bin/env python3
"""A real peer for socket tests, on 127.0.0.1 only, on ports the system gives.

Modes (the first line printed is always this peer's own port):
  udp-echo COUNT        bind port 0, answer COUNT datagrams with b"echo:" + data
  udp-send PORT TEXT    send TEXT once to PORT from port 0
  tcp-connect PORT TEXT connect to PORT, send TEXT, shut down sending, print
                        everything received until the far end closes
  tcp-serve             listen on port 0, accept one connection, read a line,
                        answer it in upper case and close
Every wait gives up after 20 s, so a broken test cannot leave the peer behind.
"""
import socket
import sys

TIMEOUT_S = 20


def say(text):
    print(text, flush=True)


def udp_echo(count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT_S)
        s.bind(("127.0.0.1", 0))
        say(s.getsockname()[1])
        for _ in range(count):
            data, source = s.recvfrom(65536)
            s.sendto(b"echo:" + data, source)


def udp_send(port, text):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        say(s.getsockname()[1])
        s.sendto(text.encode(), ("127.0.0.1", port))


def tcp_connect(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as s:
        say(s.getsockname()[1])
        s.sendall(text.encode())
        s.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            received += data
        say(received.decode())


def tcp_serve():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.settimeout(TIMEOUT_S)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        say(listener.getsockname()[1])
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(TIMEOUT_S)
            line = b""
            while not line.endswith(b"\n"):
                data = connection.recv(1)
                if not data:
                    break
                line += data
            connection.sendall(line.upper())


def main():
    mode = sys.argv[1]
    if mode == "udp-echo":
        udp_echo(int(sys.argv[2]))
    elif mode == "udp-send":
        udp_send(int(sys.argv[2]), sys.argv[3])
    elif mode == "tcp-connect":
        tcp_connect(int(sys.argv[2]), sys.argv[3])
    elif mode == "tcp-serve":
        tcp_serve()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
