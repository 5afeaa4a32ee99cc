#!/usr/bin/env python3
"""Model of the H.264 decoder's alternative reconstruction mode, written from its rules alone
for the decoder's tests.

mc PLANE OUT: PLANE holds a 64x64 8-bit plane; OUT receives, for the 8x8 block at (24, 24),
the luma predictions of every quarter-sample vector (x, y) in -7..7 (y outer, x inner), then
the alternative chroma predictions of every eighth-sample vector in -7..7 with rounding value
0 and then 1 (r outer, y, x inner), 64 bytes each.

intra-filter --size WxH --qp N [--flags AB] [--offsets A B] IN OUT: applies the alternative
loop filter to I420 pictures of intra macroblocks all coded at QP N (an unfiltered decode), as
the mode's decoder does; --flags takes two bits, the threshold flags A and B; --offsets the
slices' slice_alpha_c0_offset_div2 and slice_beta_offset_div2 (luma only: the chroma clip is
looked up at the chroma QP alone).

mb-filter --size WxH [--flags AB] [--offsets A B] IN INFO OUT: applies the alternative loop
filter to I420 pictures of any macroblocks (an unfiltered decode) as the mode's decoder does,
every slice with disable_deblocking_filter_idc 0 and the given offsets. INFO holds per picture
and macroblock (raster order) 72 bytes: the status byte (QP | kind << 6 with kinds 0 P_Skip, 1
inter 16x16, 2 other inter, 3 intra; 255 not decoded: intra at QP 63), the slice number, the
16-bit little-endian coded flags (bit 4 x row + column: that 4x4 luma block has coefficients),
the 32-bit motion word (unused here), then the 16 vector words of its 4x4 blocks in raster order
(x in bits 0-15, y in bits 16-27, both signed, the reference index in bits 28-31).

p-pictures --size WxH [--deblock] IN VECTORS OUT: the expected pictures of the stream tool's
p-stream (an I_PCM IDR picture of IN's first frame, then P pictures of 16x16 macroblocks with
the JSON VECTORS and no coefficients, QP 26, frame_num counting from 0) decoded in the mode;
the reference repeats its edge samples outwards without limit.
"""
import argparse
import json
import struct
import sys

T1 = [0] * 16 + [1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7,
                 8, 9, 9, 11, 12, 13, 13, 16, 18]
T1_RAISED = [max(v, 1) if i < 16 else v for i, v in enumerate(T1)]
T2 = [0] * 16 + [6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30, 32, 34,
                 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64]
QPC = list(range(30)) + [29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38,
                         39, 39, 39, 39]


def clip255(v):
    return min(max(v, 0), 255)


def rounded_mean(a, b):
    return (a + b + 1) >> 1


class Plane:
    def __init__(self, data, width, height=None):
        self.data, self.width = data, width
        self.height = height if height is not None else len(data) // width

    def at(self, x, y):
        x = min(max(x, 0), self.width - 1)
        y = min(max(y, 0), self.height - 1)
        return self.data[y * self.width + x]


def six_tap(pl, x, y):
    row = [pl.at(x + k, y) for k in range(-2, 4)]
    return clip255((row[0] - 5 * row[1] + 20 * row[2] + 20 * row[3] - 5 * row[4] + row[5] + 6) >> 5)


def four_tap(pl, x, y):
    return clip255((5 * pl.at(x, y) + 5 * pl.at(x, y + 1) - pl.at(x, y - 1) - pl.at(x, y + 2) + 1) >> 3)


def two_h(pl, x, y):
    return (pl.at(x, y) + pl.at(x + 1, y)) >> 1


def two_v(pl, x, y):
    return (pl.at(x, y) + pl.at(x, y + 1)) >> 1


