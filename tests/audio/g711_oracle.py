#!/usr/bin/env python3
"""G.711 encoding oracle: the code of every 16-bit input, found by searching the standard's
decision values (here in 16-bit units) rather than by bit arithmetic.

Usage: g711_oracle.py ALAW_OUT MULAW_OUT
Each output holds 65536 bytes: the code of the sample whose 16-bit pattern is the index
(0..32767, then -32768..-1).
"""
import bisect
import sys


def alaw_levels():
    # Segment s starts at 0, 256, 512, ..., 16384 with 16 steps of 16, 16, 32, ..., 1024.
    starts = [0, 256, 512, 1024, 2048, 4096, 8192, 16384]
    steps = [16, 16, 32, 64, 128, 256, 512, 1024]
    return [starts[s] + k * steps[s] for s in range(8) for k in range(16)]


def mulaw_levels():
    # Segment 0: [0, 4), [4, 12), [12, 20), ... in steps of 8; segment s >= 1 from
    # 4 x (32 x 2^s - 33) in steps of 8 x 2^s.
    levels = [0] + [4 + 8 * k for k in range(15)]
    for s in range(1, 8):
        start = 4 * (32 * 2 ** s - 33)
        levels += [start + k * 8 * 2 ** s for k in range(16)]
    return levels


def level_index(levels, magnitude):
    return bisect.bisect_right(levels, magnitude) - 1


def main():
    alaw = alaw_levels()
    mulaw = mulaw_levels()
    a_out = bytearray(65536)
    u_out = bytearray(65536)
    for pattern in range(65536):
        sample = pattern - 65536 if pattern >= 32768 else pattern
        magnitude = min(abs(sample), 32767)
        index = level_index(alaw, magnitude)
        a_out[pattern] = ((0x80 if sample >= 0 else 0) | index) ^ 0x55
        index = 127 if magnitude >= 32636 else level_index(mulaw, magnitude)
        u_out[pattern] = (0xFF if sample >= 0 else 0x7F) - index
    with open(sys.argv[1], "wb") as f:
        f.write(a_out)
    with open(sys.argv[2], "wb") as f:
        f.write(u_out)


if __name__ == "__main__":
    main()
