#!/usr/bin/env python3
"""Plays the far end of `h281_peer --remote` with a plain UDP socket.

usage: h281_remote_peer.py H281_PEER [--string-client]

Binds 127.0.0.1:0, starts the peer transmitting to it, and prints one line per
finding, each frame read and built here from the H.224 and RTP layouts:
  startup N HEX   a start-up frame: its RTP sequence and its client data
  peer JSON       the peer's line for our client list (with --string-client,
                  which also expects the peer's client list command)
  reply N HEX     the frame answering our extra-capabilities command
  peer JSON       the peer's line for our start-action frame
  exit CODE       the peer's exit code after SIGTERM
A frame whose RTP or H.224 header is not as the peer must send it prints
"bad ..." instead.
"""
import select
import signal
import socket
import struct
import subprocess
import sys

PAYLOAD_TYPE = 100
TIMEOUT_S = 10


def rtp(sequence):
    return struct.pack(">BBHII", 0x80, PAYLOAD_TYPE, sequence, sequence * 20, 0)


def h224(client_id, client_data):
    # address 0x0071, control 0x03, terminals 0, client id, start+end of segment
    return bytes([0x00, 0x71, 0x03, 0, 0, 0, 0, client_id, 0xC0]) + bytes(client_data)


def read_frame(sock, label):
    ready, _, _ = select.select([sock], [], [], TIMEOUT_S)
    if not ready:
        print(f"bad {label}: nothing came")
        return None
    data = sock.recv(2048)
    if len(data) < 21:
        print(f"bad {label}: {len(data)} bytes")
        return None
    version, payload_type, sequence, timestamp, ssrc = struct.unpack(">BBHII", data[:12])
    if version != 0x80 or payload_type != PAYLOAD_TYPE or timestamp != sequence * 20 or ssrc != 0:
        print(f"bad {label}: rtp header {data[:12].hex()}")
        return None
    if data[12:20] != bytes([0x00, 0x71, 0x03, 0, 0, 0, 0, 0x00]) or data[20] != 0xC0:
        print(f"bad {label}: h224 header {data[12:21].hex()}")
        return None
    return sequence, data[21:]


def print_peer_line(peer):
    ready, _, _ = select.select([peer.stdout], [], [], TIMEOUT_S)
    if not ready:
        print("bad peer: no line")
        return False
    print(f"peer {peer.stdout.readline().strip()}")
    return True


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    peer = subprocess.Popen([sys.argv[1], "--remote", str(port)] + sys.argv[2:],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = peer.stderr.readline().strip()
        if not ready.startswith("ready rx="):
            print(f"bad ready line {ready!r}")
            return 1
        peer_port = int(ready[len("ready rx="):])

        string_client = "--string-client" in sys.argv[2:]
        for _ in range(9 if string_client else 6):
            frame = read_frame(sock, "startup")
            if frame is None:
                return 1
            print(f"startup {frame[0]} {frame[1].hex()}")

        if string_client:
            # Our client list: FECC with extra capabilities, no string client.
            sock.sendto(rtp(0) + h224(0x00, [0x01, 0x00, 1, 0x81]), ("127.0.0.1", peer_port))
            if not print_peer_line(peer):
                return 1

        # Extra-capabilities command: the peer answers it by itself, once.
        sock.sendto(rtp(1) + h224(0x00, [0x02, 0xFF, 0x81]), ("127.0.0.1", peer_port))
        frame = read_frame(sock, "reply")
        if frame is None:
            return 1
        print(f"reply {frame[0]} {frame[1].hex()}")

        # Start action: pan right, zoom in, timeout 10, on client 0x01.
        sock.sendto(rtp(5) + h224(0x01, [0x01, 0xCC, 0x0A]), ("127.0.0.1", peer_port))
        if not print_peer_line(peer):
            return 1
    finally:
        if peer.poll() is None:
            peer.send_signal(signal.SIGTERM)
        try:
            code = peer.wait(TIMEOUT_S)
        except subprocess.TimeoutExpired:
            peer.kill()
            code = peer.wait()
        print(f"exit {code}")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