def sample(pl, x, y, xq, yq, hor, ver):
    """One predicted sample near whole sample (x, y) at quarter fraction (xq, yq)."""
    g, h, m, n = pl.at(x, y), pl.at(x + 1, y), pl.at(x, y + 1), pl.at(x + 1, y + 1)
    table = {
        (0, 0): lambda: g,
        (1, 0): lambda: rounded_mean(g, hor(pl, x, y)),
        (2, 0): lambda: hor(pl, x, y),
        (3, 0): lambda: rounded_mean(h, hor(pl, x, y)),
        (0, 1): lambda: rounded_mean(g, ver(pl, x, y)),
        (1, 1): lambda: rounded_mean(hor(pl, x, y), ver(pl, x, y)),
        (2, 1): lambda: rounded_mean(g, ver(pl, x + 1, y)),
        (3, 1): lambda: rounded_mean(hor(pl, x, y), ver(pl, x + 1, y)),
        (0, 2): lambda: ver(pl, x, y),
        (1, 2): lambda: rounded_mean(m, hor(pl, x, y)),
        (2, 2): lambda: (h + m) >> 1,
        (3, 2): lambda: rounded_mean(h, hor(pl, x, y + 1)),
        (0, 3): lambda: rounded_mean(m, ver(pl, x, y)),
        (1, 3): lambda: rounded_mean(ver(pl, x, y), hor(pl, x, y + 1)),
        (2, 3): lambda: rounded_mean(n, ver(pl, x, y)),
        (3, 3): lambda: rounded_mean(ver(pl, x + 1, y), hor(pl, x, y + 1)),
    }
    return table[(xq, yq)]()


def luma_block(pl, bx, by, mvx, mvy):
    out = bytearray()
    for i in range(8):
        for j in range(8):
            out.append(sample(pl, bx + j + (mvx >> 2), by + i + (mvy >> 2), mvx & 3, mvy & 3,
                              six_tap, four_tap))
    return out


def chroma_block(pl, bx, by, mvx, mvy, r):
    xr, yr = mvx + (r & 1), mvy + (r & 1)
    out = bytearray()
    for i in range(8):
        for j in range(8):
            out.append(sample(pl, bx + j + (xr >> 3), by + i + (yr >> 3), (xr >> 1) & 3,
                              (yr >> 1) & 3, two_h, two_v))
    return out


def cmd_mc(o):
    with open(o.plane, "rb") as f:
        pl = Plane(f.read(), 64)
    out = bytearray()
    for mvy in range(-7, 8):
        for mvx in range(-7, 8):
            out += luma_block(pl, 24, 24, mvx, mvy)
    for r in (0, 1):
        for mvy in range(-7, 8):
            for mvx in range(-7, 8):
                out += chroma_block(pl, 24, 24, mvx, mvy, r)
    with open(o.output, "wb") as f:
        f.write(out)


# --- Loop filter ----------------------------------------------------------------------------

def luma_half(buf, width, lines, mb_edge, clip, limit):
    """lines: per line of the half, the positions (p2, p1, p0, q0, q1, q2) across the edge."""
    def values(k):
        return [buf[i] for i in lines[k]]
    activity = 0
    for k in (2, 5):
        p2, p1, p0, q0, q1, q2 = values(k)
        activity += abs(q0 - 2 * q1 + q2)
        activity += abs(p1 - p0) if mb_edge else abs(p2 - 2 * p1 + p0)
    if activity >= limit:
        return
    for k in range(8):
        p2, p1, p0, q0, q1, q2 = values(k)
        if mb_edge:
            u, w = q1, q2
        else:
            u, w = p2 + q1, p1 + q2
        qs = ((u >> 1) + q0) >> 1
        ps = ((w >> 1) + p0) >> 1
        d = min(max(qs - ps, -clip), clip)
        d2 = int(d / 2)
        at = lines[k]
        buf[at[2]] = clip255(p0 + d)
        buf[at[3]] = clip255(q0 - d)
        buf[at[1]] = clip255(p1 + d2)
        buf[at[4]] = clip255(q1 - d2)


