#!/usr/bin/env python3
"""Draws the client's pictures and writes them as PNG files beside this script (python3's
standard library only): the window icon (114), the logo with its active and inactive halves
stacked (118), the image buttons as strips of four states side by side (disabled, normal,
hot, pressed: 139-146, 153, 155, 163, 165, 170), and the login window's background and button
pictures (167-169). Shapes are unions of circles, rings, arcs, capsules and rounded
rectangles, less cut-outs, sampled 4 x 4 per pixel for smooth edges.

Usage: draw_pictures.py [folder]   (default: this script's folder)
"""
import math
import os
import struct
import sys
import zlib

ORANGE = (245, 128, 37)
DARK_ORANGE = (196, 92, 18)
INK = (80, 80, 80)
GREY = (160, 160, 160)
FRAME_GREY = (126, 126, 126)
WHITE = (255, 255, 255)
SAMPLES = 4


# --- Shapes in button units (0..1 across the glyph box) ---

def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, w):
    return lambda x, y: (r - w / 2) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= (r + w / 2) ** 2


def arc(cx, cy, r, w, start, end):
    """A ring from angle `start` to `end` (degrees, counter-clockwise from +x, y upwards)."""
    inside_ring = ring(cx, cy, r, w)

    def inside(x, y):
        if not inside_ring(x, y):
            return False
        angle = math.degrees(math.atan2(cy - y, x - cx)) % 360
        return (angle - start) % 360 <= (end - start) % 360
    return inside


