#!/usr/bin/env python3
"""Rebuilds an H.263 elementary stream from RTP packets, written from the payload formats
alone (RFC 2190 modes A, B and C; RFC 2429) as a second reading of the encoder's packets.

Usage: h263_depacketise.py PACKETS OUT
PACKETS holds the datagrams as records of a 4-byte big-endian length and the bytes.
Payload type 34 is read as RFC 2190, any other as RFC 2429. Pictures are joined in arrival
order; a gap in the sequence numbers is an error (exit 1)."""
import struct
import sys


class BitJoiner:
    """Appends bit strings: a packet's first byte may share its bits with the previous one's
    last (RFC 2190 SBIT and EBIT)."""

    def __init__(self):
        self.out = bytearray()
        self.pending_bits = 0  # EBIT of the last packet: bits of out[-1] left to the next one

    def add(self, data, sbit, ebit):
        if not data:
            return
        if sbit:
            # The two packets share one byte: the bits one ignores are the bits the other holds.
            if self.pending_bits + sbit != 8:
                raise ValueError("SBIT %d does not fit the previous EBIT %d" % (sbit, self.pending_bits))
            mask = (1 << (8 - sbit)) - 1
            self.out[-1] |= data[0] & mask
            data = data[1:]
        else:
            if self.pending_bits:
                raise ValueError("previous packet ended inside a byte")
        self.out += data
        self.pending_bits = ebit
        if ebit and self.out:
            self.out[-1] &= 0xFF & ~((1 << ebit) - 1)


def rfc2190_payload(payload):
    """The header length by mode: F = 0 mode A (4), F = 1 with P = 0 mode B (8), else C (12)."""
    f = payload[0] >> 7
    p = (payload[0] >> 6) & 1
    length = 4 if f == 0 else (8 if p == 0 else 12)
    sbit = (payload[0] >> 3) & 7
    ebit = payload[0] & 7
    return payload[length:], sbit, ebit


def rfc2429_payload(payload):
    header = (payload[0] << 8) | payload[1]
    p = (header >> 10) & 1
    v = (header >> 9) & 1
    plen = (header >> 3) & 0x3F
    skip = 2 + v + plen
    data = payload[skip:]
    return (b"\0\0" + data) if p else data


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        records = f.read()
    joiner = BitJoiner()
    previous = None
    at = 0
    while at < len(records):
        (length,) = struct.unpack(">I", records[at:at + 4])
        packet = records[at + 4:at + 4 + length]
        at += 4 + length
        if len(packet) < 12 or packet[0] >> 6 != 2:
            print("not an RTP packet", file=sys.stderr)
            return 1
        csrc = packet[0] & 0x0F
        sequence = (packet[2] << 8) | packet[3]
        if previous is not None and sequence != (previous + 1) & 0xFFFF:
            print("sequence gap %d -> %d" % (previous, sequence), file=sys.stderr)
            return 1
        previous = sequence
        payload = packet[12 + 4 * csrc:]
        if packet[1] & 0x7F == 34:
            data, sbit, ebit = rfc2190_payload(payload)
            joiner.add(data, sbit, ebit)
        else:
            joiner.add(rfc2429_payload(payload), 0, 0)
    with open(sys.argv[2], "wb") as f:
        f.write(joiner.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
