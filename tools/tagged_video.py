#!/usr/bin/env python3
"""Tagged test video: pictures that carry their own index, so that a picture shown at the
far end of a chain can be matched to the source picture it came from.

  tagged_video.py write FILE [--size WxH] [--frames N]
      A 4:2:0 Y4M (default 640x480, 60 pictures) of a smoothly moving pattern. Each picture
      carries its index as 16 blocks of 32x32 luma along the top left, 16 (a 0 bit) or 235
      (a 1 bit), the most significant bit first.
  tagged_video.py tags FILE
      Each picture's tag a line, -1 when the blocks cannot be read: every picture of a Y4M,
      or the one picture of a PNG screenshot (8-bit grey, RGB or RGBA, not interlaced).

Only the Python standard library is used.
"""
import math
import struct
import sys
import zlib

TAG_BITS = 16
BLOCK = 32
LOW, HIGH = 16, 235
# A block reads as a bit when its centre's mean luma lies clearly on one side.
READ_LOW, READ_HIGH = 90, 160


# --- Writing ---

def _periodic(length, period, low, high, phase=0.0):
    middle, swing = (low + high) / 2, (high - low) / 2
    return [int(round(middle + swing * math.sin(2 * math.pi * (i + phase) / period)))
            for i in range(length)]


def write(path, width, height, frames):
    if width % 2 or height % 2 or width < TAG_BITS * BLOCK or height < BLOCK:
        raise SystemExit("size must be even and at least %dx%d" % (TAG_BITS * BLOCK, BLOCK))
    x_period, y_period = 160, 120
    # The luma is a horizontal wave moving left plus a vertical wave moving up, each row
    # made from one wave row through a table that adds the other wave.
    x_wave = _periodic(width + 4 * frames + x_period, x_period, 20, 110)
    y_wave = _periodic(y_period, y_period, 0, 100)
    add_tables = [bytes(min(235, max(16, v + y_wave[k])) for v in range(256))
                  for k in range(y_period)]
    cw, ch = width // 2, height // 2
    u_row = bytes(_periodic(cw, 90, 100, 156))
    v_wave = _periodic(ch + 2 * frames + 70, 70, 104, 152)
    tag_width = TAG_BITS * BLOCK
    with open(path, "wb") as out:
        out.write(b"YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n" % (width, height))
        for index in range(frames):
            out.write(b"FRAME\n")
            base = bytes(x_wave[3 * index:3 * index + width])
            tag_row = b"".join(bytes([HIGH if (index >> (TAG_BITS - 1 - bit)) & 1 else LOW]) * BLOCK
                               for bit in range(TAG_BITS))
            rows = []
            for y in range(height):
                row = base.translate(add_tables[(y + 2 * index) % y_period])
                if y < BLOCK:
                    row = tag_row + row[tag_width:]
                rows.append(row)
            out.write(b"".join(rows))
            tag_chroma = bytes([128]) * (tag_width // 2)
            u_plane = [tag_chroma + u_row[tag_width // 2:] if y < BLOCK // 2 else u_row
                       for y in range(ch)]
            out.write(b"".join(u_plane))
            v_plane = []
            for y in range(ch):
                value = 128 if y < BLOCK // 2 else v_wave[y + 2 * index]
                v_plane.append(bytes([value]) * cw)
            out.write(b"".join(v_plane))


# --- Reading ---

def read_tag(luma, width, height):
    """The tag of one picture given as a function luma(x, y), or -1."""
    if width < TAG_BITS * BLOCK or height < BLOCK:
        return -1
    tag = 0
    for bit in range(TAG_BITS):
        total = count = 0
        for y in range(8, BLOCK - 8):
            for x in range(bit * BLOCK + 8, bit * BLOCK + BLOCK - 8):
                total += luma(x, y)
                count += 1
        mean = total / count
        if mean <= READ_LOW:
            tag <<= 1
        elif mean >= READ_HIGH:
            tag = tag << 1 | 1
        else:
            return -1
    return tag


def y4m_tags(data):
    end = data.find(b"\n")
    if not data.startswith(b"YUV4MPEG2 ") or end < 0:
        raise SystemExit("not a Y4M file")
    width = height = 0
    for field in data[:end].split(b" ")[1:]:
        if field.startswith(b"W"):
            width = int(field[1:])
        elif field.startswith(b"H"):
            height = int(field[1:])
    frame_bytes = width * height + 2 * ((width // 2) * (height // 2))
    position = end + 1
    while position < len(data):
        line_end = data.find(b"\n", position)
        if line_end < 0 or not data.startswith(b"FRAME", position):
            break
        start = line_end + 1
        if len(data) - start < frame_bytes:
            break
        yield read_tag(lambda x, y: data[start + y * width + x], width, height)
        position = start + frame_bytes


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_tag(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG file")
    position, idat = 8, b""
    width = height = depth = colour = interlace = 0
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        position += 12 + length
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        return -1
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            predictor = (0, left, up, (left + up) // 2, _paeth(left, up, corner))[kind]
            line[i] = (line[i] + predictor) & 255
        rows.append(line)
        previous = line
        if len(rows) >= BLOCK:
            break  # the tag lies in the top rows

    def luma(x, y):
        pixel = rows[y][x * channels:x * channels + channels]
        if channels < 3:
            return pixel[0]
        return 0.299 * pixel[0] + 0.587 * pixel[1] + 0.114 * pixel[2]
    return read_tag(luma, width, min(height, len(rows)))


def main(arguments):
    if len(arguments) >= 2 and arguments[0] == "write":
        width, height, frames = 640, 480, 60
        rest = arguments[2:]
        while rest:
            if rest[0] == "--size" and len(rest) > 1:
                width, height = (int(v) for v in rest[1].lower().split("x"))
            elif rest[0] == "--frames" and len(rest) > 1:
                frames = int(rest[1])
            else:
                raise SystemExit(__doc__)
            rest = rest[2:]
        write(arguments[1], width, height, frames)
        return 0
    if len(arguments) == 2 and arguments[0] == "tags":
        with open(arguments[1], "rb") as source:
            data = source.read()
        tags = [png_tag(data)] if data.startswith(b"\x89PNG") else list(y4m_tags(data))
        sys.stdout.write("".join("%d\n" % tag for tag in tags))
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
