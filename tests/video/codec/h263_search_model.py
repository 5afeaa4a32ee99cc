#!/usr/bin/env python3
"""An independent model of the H.263 encoder's motion search over one picture.

Usage: h263_search_model.py SOURCE REFERENCE WIDTH HEIGHT

SOURCE and REFERENCE are luma planes of WIDTH x HEIGHT (multiples of 16), tightly packed; the
reference is read with its edge samples repeated outward. Prints one line per macroblock in the
order the search visits them: "index type cost zero vector", index the bordered grid's
((row + 1) * (columns + 2) + column + 1), type 1 (intra) or 2, vector the packed half-pel vector
(x high byte, y low byte) in decimal, 0 after an intra result.

Written from the search's description (strips of 11 columns, predictor candidates, the moving
window, the zero bias, the intra test, the half-pel pairs and the diagonal), not from the code.
"""
import sys
from operator import sub

BORDER = 16
RANGE = 30
INTRA = 0x8080


class Picture:
    def __init__(self, source, reference, width, height):
        self.width, self.height = width, height
        self.src = [source[y * width:(y + 1) * width] for y in range(height)]
        rows = []
        for y in range(-BORDER, height + BORDER):
            row = reference[min(max(y, 0), height - 1) * width:][:width]
            rows.append(bytes([row[0]]) * BORDER + row + bytes([row[-1]]) * (BORDER + 1))
        rows.append(rows[-1])
        self.ref = rows

    def ref_row(self, y, x, n):
        """n reference samples of line y from column x (picture coordinates)."""
        r = self.ref[y + BORDER]
        return r[x + BORDER:x + BORDER + n]


def sad(pic, mx, my, rx, ry):
    total = 0
    for j in range(16):
        s = pic.src[my + j][mx:mx + 16]
        r = pic.ref_row(ry + j, rx, 16)
        total += sum(map(abs, map(sub, s, r)))
    return total


def sad_half(pic, mx, my, rx, ry, dx, dy):
    """SAD against the rounded average of the samples at (rx, ry) and (rx + dx, ry + dy)."""
    total = 0
    for j in range(16):
        s = pic.src[my + j][mx:mx + 16]
        a = pic.ref_row(ry + j, rx, 16)
        b = pic.ref_row(ry + j + dy, rx + dx, 16)
        total += sum(abs(v - ((p + q + 1) >> 1)) for v, p, q in zip(s, a, b))
    return min(total, 65535)


def sad_diagonal(pic, mx, my, rx, ry):
    total = 0
    for j in range(16):
        s = pic.src[my + j][mx:mx + 16]
        r0 = pic.ref_row(ry + j, rx, 17)
        r1 = pic.ref_row(ry + j + 1, rx, 17)
        for i in range(16):
            h0 = (r0[i] + r0[i + 1] + 1) >> 1
            h1 = (r1[i] + r1[i + 1] + 1) >> 1
            total += abs(s[i] - ((h0 + max(h1 - 1, 0) + 1) >> 1))
    return total


def intra_cost(pic, mx, my):
    samples = [v for j in range(16) for v in pic.src[my + j][mx:mx + 16]]
    mean = (sum(samples) + 128) >> 8
    return sum(abs(v - mean) for v in samples)


def signed_byte(v):
    return v - 256 if v >= 128 else v


def unpack(vector):
    return signed_byte(vector >> 8), signed_byte(vector & 0xFF)


def pack(x, y):
    return ((x & 0xFF) << 8) | (y & 0xFF)


def to_integer(h):
    """Half-pels to whole pixels, odd values away from zero."""
    if h % 2 == 0:
        return h // 2
    return (h + 1) // 2 if h > 0 else -((-h + 1) // 2)