def chroma_line(buf, at, clip):
    p1, p0, q0, q1 = (buf[i] for i in at)
    d = min(max((((q0 - p0) << 2) + p1 - q1 + 4) >> 3, -clip), clip)
    buf[at[1]] = clip255(p0 + d)
    buf[at[2]] = clip255(q0 - d)


def edge_positions(width, x, y, vertical, count, taps):
    """Per line: positions from taps before the edge to taps after it, for an edge starting at
    (x, y) (the first sample of the q side) running `count` lines."""
    lines = []
    for k in range(count):
        if vertical:
            lines.append([(y + k) * width + x + t for t in range(-taps, taps)])
        else:
            lines.append([(y + t) * width + x + k for t in range(-taps, taps)])
    return lines


def index(qp):
    return min(max(qp, 0), 51)


def filter_intra_picture(luma, cb, cr, width, height, qp, flag_b, offsets):
    clip_table = T1_RAISED if flag_b else T1
    clip, limit = clip_table[index(qp + 2 * offsets[0])], T2[index(qp + 2 * offsets[1])]
    qpc = QPC[qp]
    chroma_clip = clip_table[qpc]
    cw = width // 2
    for my in range(height // 16):
        for mx in range(width // 16):
            for vertical in (True, False):
                outer = mx > 0 if vertical else my > 0
                if clip > 0 and limit > 0:
                    for e in range(4):
                        if e == 0 and not outer:
                            continue
                        for half in range(2):
                            if vertical:
                                x, y = mx * 16 + 4 * e, my * 16 + 8 * half
                            else:
                                x, y = mx * 16 + 8 * half, my * 16 + 4 * e
                            lines = edge_positions(width, x, y, vertical, 8, 3)
                            luma_half(luma, width, lines, e == 0, clip, limit)
                if chroma_clip > 0:
                    for e in (0, 4):
                        if e == 0 and not outer:
                            continue
                        x, y = (mx * 8 + e, my * 8) if vertical else (mx * 8, my * 8 + e)
                        for plane in (cb, cr):
                            for at in edge_positions(cw, x, y, vertical, 8, 2):
                                chroma_line(plane, at, chroma_clip)


def cmd_intra_filter(o):
    width, height = (int(t) for t in o.size.split("x"))
    flag_b = len(o.flags) == 2 and o.flags[1] == "1"
    with open(o.input, "rb") as f:
        data = f.read()
    frame = width * height * 3 // 2
    out = bytearray()
    for start in range(0, len(data) - frame + 1, frame):
        luma = bytearray(data[start:start + width * height])
        cb = bytearray(data[start + width * height:start + width * height * 5 // 4])
        cr = bytearray(data[start + width * height * 5 // 4:start + frame])
        filter_intra_picture(luma, cb, cr, width, height, o.qp, flag_b, o.offsets)
        out += luma + cb + cr
    with open(o.output, "wb") as f:
        f.write(out)


def predict_picture(ref, width, height, vectors, frame_num):
    """ref: (Y, Cb, Cr) byte strings; returns the predicted planes as bytearrays."""
    wm = width // 16
    y_ref = Plane(ref[0], width, height)
    c_refs = [Plane(ref[1], width // 2, height // 2), Plane(ref[2], width // 2, height // 2)]
    luma = bytearray(width * height)
    chroma = [bytearray(width * height // 4), bytearray(width * height // 4)]
    for mb, (mvx, mvy) in enumerate(vectors):
        bx, by = mb % wm * 16, mb // wm * 16
        for i in range(16):
            for j in range(16):
                luma[(by + i) * width + bx + j] = sample(y_ref, bx + j + (mvx >> 2), by + i + (mvy >> 2),
                                                        mvx & 3, mvy & 3, six_tap, four_tap)
        xr, yr = mvx + (frame_num & 1), mvy + (frame_num & 1)
        for plane, out in zip(c_refs, chroma):
            for i in range(8):
                for j in range(8):
                    out[(by // 2 + i) * (width // 2) + bx // 2 + j] = sample(
                        plane, bx // 2 + j + (xr >> 3), by // 2 + i + (yr >> 3), (xr >> 1) & 3,
                        (yr >> 1) & 3, two_h, two_v)
    return luma, chroma[0], chroma[1]


def filter_inter_picture(luma, width, height, vectors, qp):
    """The mode's filter over a picture of 16x16 inter macroblocks without coefficients: only
    macroblock edges whose vectors differ by 4 quarter samples or more, no chroma."""
    wm = width // 16
    clip, limit = T1[qp], T2[qp]
    if clip == 0 or limit == 0:
        return
    for mb, v in enumerate(vectors):
        mx, my = mb % wm, mb // wm
        for vertical in (True, False):
            if (mx if vertical else my) == 0:
                continue
            n = vectors[mb - 1] if vertical else vectors[mb - wm]
            if abs(n[0] - v[0]) < 4 and abs(n[1] - v[1]) < 4:
                continue
            for half in range(2):
                x, y = (mx * 16, my * 16 + 8 * half) if vertical else (mx * 16 + 8 * half, my * 16)
                luma_half(luma, width, edge_positions(width, x, y, vertical, 8, 3), True, clip, limit)


class MbInfo:
    def __init__(self, record):
        status, _slice, coded, _motion = struct.unpack_from("<BBHI", record, 0)
        words = struct.unpack_from("<16I", record, 8)
        self.intra = status == 255 or status >> 6 == 3
        self.skip = status != 255 and status >> 6 == 0
        self.qp = 63 if status == 255 else status & 63
        self.coded = coded
        self.vectors = []
        for w in words:
            x = w & 0xFFFF
            y = (w >> 16) & 0xFFF
            self.vectors.append((x - 0x10000 if x & 0x8000 else x, y - 0x1000 if y & 0x800 else y, w >> 28))


def half_filtered(p, q, edge, vertical, half):
    """Whether the half `half` of luma edge `edge` (0 the macroblock edge, p the neighbour; else
    p is q) is filtered: either macroblock intra, coefficients in a 4x4 block on either side, or
    the first block pair's reference or vector difference."""
    if p.intra or q.intra:
        return True
    pairs = []
    for k in (2 * half, 2 * half + 1):
        if vertical:
            qb = 4 * k + edge
            pb = 4 * k + (edge - 1 if edge else 3)
        else:
            qb = 4 * edge + k
            pb = 4 * (edge - 1 if edge else 3) + k
        pairs.append((pb, qb))
    for pb, qb in pairs:
        if p.coded >> pb & 1 or q.coded >> qb & 1:
            return True
    pv, qv = p.vectors[pairs[0][0]], q.vectors[pairs[0][1]]
    return pv[2] != qv[2] or abs(pv[0] - qv[0]) >= 4 or abs(pv[1] - qv[1]) >= 4


def filter_mb_picture(luma, cb, cr, width, height, mbs, flag_a, flag_b, offsets):
    clip_table = T1_RAISED if flag_b else T1
    fa, fb = 2 * offsets[0], 2 * offsets[1]
    wm, cw = width // 16, width // 2
    for my in range(height // 16):
        for mx in range(wm):
            q = mbs[my * wm + mx]
            for vertical in (True, False):
                outer = mx > 0 if vertical else my > 0
                n = (mbs[my * wm + mx - 1] if vertical else mbs[(my - 1) * wm + mx]) if outer else None
                # Internal edges for every macroblock but P_Skip.
                edges = ([0] if outer else []) + ([] if q.skip else [1, 2, 3])
                for e in edges:
                    p = n if e == 0 else q
                    average = (p.qp + q.qp + 1) >> 1 if e == 0 else q.qp
                    clip = clip_table[index((q.qp if flag_a else average) + fa)]
                    limit = T2[index(average + fb)]
                    if clip <= 0 or limit <= 0:
                        continue
                    for half in range(2):
                        if not half_filtered(p, q, e, vertical, half):
                            continue
                        if vertical:
                            x, y = mx * 16 + 4 * e, my * 16 + 8 * half
                        else:
                            x, y = mx * 16 + 8 * half, my * 16 + 4 * e
                        luma_half(luma, width, edge_positions(width, x, y, vertical, 8, 3), e == 0, clip, limit)
                chroma_edges = []
                if outer and (n.intra or q.intra):
                    chroma_edges.append((0, clip_table[(QPC[index(n.qp)] + QPC[index(q.qp)] + 1) >> 1]))
                if q.intra:
                    chroma_edges.append((4, clip_table[QPC[index(q.qp)]]))
                for e, clip in chroma_edges:
                    if clip <= 0:
                        continue
                    x, y = (mx * 8 + e, my * 8) if vertical else (mx * 8, my * 8 + e)
                    for plane in (cb, cr):
                        for at in edge_positions(cw, x, y, vertical, 8, 2):
                            chroma_line(plane, at, clip)


def cmd_mb_filter(o):
    width, height = (int(t) for t in o.size.split("x"))
    flag_a, flag_b = (len(o.flags) == 2 and o.flags[i] == "1" for i in (0, 1))
    with open(o.input, "rb") as f:
        data = f.read()
    with open(o.info, "rb") as f:
        info = f.read()
    frame, count = width * height * 3 // 2, (width // 16) * (height // 16)
    out = bytearray()
    for n, start in enumerate(range(0, len(data) - frame + 1, frame)):
        mbs = [MbInfo(info[(n * count + i) * 72:(n * count + i + 1) * 72]) for i in range(count)]
        luma = bytearray(data[start:start + width * height])
        cb = bytearray(data[start + width * height:start + width * height * 5 // 4])
        cr = bytearray(data[start + width * height * 5 // 4:start + frame])
        filter_mb_picture(luma, cb, cr, width, height, mbs, flag_a, flag_b, o.offsets)
        out += luma + cb + cr
    with open(o.output, "wb") as f:
        f.write(out)


def cmd_p_pictures(o):
    width, height = (int(t) for t in o.size.split("x"))
    with open(o.input, "rb") as f:
        first = f.read(width * height * 3 // 2)
    with open(o.vectors) as f:
        all_vectors = json.load(f)
    size = width * height
    ref = (first[:size], first[size:size * 5 // 4], first[size * 5 // 4:])
    out = bytearray(first)
    for n, vectors in enumerate(all_vectors, start=1):
        luma, cb, cr = predict_picture(ref, width, height, vectors, n % 16)
        if o.deblock:
            filter_inter_picture(luma, width, height, vectors, 26)
        ref = (bytes(luma), bytes(cb), bytes(cr))
        out += luma + cb + cr
    with open(o.output, "wb") as f:
        f.write(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("mc")
    p.add_argument("plane")
    p.add_argument("output")
    p.set_defaults(function=cmd_mc)
    p = sub.add_parser("intra-filter")
    p.add_argument("--size", required=True)
    p.add_argument("--qp", type=int, required=True)
    p.add_argument("--flags", default="00")
    p.add_argument("--offsets", type=int, nargs=2, default=[0, 0])
    p.add_argument("input")
    p.add_argument("output")
    p.set_defaults(function=cmd_intra_filter)
    p = sub.add_parser("mb-filter")
    p.add_argument("--size", required=True)
    p.add_argument("--flags", default="00")
    p.add_argument("--offsets", type=int, nargs=2, default=[0, 0])
    p.add_argument("input")
    p.add_argument("info")
    p.add_argument("output")
    p.set_defaults(function=cmd_mb_filter)
    p = sub.add_parser("p-pictures")
    p.add_argument("--size", required=True)
    p.add_argument("--deblock", action="store_true")
    p.add_argument("input")
    p.add_argument("vectors")
    p.add_argument("output")
    p.set_defaults(function=cmd_p_pictures)
    o = parser.parse_args()
    o.function(o)
    return 0


if __name__ == "__main__":
    sys.exit(main())
