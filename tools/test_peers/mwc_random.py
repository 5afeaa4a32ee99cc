#!/usr/bin/env python3
"""Marsaglia's multiply-with-carry generator (two 16-bit lag-1 halves), written from its
published definition, as an oracle for the media library's generator.

Usage: mwc_random.py Z W COUNT
Writes COUNT values to stdout as little-endian unsigned 32-bit words:
  z = 36969 * (z & 65535) + (z >> 16)
  w = 18000 * (w & 65535) + (w >> 16)
  value = ((z << 16) + w) mod 2^32
"""
import struct
import sys


def main():
    z, w, count = (int(arg, 0) for arg in sys.argv[1:4])
    mask = 0xFFFFFFFF
    out = bytearray()
    for _ in range(count):
        z = (36969 * (z & 0xFFFF) + (z >> 16)) & mask
        w = (18000 * (w & 0xFFFF) + (w >> 16)) & mask
        out += struct.pack("<I", ((z << 16) + w) & mask)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main()
