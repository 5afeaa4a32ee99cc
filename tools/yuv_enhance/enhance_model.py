#!/usr/bin/env python3
"""Independent model of the enhancement filters, for the byte-exactness tests.

    enhance_model.py --jobs FILE

Each line of FILE: IN WxH OUT WxH TABLES THRESHOLD CLASSIFIED
IN holds packed I420 pictures; every one is filtered by size ratio (post-filter, 2x2, 3/2,
2x1) and appended to OUT. TABLES is the four coefficient tables as signed bytes, one after
the other: post-filter [2049][8][8], 2x2 [257][4][12], 3/2 [257][4][12], 2x1 [257][2][12].
Written from the filters' description (classification, arithmetic, mirroring, medians and
edge rules), sharing no code with the library."""
import sys

THRESHOLDS = [8] * 25 + [10, 10, 10, 11, 11, 11, 12]


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else v


def apply(row, inputs, taps):
    s = 32
    for k in range(taps):
        s += row[k] * inputs[k]
    return clamp(s >> 6)


def signed(data):
    return [b - 256 if b > 127 else b for b in data]


def split_tables(data):
    values = signed(data)
    sizes = [(2049, 8, 8), (257, 4, 12), (257, 4, 12), (257, 2, 12)]
    tables, at = [], 0
    for classes, positions, taps in sizes:
        table = []
        for _ in range(classes):
            block = []
            for _ in range(positions):
                block.append(values[at:at + taps])
                at += taps
            table.append(block)
        tables.append(table)
    return tables


def sanitise(table):
    for block in table:
        for p, row in enumerate(block):
            if not 60 <= sum(row) <= 68:
                block[p] = [64 if k == p else 0 for k in range(8)]


def segment_class(p, t, group, classified):
    if not classified:
        return 2048
    pattern = 0
    for k in range(7):
        if abs(p[k] - p[k + 1]) > t:
            pattern |= 1 << k
    e = abs(p[3] - p[4])
    if e > 2 * t:
        pattern += 128
        if e < 4 * t:
            pattern ^= 8
    return pattern + 256 * group


