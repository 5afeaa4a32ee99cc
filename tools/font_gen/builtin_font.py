#!/usr/bin/env python3
"""Writes video/vutil/font_builtin_glyphs.cpp, the built-in font as a plain glyph list.

Development tool, run by hand (neither the build nor CI runs it). The glyphs are those of the
public-domain misc-fixed 6x10 bitmap font of Debian's xfonts-base
(/usr/share/fonts/X11/misc/6x10-ISO8859-1.pcf.gz; code k = ISO 8859-1 character k), read with
the standard library alone and fitted to the built-in font's metrics: advance 7, line height
11, glyphs of at most 7 x 11 pixels, x offsets 0..3, y offsets -9..0, coverage 0 or 255, codes
32 and 160 empty. A glyph whose ink lies wholly below the baseline keeps its box from the
baseline down, so that its y offset stays in -9..0; a glyph whose ink starts right of x = 3
keeps blank columns from x = 3.

Usage: builtin_font.py [PCF.gz] [OUTPUT.cpp]
"""
import gzip
import struct
import sys

PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
ADVANCE = 7
LINE_HEIGHT = 11


def read_pcf(data):
    """{code: set of (x, y) ink pixels relative to the pen on the baseline}."""
    if data[:4] != b"\x01fcp":
        raise SystemExit("not a PCF file")
    (count,) = struct.unpack_from("<i", data, 4)
    tables = {}
    for t in range(count):
        kind, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * t)
        tables[kind] = offset

    def table(kind):
        offset = tables[kind]
        (fmt,) = struct.unpack_from("<i", data, offset)
        order = ">" if fmt & 4 else "<"
        return fmt, order, offset + 4

    fmt, order, at = table(PCF_METRICS)
    metrics = []
    if fmt & 0x100:
        (n,) = struct.unpack_from(order + "h", data, at)
        at += 2
        for i in range(n):
            lsb, rsb, width, ascent, descent = (b - 0x80 for b in data[at:at + 5])
            metrics.append((lsb, rsb, ascent, descent))
            at += 5
    else:
        (n,) = struct.unpack_from(order + "i", data, at)
        at += 4
        for i in range(n):
            lsb, rsb, width, ascent, descent, _ = struct.unpack_from(order + "hhhhhH", data, at)
            metrics.append((lsb, rsb, ascent, descent))
            at += 12

    fmt, order, at = table(PCF_BITMAPS)
    if not fmt & 8:
        raise SystemExit("least significant bit first bitmaps are not handled")
    pad = 1 << (fmt & 3)
    (n,) = struct.unpack_from(order + "i", data, at)
    offsets = struct.unpack_from(order + "%di" % n, data, at + 4)
    bitmaps = at + 4 + 4 * n + 16

    glyphs = []
    for (lsb, rsb, ascent, descent), start in zip(metrics, offsets):
        width, height = rsb - lsb, ascent + descent
        row_bytes = (width + 8 * pad - 1) // (8 * pad) * pad
        ink = set()
        for y in range(height):
            row = data[bitmaps + start + y * row_bytes:bitmaps + start + (y + 1) * row_bytes]
            for x in range(width):
                if row[x >> 3] & (0x80 >> (x & 7)):
                    ink.add((lsb + x, y - ascent))
        glyphs.append(ink)

    fmt, order, at = table(PCF_BDF_ENCODINGS)
    first, last, first_row, last_row, _ = struct.unpack_from(order + "5h", data, at)
    if first_row != last_row:
        raise SystemExit("two-byte encodings are not handled")
    columns = last - first + 1
    indices = struct.unpack_from(order + "%dH" % columns, data, at + 10)
    return {first + k: glyphs[i] for k, i in enumerate(indices) if i != 0xFFFF}


def record(ink):
    """Six little-endian int32 fields and the coverage bytes of one glyph."""
    if not ink:
        return struct.pack("<6i", 0, 0, 0, 0, 0, 0)
    xs = [x for x, _ in ink]
    ys = [y for _, y in ink]
    if min(xs) < 0 or max(xs) >= ADVANCE:
        raise SystemExit("glyph wider than the advance")
    x_offset = min(min(xs), 3)
    y_offset = min(min(ys), 0)
    width = max(xs) + 1 - x_offset
    height = max(ys) + 1 - y_offset
    if y_offset < -9 or width > 7 or height > 11:
        raise SystemExit("glyph outside the built-in font's box")
    pixels = bytes(255 if (x_offset + x, y_offset + y) in ink else 0
                   for y in range(height) for x in range(width))
    return struct.pack("<6i", width, height, x_offset, y_offset, ADVANCE, LINE_HEIGHT) + pixels


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/X11/misc/6x10-ISO8859-1.pcf.gz"
    output = sys.argv[2] if len(sys.argv) > 2 else "video/vutil/font_builtin_glyphs.cpp"
    glyphs = read_pcf(gzip.open(source).read())
    data = b"".join(record(set() if code in (32, 160) else glyphs.get(code, set()))
                    for code in range(256))
    lines = [
        "// video/vutil/font_builtin_glyphs.cpp: the built-in font as a plain glyph list of 256",
        "// records (codes 0-255 = ISO 8859-1), made by tools/font_gen/builtin_font.py from the",
        "// public-domain misc-fixed 6x10 bitmap font. Generated: edit the tool, not this file.",
        '#include "video/vutil/font_builtin.h"',
        "",
        "const uint8_t font_builtin_glyphs[font_builtin_glyphs_bytes] = {",
    ]
    for k in range(0, len(data), 16):
        lines.append("    " + ", ".join("%d" % b for b in data[k:k + 16]) + ",")
    lines.append("};")
    with open(output, "w") as out:
        out.write("\n".join(lines) + "\n")
    print("bytes=%d" % len(data))


if __name__ == "__main__":
    main()
