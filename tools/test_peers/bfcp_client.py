#!/usr/bin/env python3
"""BFCP (RFC 4582) client peer of the floor-control server tests.

Encodes its requests and decodes the answers on its own (stdlib only), so that
it checks the server's byte layer from outside. Runs one scenario against a
server on 127.0.0.1:PORT whose first two connections are users 1 and 2 of
conference 1, floor 1, and prints one line per answer.

    bfcp_client.py PORT
"""
import socket
import struct
import sys
import time

CONFERENCE = 1
FLOOR = 1

PRIMITIVES = {1: "FloorRequest", 2: "FloorRelease", 3: "FloorRequestQuery", 4: "FloorRequestStatus",
              7: "FloorQuery", 8: "FloorStatus", 11: "Hello", 12: "HelloAck", 13: "Error"}
STATUSES = {1: "Pending", 2: "Accepted", 3: "Granted", 4: "Denied", 5: "Cancelled", 6: "Released",
            7: "Revoked"}
GROUPED = range(14, 19)


def attribute(kind, value):
    """Type in the top 7 bits, length without padding, value, zero padding."""
    raw = bytes([kind << 1, len(value) + 2]) + value
    return raw + b"\0" * ((-len(raw)) % 4)


def message(primitive, transaction, user, payload=b""):
    assert len(payload) % 4 == 0
    return struct.pack("!BBHIHH", 0x20, primitive, len(payload) // 4, CONFERENCE, transaction, user) + payload


def floor_request(transaction, user):
    return message(1, transaction, user, attribute(2, struct.pack("!H", FLOOR)))


def floor_release(transaction, user, request_id):
    return message(2, transaction, user, attribute(3, struct.pack("!H", request_id)))


def floor_request_query(transaction, user, request_id):
    return message(3, transaction, user, attribute(3, struct.pack("!H", request_id)))


def attributes(data, into):
    """Flattens the attributes (grouped ones too) into (type, value) pairs."""
    offset = 0
    while offset + 2 <= len(data):
        kind, length = data[offset] >> 1, data[offset + 1]
        if length < 2 or offset + length > len(data):
            raise ValueError("bad attribute length %d at %d" % (length, offset))
        value = data[offset + 2:offset + length]
        into.append((kind, value))
        if kind in GROUPED:
            attributes(value[2:], into)
        offset += length + (-length) % 4
    if offset != len(data):
        raise ValueError("attributes overrun the payload")
    return into


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def receive(sock):
    """One message as 'Primitive tid=T [key=value ...]'."""
    head = receive_exactly(sock, 12)
    first, primitive, words, conference, transaction, user = struct.unpack("!BBHIHH", head)
    if first >> 5 != 1:
        raise ValueError("version %d" % (first >> 5))
    payload = receive_exactly(sock, words * 4)
    fields = ["%s tid=%d" % (PRIMITIVES.get(primitive, str(primitive)), transaction)]
    for kind, value in attributes(payload, []):
        if kind == 15:
            fields.append("id=%d" % struct.unpack("!H", value[:2])[0])
        elif kind == 5:
            fields.append(STATUSES.get(value[0], str(value[0])))
            if value[0] == 2:
                fields.append("position=%d" % value[1])
        elif kind == 6:
            fields.append("error=%d" % value[0])
    return " ".join(fields)


def connect(port):
    """Retries while the server is not listening yet (a refused attempt claims nothing)."""
    deadline = time.monotonic() + 20
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=20)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def request_id(line):
    for field in line.split():
        if field.startswith("id="):
            return int(field[3:])
    raise ValueError("no floor request id in " + line)


def main():
    port = int(sys.argv[1])
    user1 = connect(port)
    # The server takes connections in order: make sure the first is user 1's
    # before the second comes.
    user1.sendall(message(11, 1, 1))
    print("hello", receive(user1))
    user2 = connect(port)
    user2.sendall(message(11, 2, 2))
    print("hello", receive(user2))

    user1.sendall(floor_request(3, 1))
    granted = receive(user1)
    print("user1", granted)
    user2.sendall(floor_request(4, 2))
    print("user2", receive(user2))
    user1.sendall(floor_release(5, 1, request_id(granted)))
    print("user1", receive(user1))

    # Split over two sends with a pause between them.
    split = floor_request(6, 2)
    user2.sendall(split[:5])
    time.sleep(0.2)
    user2.sendall(split[5:])
    second = receive(user2)
    print("user2 split", second)

    # Two messages in one send.
    user2.sendall(floor_request_query(7, 2, request_id(second)) + message(11, 8, 2))
    print("user2 joined", receive(user2))
    print("user2 joined", receive(user2))

    # A connection nobody claimed releases user 2's request; its FloorQuery
    # answer shows the release was handled first (and answered nothing).
    other = connect(port)
    other.sendall(floor_release(9, 3, request_id(second)) + message(7, 10, 3))
    print("other", receive(other))
    user2.sendall(floor_request_query(11, 2, request_id(second)))
    print("user2 after other", receive(user2))
    for sock in (other, user2, user1):
        sock.close()


if __name__ == "__main__":
    main()
