#!/usr/bin/env python3
"""Writes PNG pictures with the standard library alone (zlib, struct) into a folder, each
beside its pixels as straight 8-bit RGBA rows (<name>.rgba), for the picture decoder's tests:
every colour type the client may meet, a palette with transparency, a 2-bit palette, Adam7
interlacing; then damaged files (bad signature, bad checksum, truncations, a header claiming
a huge picture, a stream that ends early) that must be refused with a clear error.

Usage: png_cases.py <folder>
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 13, 7  # odd sizes: every Adam7 pass and partial byte is exercised


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour_type, depth, raw, extra=b"", interlace=0):
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def pixel(x, y):
    """A straight RGBA pattern with every alpha from 0 to 255 along the rows."""
    return ((x * 19 + y * 7) & 255, (x * 5 + y * 31) & 255, (x * 47 + 3) & 255,
            (x * 20 + y * 37 + (0 if (x + y) % 5 else 255)) & 255)


def rows(width, height, encode):
    # Filter type 0 (none) on every row; the decoder must undo filters anyway, so one row in
    # three uses filter 1 (sub) to cover that path too.
    out = bytearray()
    for y in range(height):
        line = bytearray()
        for x in range(width):
            line += encode(x, y)
        if y % 3 == 1:
            bpp = len(encode(0, y))
            filtered = bytearray(line)
            for i in range(len(line) - 1, bpp - 1, -1):
                filtered[i] = (line[i] - line[i - bpp]) & 255
            out += b"\x01" + filtered
        else:
            out += b"\x00" + line
    return bytes(out)


def write(folder, name, data, expected):
    with open(os.path.join(folder, name + ".png"), "wb") as f:
        f.write(data)
    if expected is not None:
        with open(os.path.join(folder, name + ".rgba"), "wb") as f:
            f.write(bytes(expected))


def expected_of(colour):
    out = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            out += bytes(colour(x, y))
    return out


def adam7(encode):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
              (1, 0, 2, 2), (0, 1, 1, 2)]
    out = bytearray()
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, WIDTH, dx))
        ys = list(range(y0, HEIGHT, dy))
        if not xs or not ys:
            continue
        for y in ys:
            out += b"\x00"
            for x in xs:
                out += encode(x, y)
    return bytes(out)


def main():
    folder = sys.argv[1]
    rgba = lambda x, y: bytes(pixel(x, y))
    write(folder, "rgba8", png(WIDTH, HEIGHT, 6, 8, rows(WIDTH, HEIGHT, rgba)),
          expected_of(pixel))
    write(folder, "rgb8", png(WIDTH, HEIGHT, 2, 8, rows(WIDTH, HEIGHT, lambda x, y: rgba(x, y)[:3])),
          expected_of(lambda x, y: pixel(x, y)[:3] + (255,)))
    grey = lambda x, y: pixel(x, y)[0]
    write(folder, "grey_alpha8",
          png(WIDTH, HEIGHT, 4, 8, rows(WIDTH, HEIGHT, lambda x, y: bytes((grey(x, y), pixel(x, y)[3])))),
          expected_of(lambda x, y: (grey(x, y),) * 3 + (pixel(x, y)[3],)))
    # A palette of 16 entries, the first four partly transparent (tRNS).
    palette = [((i * 16) & 255, (255 - i * 9) & 255, (i * 77) & 255) for i in range(16)]
    alphas = [0, 64, 128, 200]
    index = lambda x, y: (x + 3 * y) % 16
    plte = chunk(b"PLTE", b"".join(bytes(c) for c in palette)) + chunk(b"tRNS", bytes(alphas))
    write(folder, "palette8",
          png(WIDTH, HEIGHT, 3, 8, rows(WIDTH, HEIGHT, lambda x, y: bytes((index(x, y),))), plte),
          expected_of(lambda x, y: palette[index(x, y)] + ((alphas + [255] * 16)[index(x, y)],)))
    # Two bits a pixel: four pixels a byte, the last byte of a row partly used.
    two = lambda x, y: (x + y) % 4
    packed = bytearray()
    for y in range(HEIGHT):
        line = bytearray((WIDTH + 3) // 4)
        for x in range(WIDTH):
            line[x // 4] |= two(x, y) << (6 - 2 * (x % 4))
        packed += b"\x00" + line
    write(folder, "palette2",
          png(WIDTH, HEIGHT, 3, 2, bytes(packed), chunk(b"PLTE", b"".join(bytes(c) for c in palette[:4]))),
          expected_of(lambda x, y: palette[two(x, y)] + (255,)))
    write(folder, "rgba8_interlaced", png(WIDTH, HEIGHT, 6, 8, adam7(rgba), interlace=1),
          expected_of(pixel))

    # Damaged files: no .rgba beside them.
    good = png(WIDTH, HEIGHT, 6, 8, rows(WIDTH, HEIGHT, rgba))
    write(folder, "bad_signature", b"\x89PNG\r\n\x1a\x00" + good[8:], None)
    crc_broken = bytearray(good)
    crc_broken[8 + 8 + 13] ^= 0x55  # the IHDR checksum
    write(folder, "bad_header_checksum", bytes(crc_broken), None)
    data_broken = bytearray(good)
    idat = good.index(b"IDAT")
    data_broken[idat + 10] ^= 0xFF  # inside the compressed data: checksum no longer matches
    write(folder, "bad_data_checksum", bytes(data_broken), None)
    for cut in (4, 20, 40, idat + 12):
        write(folder, "truncated_%d" % cut, good[:cut], None)
    huge = png(100000, 100000, 6, 8, b"")
    write(folder, "huge", huge, None)
    # A valid stream of too few rows for its header.
    write(folder, "short_data", png(WIDTH, HEIGHT, 6, 8, rows(WIDTH, HEIGHT - 3, rgba)), None)


if __name__ == "__main__":
    main()