def capsule(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = 0 if length2 == 0 else max(0, min(1, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    return inside


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def frame(x0, y0, x1, y1, r, w):
    outer, inner = rounded(x0, y0, x1, y1, r), rounded(x0 + w, y0 + w, x1 - w, y1 - w, max(0, r - w))
    return lambda x, y: outer(x, y) and not inner(x, y)


def polygon(points):
    def inside(x, y):
        hit = False
        for i in range(len(points)):
            (xa, ya), (xb, yb) = points[i], points[i - 1]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                hit = not hit
        return hit
    return inside


def glyph(parts, cuts=()):
    return lambda x, y: any(p(x, y) for p in parts) and not any(c(x, y) for c in cuts)


# --- The button glyphs ---

STROKE = 0.09


def full_screen():
    corners = []
    for sx, sy in ((0, 0), (1, 0), (0, 1), (1, 1)):
        x = 0.2 if sx == 0 else 0.8
        y = 0.2 if sy == 0 else 0.8
        hx = 0.42 if sx == 0 else 0.58
        hy = 0.42 if sy == 0 else 0.58
        corners += [capsule(x, y, hx, y, STROKE), capsule(x, y, x, hy, STROKE)]
    return glyph(corners)


def next_layout():
    return glyph([frame(0.14, 0.22, 0.86, 0.78, 0.06, STROKE * 0.9),
                  rounded(0.52, 0.46, 0.8, 0.72, 0.03)])


def person(cx, scale=1.0):
    return [circle(cx, 0.36, 0.13 * scale), rounded(cx - 0.22 * scale, 0.54, cx + 0.22 * scale, 0.86, 0.12)]


def next_participant():
    return glyph(person(0.4) + [polygon([(0.68, 0.3), (0.9, 0.5), (0.68, 0.7)])])


def send_desktop():
    return glyph([frame(0.12, 0.18, 0.88, 0.7, 0.05, STROKE * 0.9), capsule(0.5, 0.7, 0.5, 0.84, STROKE),
                  capsule(0.32, 0.86, 0.68, 0.86, STROKE), capsule(0.5, 0.6, 0.5, 0.36, STROKE),
                  polygon([(0.36, 0.42), (0.5, 0.26), (0.64, 0.42)])])


SLASH = capsule(0.16, 0.16, 0.84, 0.84, STROKE)
SLASH_GAP = capsule(0.16, 0.16, 0.84, 0.84, STROKE * 3)


def camera(muted):
    parts = [rounded(0.1, 0.3, 0.64, 0.72, 0.08), polygon([(0.64, 0.51), (0.9, 0.32), (0.9, 0.7)])]
    return glyph(parts + [SLASH], [SLASH_GAP]) if muted else glyph(parts)


def microphone(muted):
    parts = [rounded(0.38, 0.12, 0.62, 0.58, 0.12), arc(0.5, 0.44, 0.22, STROKE, 180, 360),
             capsule(0.5, 0.66, 0.5, 0.82, STROKE), capsule(0.36, 0.84, 0.64, 0.84, STROKE)]
    if not muted:
        return glyph(parts)

    def with_slash(x, y):
        return (glyph(parts)(x, y) and not SLASH_GAP(x, y)) or SLASH(x, y)
    return with_slash


def close_cross():
    return glyph([capsule(0.3, 0.3, 0.7, 0.7, STROKE * 1.1), capsule(0.7, 0.3, 0.3, 0.7, STROKE * 1.1)])


def minimise():
    return glyph([capsule(0.3, 0.68, 0.7, 0.68, STROKE * 1.2)])


def question():
    return glyph([arc(0.5, 0.36, 0.16, STROKE * 1.1, -60, 180), capsule(0.59, 0.5, 0.5, 0.58, STROKE * 1.1),
                  capsule(0.5, 0.58, 0.5, 0.64, STROKE * 1.1), circle(0.5, 0.8, 0.065),
                  ring(0.5, 0.5, 0.42, STROKE * 0.7)])


# --- Rasterising ---

def coverage(inside, width, height, x0=0.0, y0=0.0, box_w=None, box_h=None):
    """Coverage 0..1 of each pixel of a width x height picture; the glyph box is at (x0, y0)
    of size box_w x box_h pixels (default: the whole picture)."""
    box_w = box_w or width
    box_h = box_h or height
    out = []
    for py in range(height):
        row = []
        for px in range(width):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES - x0) / box_w
                    y = (py + (sy + 0.5) / SAMPLES - y0) / box_h
                    hits += inside(x, y)
            row.append(hits / (SAMPLES * SAMPLES))
        out.append(row)
    return out


class Picture:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[(0.0, 0.0, 0.0, 0.0)] * width for _ in range(height)]  # straight RGBA

    def paint(self, inside, colour, opacity=1.0, x0=0, y0=0, box_w=None, box_h=None, region=None):
        """Source over: the shape in `colour` at `opacity`, into the rectangle `region`
        (x, y, w, h; default the whole picture) whose glyph box is at (x0, y0)."""
        rx, ry, rw, rh = region or (0, 0, self.width, self.height)
        cover = coverage(inside, rw, rh, x0, y0, box_w or rw, box_h or rh)
        for y in range(rh):
            for x in range(rw):
                a = cover[y][x] * opacity
                if a == 0:
                    continue
                r0, g0, b0, a0 = self.pixels[ry + y][rx + x]
                out_a = a + a0 * (1 - a)
                mix = lambda s, d: (s * a + d * a0 * (1 - a)) / out_a
                self.pixels[ry + y][rx + x] = (mix(colour[0], r0), mix(colour[1], g0),
                                               mix(colour[2], b0), out_a)

    def png(self):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes((round(r), round(g), round(b), round(a * 255)))
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def strip(shape, width, height, corner):
    """Four state images side by side: disabled, normal, hot, pressed."""
    picture = Picture(width * 4, height)
    states = [
        (None, None, GREY, 0.6, 0),                      # disabled: faint grey glyph
        (None, None, INK, 1.0, 0),                       # normal: dark glyph on the frame
        (WHITE, FRAME_GREY, ORANGE, 1.0, 0),             # hot: lit button, orange glyph
        ((200, 200, 200), FRAME_GREY, DARK_ORANGE, 1.0, 1),  # pressed: sunk, glyph moved
    ]
    for index, (face, edge, ink, opacity, shift) in enumerate(states):
        region = (index * width, 0, width, height)
        if face is not None:
            picture.paint(rounded(0, 0, 1, 1, corner), face, 0.9, region=region)
            picture.paint(frame(0, 0, 1, 1, corner, 1.0 / min(width, height)), edge, region=region)
        # The glyph in a square box centred in the button.
        side = min(width, height)
        picture.paint(shape, ink, opacity, x0=(width - side) / 2 + shift, y0=(height - side) / 2 + shift,
                      box_w=side, box_h=side, region=region)
    return picture


def bridge(picture, colour, x0, y0, w, h):
    """The product's mark: a bridge's arch over two piers and a deck."""
    arch = arc(0.5, 0.8, 0.46, 0.12, 0, 180)
    shape = glyph([arch, rounded(0.02, 0.55, 0.98, 0.66, 0.04), rounded(0.12, 0.55, 0.22, 0.98, 0.03),
                   rounded(0.78, 0.55, 0.88, 0.98, 0.03)])
    picture.paint(shape, colour, 1.0, box_w=w, box_h=h, region=(x0, y0, w, h))


def logo():
    # 120 x 42: the active half above the inactive one, each 21 high. The title band is as
    # high as half the logo where the default font's line (scaled by 13/8) is lower, so the
    # halves fix the band at 21 pixels.
    picture = Picture(120, 42)
    for half, (mark, ink) in enumerate(((ORANGE, INK), (GREY, GREY))):
        top = half * 21
        bridge(picture, mark, 2, top + 2, 28, 17)
        # Three bars of falling length beside the mark, a wordless name plate.
        for i, length in enumerate((80, 62, 44)):
            picture.paint(lambda x, y: True, ink, 1.0, region=(36, top + 4 + i * 5, length, 3))
    return picture


def icon():
    picture = Picture(48, 48)
    picture.paint(rounded(0, 0, 1, 1, 0.2), (250, 250, 250))
    picture.paint(frame(0, 0, 1, 1, 0.2, 0.04), FRAME_GREY)
    bridge(picture, ORANGE, 6, 10, 36, 28)
    return picture


def login_background():
    # Soft overlapping discs fading to transparent: a quiet picture behind the address box.
    picture = Picture(240, 150)
    for cx, cy, r, colour, opacity in ((0.7, 0.5, 0.34, ORANGE, 0.18), (0.45, 0.62, 0.26, (120, 120, 120), 0.12),
                                       (0.86, 0.3, 0.16, ORANGE, 0.3)):
        picture.paint(lambda x, y, cx=cx, cy=cy, r=r: (x - cx) ** 2 + ((y - cy) * 150 / 240) ** 2 <= r * r,
                      colour, opacity, box_w=240, box_h=240)
    bridge(picture, ORANGE, 150, 40, 64, 40)
    return picture


def login_button(pressed):
    picture = Picture(60, 20)
    top, bottom = ((235, 235, 235), (205, 205, 205)) if pressed else ((255, 255, 255), (228, 228, 228))
    for y in range(20):
        t = y / 19
        colour = tuple(top[i] + (bottom[i] - top[i]) * t for i in range(3))
        picture.paint(lambda x, yy: True, colour, region=(0, y, 60, 1))
    return picture


PICTURES = {
    114: lambda: icon(),
    118: lambda: logo(),
    139: lambda: strip(full_screen(), 24, 24, 0.2),
    140: lambda: strip(next_participant(), 24, 24, 0.2),
    141: lambda: strip(next_layout(), 24, 24, 0.2),
    144: lambda: strip(microphone(False), 24, 24, 0.2),
    145: lambda: strip(microphone(True), 24, 24, 0.2),
    146: lambda: strip(send_desktop(), 24, 24, 0.2),
    153: lambda: strip(camera(False), 24, 24, 0.2),
    155: lambda: strip(camera(True), 24, 24, 0.2),
    163: lambda: strip(close_cross(), 20, 17, 0.25),
    165: lambda: strip(minimise(), 20, 17, 0.25),
    167: lambda: login_background(),
    168: lambda: login_button(False),
    169: lambda: login_button(True),
    170: lambda: strip(question(), 24, 24, 0.2),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for number, draw in sorted(PICTURES.items()):
        with open(os.path.join(folder, "%d.png" % number), "wb") as f:
            f.write(draw().png())


if __name__ == "__main__":
    main()