def block_match(pic, mx, my, x_min, x_max, y_min, y_max, left, above, above_right):
    xmin, xmax = (x_min + 1) >> 1, (x_max - 1) >> 1
    ymin, ymax = (y_min + 1) >> 1, (y_max - 1) >> 1
    at = lambda x, y: sad(pic, mx, my, mx + x, my + y)
    s0 = at(0, 0)
    best, x, y = s0 - 50, 0, 0
    zero = s0 - 50

    # Candidates; one whose integer part repeats an earlier one counts as 0.
    masked = lambda v: v & 0xFEFE
    c_above = 0 if masked(above) == masked(left) else above
    c_right = 0 if masked(above_right) in (masked(above), masked(left)) else above_right
    for c in (left, c_above, c_right):
        if best < 350:
            break
        if c == 0:
            continue
        hx, hy = unpack(c)
        cx = min(max(to_integer(hx), xmin), xmax)
        cy = min(max(to_integer(hy), ymin), ymax)
        s = at(cx, cy)
        if s < best:
            best, x, y = s, cx, cy

    # The moving window.
    t = 5 if x != 0 else 3
    cx, cy = x, (y + 1 if y > 0 else y)
    while best >= 350:
        col0 = min(max(cx - t // 2, xmin), xmax - t - 1)
        row0 = min(max(cy - 2, ymin), ymax - 5)
        found, fx, fy = None, 0, 0
        for c in range(col0, col0 + t):
            for r in range(row0, row0 + 4):
                s = at(c, r)
                if found is None or s < found:
                    found, fx, fy = s, c, r
        if not found < best - 10:
            break
        gain = best - found
        best, x, y = found, fx, fy
        if gain <= 50:
            break
        moved = False
        if fx == col0:
            cy, cx, moved = fy, cx - t, True
        if fx == col0 + t - 1:
            cx, cy, moved = cx + t, fy, True
        if fy == row0:
            cy, cx, moved = cy - 4, fx, True
        elif fy == row0 + 3:
            cy, cx, moved = cy + 4, fx, True
        if not moved:
            break

    if s0 - 100 < best:
        best, x, y = s0 - 100, 0, 0
    if best > 500:
        intra = intra_cost(pic, mx, my)
        if intra < best - 500:
            return INTRA, intra + 500, zero

    u, w = 2 * x, 2 * y
    if not (x == 0 and y == 0 and best < 300):
        rx, ry = mx + x, my + y
        left_ok, right_ok = u - 1 >= x_min, u + 1 <= x_max - 1
        up_ok, down_ok = w - 1 >= y_min, w + 1 <= y_max - 1
        sl = sad_half(pic, mx, my, rx - 1, ry, 1, 0) if left_ok else 65535
        sr = sad_half(pic, mx, my, rx, ry, 1, 0) if right_ok else 65535
        su = sad_half(pic, mx, my, rx, ry - 1, 0, 1) if up_ok else 65535
        sd = sad_half(pic, mx, my, rx, ry, 0, 1) if down_ok else 65535
        k = 0 if not (left_ok or right_ok) else (-1 if sl <= sr else 1)
        l = 0 if not (up_ok or down_ok) else (-1 if su <= sd else 1)
        h_best, v_best = min(sl, sr), min(su, sd)
        integer_best = best
        hx, hy = u, w
        if k != 0 and h_best < best:
            best, hx = h_best, u + k
        if l != 0 and v_best < best:
            best, hx, hy = v_best, u, w + l
        if k != 0 and l != 0 and min(h_best, v_best) < integer_best + 100:
            d = sad_diagonal(pic, mx, my, mx + ((u + k) >> 1), my + ((w + l) >> 1))
            if d < best:
                hx, hy = u + k, w + l
        u, w = hx, hy
    return pack(u, w), max(best, 0), zero


def search(pic):
    columns, rows = pic.width // 16, pic.height // 16
    stride = columns + 2
    out = []
    for first in range(0, columns, 11):
        count = min(11, columns - first)
        above = [0] * count
        left = 0
        for row in range(rows):
            for i in range(count):
                column = first + i
                x, y = 16 * column, 16 * row
                x_min = -min(2 * x, RANGE)
                x_max = min(2 * (pic.width - x - 16) + 1, RANGE)
                y_min = 0 if row == 0 else -32
                y_max = 1 if row == rows - 1 else 32
                above_right = above[i + 1] if i + 1 < count and row > 0 else 0
                found, cost, zero = block_match(pic, x, y, x_min, x_max, y_min, y_max, left,
                                                above[i] if row > 0 else 0, above_right)
                vector = 0 if found == INTRA else found
                kind = 1 if found == INTRA else 2
                out.append(((row + 1) * stride + column + 1, kind, cost, zero, vector))
                above[i] = vector
                left = vector
    return out


def main():
    source_path, reference_path, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with open(source_path, 'rb') as f:
        source = f.read()
    with open(reference_path, 'rb') as f:
        reference = f.read()
    if width % 16 or height % 16 or len(source) != width * height or len(reference) != width * height:
        sys.exit('h263_search_model: planes do not match the size')
    for entry in search(Picture(source, reference, width, height)):
        print(' '.join(str(v) for v in entry))


if __name__ == '__main__':
    main()