def postfilter(plane, w, h, table, q, classified):
    t = THRESHOLDS[q]
    group = min((max(q, 1) - 1) // 2, 7)
    out = [row[:] for row in plane]

    def filt(samples):
        block = table[segment_class(samples, t, group, classified)]
        return [apply(block[k], samples, 8) for k in range(8)]

    if w >= 16:
        for y in range(h):
            x = 8
            while x + 4 <= w:
                out[y][x - 4:x + 4] = filt(plane[y][x - 4:x + 4])
                x += 8
    y = 8
    while y + 4 <= h:
        for x in range(w):
            result = filt([out[r][x] for r in range(y - 4, y + 4)])
            for k in range(8):
                out[y - 4 + k][x] = result[k]
        y += 8
    return out


def upscale_class(n, classified):
    hi, lo = max(n[:9]), min(n[:9])
    if hi - lo < 6 or not classified:
        return 256
    mid = (hi + lo) // 2
    pattern = sum(1 << k for k in range(8) if n[k] > mid)
    if n[8] > mid:
        pattern ^= 255
    return pattern


def median(a, b, c):
    return a + b + c - max(a, b, c) - min(a, b, c)


def neighbourhood(plane, x, y):
    n = [plane[y + dy][x + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
    return n + [median(n[1], n[3], n[4]), median(n[1], n[4], n[5]), median(n[3], n[4], n[7])]


def upscale_2x(plane, a, b, table, classified, rows_too):
    out_h = 2 * b if rows_too else b
    out = [[0] * (2 * a) for _ in range(out_h)]
    for y in range(b):
        outs = [2 * y, 2 * y + 1] if rows_too else [y]
        edge = y == 0 or y == b - 1 or a < 3
        for x in range(a):
            if edge or x == 0 or x == a - 1:
                for r in outs:
                    out[r][2 * x] = out[r][2 * x + 1] = plane[y][x]
                continue
            n = neighbourhood(plane, x, y)
            block = table[upscale_class(n, classified)]
            for i, r in enumerate(outs):
                out[r][2 * x] = apply(block[2 * i], n, 12)
                out[r][2 * x + 1] = apply(block[2 * i + 1], n, 12)
    return out


LR = [2, 1, 0, 5, 4, 3, 8, 7, 6]
TB = [6, 7, 8, 3, 4, 5, 0, 1, 2]
BOTH = [8, 7, 6, 5, 4, 3, 2, 1, 0]
NONE = list(range(9))


def upscale_15(plane, a, b, table, classified):
    out = [[0] * (3 * a // 2) for _ in range(3 * b // 2)]
    for y in range(0, b - 1, 2):
        oy = 3 * y // 2
        edge = y == 0 or y == b - 2
        for j in range(0, a - 1, 2):
            ox = 3 * j // 2
            if edge or j == 0 or j == a - 2:
                pa, pb, pc, pd = plane[y][j], plane[y][j + 1], plane[y + 1][j], plane[y + 1][j + 1]
                block = [[pa, (pa + pb) >> 1, pb],
                         [(pa + pc) >> 1, (pa + pb + pc + pd) >> 2, (pb + pd) >> 1],
                         [pc, (pc + pd) >> 1, pd]]
            else:
                def f(x, yy, mirror, position):
                    n = neighbourhood(plane, x, yy)
                    m = [n[mirror[k]] for k in range(9)]
                    return apply(table[upscale_class(m, classified)][position], m, 9)
                block = [[f(j, y, NONE, 0), f(j, y, NONE, 1), f(j + 1, y, LR, 0)],
                         [f(j, y, NONE, 2), f(j, y, NONE, 3), f(j + 1, y, LR, 2)],
                         [f(j, y + 1, TB, 0), f(j, y + 1, TB, 1), f(j + 1, y + 1, BOTH, 0)]]
            for r in range(3):
                out[oy + r][ox:ox + 3] = block[r]
    return out


def planes_of(data, w, h):
    cw, ch = w // 2, h // 2
    y = [list(data[r * w:(r + 1) * w]) for r in range(h)]
    at = w * h
    u = [list(data[at + r * cw:at + (r + 1) * cw]) for r in range(ch)]
    at += cw * ch
    v = [list(data[at + r * cw:at + (r + 1) * cw]) for r in range(ch)]
    return [(y, w, h), (u, cw, ch), (v, cw, ch)]


def run(job):
    src, size, dst, out_size, tables_path, threshold, classified = job.split()
    w, h = map(int, size.split("x"))
    W, H = map(int, out_size.split("x"))
    with open(tables_path, "rb") as f:
        post, t22, t15, t21 = split_tables(f.read())
    sanitise(post)
    q, classified = int(threshold), classified == "1"
    with open(src, "rb") as f:
        data = f.read()
    frame = w * h + 2 * (w // 2) * (h // 2)
    result = bytearray()
    for at in range(0, len(data) - frame + 1, frame):
        for plane, pw, ph in planes_of(data[at:at + frame], w, h):
            if (W, H) == (w, h):
                out = postfilter(plane, pw, ph, post, q, classified)
            elif (W, H) == (2 * w, 2 * h):
                out = upscale_2x(plane, pw, ph, t22, classified, True)
            elif (2 * W, 2 * H) == (3 * w, 3 * h):
                out = upscale_15(plane, pw, ph, t15, classified)
            elif (W, H) == (2 * w, h):
                out = upscale_2x(plane, pw, ph, t21, classified, False)
            else:
                raise SystemExit("unknown ratio")
            for row in out:
                result += bytes(row)
            # A line per plane: the caller bounds how long it waits for output,
            # and a whole job can take longer than that on a loaded machine.
            print(f"{dst} plane done", flush=True)
    with open(dst, "wb") as f:
        f.write(result)


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--jobs":
        raise SystemExit(__doc__)
    with open(sys.argv[2]) as f:
        for line in f:
            if line.strip():
                run(line)


if __name__ == "__main__":
    main()
