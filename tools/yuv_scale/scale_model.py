#!/usr/bin/env python3
"""Independent model of the picture scaler, the oracle of its exactness tests.

Written from the scaler's description alone: positions in 16.16 fixed point, the mode
table, the nine kernels, the eight 64-phase coefficient tables (single-precision
arithmetic emulated through struct), the strip split between the first-pass kernel and the
bilinear remainder, and the chain of halved, quartered and doubled temporaries. Samples
outside a plane are taken from its nearest edge. No comb filter (the C++ tests cover it).

usage: scale_model.py IN WxH OUT WxH [--fast 0|1]
       scale_model.py --jobs FILE
Scales every packed I420 picture of IN into OUT like `yuv_scale`; with --jobs, each line of
FILE is one such job: IN WxH OUT WxH FAST (one start for many jobs).
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def make_coeffs(w):
    ideal = [f32(64.0 * f32(v)) for v in w]
    q = []
    for a in ideal:
        t = math.trunc(1024.0 * a)
        q.append((t + 512) >> 10)
    total = sum(q)
    while total != 64:
        step = 1 if total < 64 else -1
        errors = [abs(f32(ideal[k] - float(q[k] + step))) for k in range(4)]
        best = errors.index(min(errors))
        q[best] += step
        total += step
    return q


PROTOTYPES = [
    [0, 0, 1, 0, 0],
    [-0.1573, 0.1817, 0.9513, 0.1817, -0.1573],
    [-0.1462, 0.2926, 0.7073, 0.2926, -0.1462],
    [0, 0.28, 0.44, 0.28, 0],
    [0.1188, 0.2376, 0.2873, 0.2376, 0.1188],
    [0.1563, 0.221, 0.2455, 0.221, 0.1563],
    [0.2, 0.2, 0.2, 0.2, 0.2],
]
BOUNDS = [0x1346F, 0x183E0, 0x20000, 0x307C1, 0x40000, 0x640000]


def cube_plus(t):
    return f32(f32(t * t) * t) if t >= 0 else 0.0


def b_spline(x):
    x = f32(x)
    s = f32(cube_plus(f32(x + 2)) - f32(4 * cube_plus(f32(x + 1))))
    s = f32(s + f32(6 * cube_plus(x)))
    s = f32(s - f32(4 * cube_plus(f32(x - 1))))
    return f32(s / 6)


def build_tables():
    tables = [[None] * 64 for _ in range(8)]
    for k in range(64):
        p = f32(k / 64)
        w = [b_spline(f32(-1 - p)), b_spline(f32(-p)), b_spline(f32(1 - p)), b_spline(f32(2 - p))]
        total = f32(f32(f32(w[0] + w[1]) + w[2]) + w[3])
        tables[7][k] = make_coeffs([f32(v / total) for v in w])
        c = p
        d = f32(1 - c)
        for t in range(7):
            f = [f32(v) for v in PROTOTYPES[t]]
            w = [f32(f32(c * f[0]) + f32(d * f32(f[0] + f[1]))),
                 f32(f32(c * f[1]) + f32(d * f[2])),
                 f32(f32(c * f[2]) + f32(d * f[3])),
                 f32(f32(c * f32(f[3] + f[4])) + f32(d * f[4]))]
            tables[t][k] = make_coeffs(w)
    return tables


TABLES = build_tables()


def table_index(ratio):
    if ratio < 0x10000:
        return 7
    if ratio == 0x10000:
        return 0
    for i, bound in enumerate(BOUNDS):
        if bound >= ratio:
            return i + 1
    return 6


def exact(r):
    return (r - 10, r + 10)


MODES = [  # x range, y range, first-pass kernel, mask
    (exact(0x8000), exact(0x8000), 'double', 15),
    (exact(0x10000), exact(0x10000), 'copy', 0),
    (exact(0x20000), exact(0x20000), 'half', 15),
    (exact(0x40000), exact(0x40000), 'quarter', 15),
    (exact(0x20000), exact(0x10000), 'half_h', 15),
    (exact(0x40000), exact(0x10000), 'quarter_h', 15),
    (exact(0x10000), (0, 0x10000 * 16 + 10), 'vertical', 15),
    ((0, 0x100000), (0, 0x100000), 'general', 15),
]


def avg(a, b):
    return (a + b + 1) >> 1


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else v


class Plane:
    def __init__(self, data, width, height):
        self.data, self.width, self.height = data, width, height

    def row(self, r):
        r = 0 if r < 0 else self.height - 1 if r >= self.height else r
        start = r * self.width
        return self.data[start:start + self.width]

    def col(self, c):
        return 0 if c < 0 else self.width - 1 if c >= self.width else c


def near_far(p):
    p -= 0x8000
    base = p >> 16
    return (base + 1, base) if p & 0x8000 else (base, base + 1)


def sample_first(kind, src, i, js, xx, yy):
    """Outputs of the first-pass kernel for output line i and columns js."""
    Y = i * yy + yy // 2
    X = [j * xx + xx // 2 for j in js]
    C = src.col
    if kind == 'copy':
        line = src.row(Y >> 16)
        return [line[C(j)] for j in js]
    if kind in ('half', 'quarter'):
        r = Y >> 16
        a, b = src.row(r - 1), src.row(r)
        P = lambda k: avg(a[C(k)], b[C(k)])
        if kind == 'half':
            return [avg(P((x >> 16) - 1), P(x >> 16)) for x in X]
        return [avg(avg(P((x >> 16) - 2), P((x >> 16) - 1)), avg(P(x >> 16), P((x >> 16) + 1)))
                for x in X]
    if kind in ('half_h', 'quarter_h'):
        line = src.row(Y >> 16)
        L = lambda k: line[C(k)]
        if kind == 'half_h':
            return [avg(L((x >> 16) - 1), L(x >> 16)) for x in X]
        return [avg(avg(L((x >> 16) - 2), L((x >> 16) - 1)), avg(L(x >> 16), L((x >> 16) + 1)))
                for x in X]
    if kind == 'double':
        nr, fr = near_far(Y)
        a, b = src.row(nr), src.row(fr)
        V = lambda k: avg(a[C(k)], avg(a[C(k)], b[C(k)]))
        out = []
        for x in X:
            nc, fc = near_far(x)
            vn, vf = V(nc), V(fc)
            out.append(avg(vn, avg(vn, vf)))
        return out
    if kind == 'vertical':
        y = Y - 0x8000
        n = y >> 16
        t = TABLES[table_index(yy)][(y >> 10) & 63]
        lines = [src.row(n - 1 + k) for k in range(4)]
        return [clamp((t[0] * lines[0][C(j)] + t[1] * lines[1][C(j)] + t[2] * lines[2][C(j)] +
                       t[3] * lines[3][C(j)] + 32) >> 6) for j in js]
    if kind == 'general':
        y = Y - 0x8000
        n = y >> 16
        l = (y & 0xFFFF) >> 10
        top, bottom = src.row(n), src.row(n + 1)
        table = TABLES[table_index(xx)]
        out = []
        for x in X:
            x -= 0x8000
            m = x >> 16
            t = table[(x >> 10) & 63]
            cs = [C(m - 1), C(m), C(m + 1), C(m + 2)]
            h0 = sum(t[k] * top[cs[k]] for k in range(4)) >> 6
            h1 = sum(t[k] * bottom[cs[k]] for k in range(4)) >> 6
            h0, h1 = clamp(h0), clamp(h1)
            out.append(clamp(((64 - l) * h0 + l * h1 + 32) >> 6))
        return out
    raise ValueError(kind)


def sample_finish(src, i, js, xx, yy):
    y = i * yy + yy // 2 - 0x8000
    fy = (y >> 8) & 255
    top, bottom = src.row(y >> 16), src.row((y >> 16) + 1)
    C = src.col
    out = []
    for j in js:
        x = j * xx + xx // 2 - 0x8000
        fx = (x >> 8) & 255
        m = x >> 16
        a, b, c, d = top[C(m)], top[C(m + 1)], bottom[C(m)], bottom[C(m + 1)]
        out.append((a * (256 - fx) * (256 - fy) + b * fx * (256 - fy) + c * (256 - fx) * fy +
                    d * fx * fy + 0x8000) >> 16)
    return out


def strip_width(xx, yy, work_bytes=72704):
    line_incr = (0x180000 // yy) & ~1
    strip = 512
    span = lambda s: (((xx * s) >> 16) + 51) & ~31
    while strip * 2 * line_incr + 64 * span(strip) > work_bytes:
        strip //= 2
    return strip


def scale_plane(src, dw, dh):
    sw, sh = src.width, src.height
    if sw <= 0 or sh <= 0 or dw <= 0 or dh <= 0:
        return None
    xx, yy = (sw << 16) // dw, (sh << 16) // dh
    mode = next(m for m in MODES if m[0][0] <= xx < m[0][1] and m[1][0] <= yy < m[1][1])
    kind, mask = mode[2], mode[3]
    strip = strip_width(xx, yy)
    out = bytearray(dw * dh)
    for j0 in range(0, dw, strip):
        width = min(strip, dw - j0)
        first = width & ~mask if width > mask else 0
        js_first = list(range(j0, j0 + first))
        js_rest = list(range(j0 + first, j0 + width))
        for i in range(dh):
            values = []
            if js_first:
                values += sample_first(kind, src, i, js_first, xx, yy)
            if js_rest:
                values += sample_finish(src, i, js_rest, xx, yy)
            out[i * dw + j0:i * dw + j0 + width] = bytes(values)
    return out


class Picture:
    def __init__(self, width, height, planes):
        self.width, self.height, self.planes = width, height, planes

    @staticmethod
    def blank(width, height):
        return Picture(width, height, [Plane(bytearray(width * height), width, height),
                                       Plane(bytearray((width // 2) * (height // 2)), width // 2, height // 2),
                                       Plane(bytearray((width // 2) * (height // 2)), width // 2, height // 2)])


def every_nth_line(picture, n):
    planes = []
    for p in picture.planes:
        rows = [p.row(r) for r in range(0, p.height, n)][:p.height // n]
        planes.append(Plane(b''.join(bytes(r) for r in rows), p.width, len(rows)))
    return Picture(picture.width, picture.height // n, planes)


def final(src, dw, dh):
    dst = Picture.blank(dw, dh)
    for k, p in enumerate(src.planes):
        scaled = scale_plane(p, dst.planes[k].width, dst.planes[k].height)
        if scaled is not None:
            dst.planes[k] = Plane(scaled, dst.planes[k].width, dst.planes[k].height)
    return dst


def subdivide(src, dw, dh, fast):
    sw, sh = src.width, src.height
    if sw // 2 == 0 or sh // 2 == 0 or dw // 2 == 0 or dh // 2 == 0:
        return None
    if sw // 4 > dw and sh // 4 > dh and (sw // 4) % 8 == 0 and (sh // 4) % 2 == 0:
        first = every_nth_line(src, 4) if fast else src
        return subdivide(subdivide(first, sw // 4, sh // 4, fast), dw, dh, fast)
    if (sw // 2 > dw and sh // 2 > dh and (sw // 2) % 8 == 0 and (sh // 2) % 2 == 0 and
            not (dw == sw // 4 and dh == sh // 4)):
        first = every_nth_line(src, 2) if fast else src
        return subdivide(subdivide(first, sw // 2, sh // 2, fast), dw, dh, fast)
    if sw > 7 * dw or sh > 7 * dh:
        return subdivide(subdivide(src, min(2 * dw, sw), min(2 * dh, sh), fast), dw, dh, fast)
    if dw * dh > 352 * 288 and (dw > 2 * sw or dh > 2 * sh):
        tw = 2 * sw if 2 * sw <= 1984 else sw
        th = 2 * sh if 2 * sh <= 1280 else sh
        return subdivide(subdivide(src, tw, th, fast), dw, dh, fast)
    if dw > 7 * sw or dh > 7 * sh:
        return subdivide(subdivide(src, min(2 * sw, dw), min(2 * sh, dh), fast), dw, dh, fast)
    return final(src, dw, dh)


def parse_size(text):
    w, h = text.split('x')
    return int(w), int(h)


def main(argv):
    args = argv[1:]
    if len(args) == 2 and args[0] == '--jobs':
        for line in open(args[1]):
            words = line.split()
            if len(words) == 5:
                status = run_job(words[0], words[1], words[2], words[3], words[4] == '1')
                if status:
                    return status
                # A line per job: a caller that gives up on a silent child keeps waiting
                # while a long list of jobs runs on a loaded machine.
                print('done', words[2], flush=True)
        return 0
    fast = True
    if '--fast' in args:
        k = args.index('--fast')
        fast = args[k + 1] == '1'
        del args[k:k + 2]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    return run_job(args[0], args[1], args[2], args[3], fast)


def run_job(in_path, source_size, out_path, destination_size, fast):
    sw, sh = parse_size(source_size)
    dw, dh = parse_size(destination_size)
    luma, chroma = sw * sh, (sw // 2) * (sh // 2)
    dluma, dchroma = dw * dh, (dw // 2) * (dh // 2)
    data = open(in_path, 'rb').read()
    size = luma + 2 * chroma
    with open(out_path, 'wb') as out:
        for start in range(0, len(data) - size + 1, size):
            block = data[start:start + size]
            src = Picture(sw, sh, [Plane(block[:luma], sw, sh),
                                   Plane(block[luma:luma + chroma], sw // 2, sh // 2),
                                   Plane(block[luma + chroma:], sw // 2, sh // 2)])
            dst = subdivide(src, dw, dh, fast)
            if dst is None:
                out.write(bytes(dluma + 2 * dchroma))
                continue
            for p in dst.planes:
                out.write(bytes(p.data))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
