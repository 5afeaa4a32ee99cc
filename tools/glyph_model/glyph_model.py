#!/usr/bin/env python3
"""Reference model of the glyph stream format, used by the codec's agreement test.

Builds glyphs from a seed and prints, one per line:
    asked_mode used_mode width height pixels stream quantised
(pixels, stream and quantised in lowercase hex, "-" when empty). The coder works on a
string of '0'/'1' characters, a different shape from the product's bit writer.

Usage: glyph_model.py SEED COUNT_PER_MODE
"""
import random
import sys

CONTEXTS = bytes.fromhex("d8d8e16cd8781b63e4d8e178d84ee1b4")
RANK_CODES = ["0", "10", "110", "111"]


def pack(bits):
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[k:k + 8], 2) for k in range(0, len(bits), 8))


def level(p, mode):
    if mode == 2:
        return min((p + 2) >> 2, 63), 63, 6, 4
    return min((p + 8) >> 4, 15), 15, 4, 16


def encode(pixels, width, height, mode):
    """(used mode, stream, quantised image) of a glyph, as the format describes them."""
    if width == 0 and height == 0:
        return 1, b"", b""
    n = width * height
    if mode == 15:
        mode = 2 if any(16 <= p <= 240 for p in pixels) else 3
    if mode == 0:
        return 0, bytes(pixels), bytes(pixels)
    if mode == 1:
        bits = "".join("1" if p >= 128 else "0" for p in pixels)
        return 1, pack(bits), bytes(255 if p >= 128 else 0 for p in pixels)
    if mode in (2, 5):
        bits = []
        out = []
        for p in pixels:
            v, top, width_bits, step = level(p, mode)
            if v == 0:
                bits.append("1")
                out.append(0)
            elif v == top:
                bits.append("01")
                out.append(255)
            else:
                bits.append("00" + format(v, "0%db" % width_bits))
                out.append(v * step)
        return mode, pack("".join(bits)), bytes(out)
    if mode == 3:
        ink = [1 if p >= 128 else 0 for p in pixels]
        padded = ink + [0]

        def on(k):
            return padded[k] == 1

        bits = []
        for i in range(0, n, 2):
            left = i > 0 and on(i - 1)
            up_left = i > width and on(i - 1 - width)
            up = i >= width and on(i - width)
            up_right = i >= width and width != 1 and on(i - width + 1)
            c = (0 if left else 8) + (0 if up_left else 4) + (0 if up else 2) + (0 if up_right else 1)
            symbol = 2 * padded[i] + padded[i + 1]
            fields = [(CONTEXTS[c] >> (2 * r)) & 3 for r in range(4)]
            bits.append(RANK_CODES[fields.index(symbol)])
        return 3, pack("".join(bits)), bytes(255 * b for b in ink)
    return None


def picture(rng, n, kind):
    if kind == 0:  # sparse ink on nothing
        return [255 if rng.random() < 0.2 else 0 for _ in range(n)]
    if kind == 1:  # any coverage
        return [rng.randrange(256) for _ in range(n)]
    if kind == 2:  # blobs: half the pixels repeat their left neighbour
        out = []
        for _ in range(n):
            out.append(out[-1] if out and rng.random() < 0.6 else rng.choice((0, 255)))
        return out
    # values around every boundary of the quantisers and of the mode choice
    edges = [0, 1, 2, 7, 8, 15, 16, 127, 128, 232, 240, 241, 249, 250, 255]
    return [rng.choice(edges) for _ in range(n)]


def size(rng, index):
    if index % 97 == 0:
        return 0, 0
    if index % 11 == 0:
        return 1, rng.randrange(32)
    if index % 13 == 0:
        return rng.randrange(0, 32, 2) + 1, rng.randrange(0, 32, 2) + 1  # odd count
    return rng.randrange(32), rng.randrange(32)


def hexed(data):
    return data.hex() if data else "-"


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    lines = []
    for mode in (0, 1, 2, 3, 5, 15):
        for index in range(count):
            width, height = size(rng, index)
            pixels = picture(rng, width * height, index % 4)
            used, stream, quantised = encode(pixels, width, height, mode)
            lines.append("%d %d %d %d %s %s %s" % (mode, used, width, height, hexed(bytes(pixels)),
                                                   hexed(stream), hexed(quantised)))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
