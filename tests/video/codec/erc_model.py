#!/usr/bin/env python3
"""Independent model of the decoder's error concealment, for the concealment tests.

Usage: erc_model.py --jobs FILE, each line of FILE:
    picture reference|- output width height stride cstride x0 y0 work_size spatial_only cells
Pictures are the three planes at their strides (luma stride x height, then each chroma plane
cstride x height/2). cells: "r,c;r,c..." damaged macroblocks of the coded area.
"""
import sys


def weight(t):
    if t < 128:
        return t * t // 128
    return 256 - (256 - t) * (256 - t) // 128


def blur_row(plane, start, d, length, work_size, border):
    if length < 256 or work_size < 4 * length:
        return
    first = list(plane[start:start + length])
    for i in range(border):
        first[i] = first[border]
    for i in range(length - border, length):
        first[i] = first[length - border - 1]
    second = list(first)
    k = max(1, min(16, d // 4))
    w = 65536 // (2 * k)
    for x in range(16, length - 16):
        s = sum(first[x - k:x + k])
        second[x] = min((s * w + 32768) >> 16, 255)
    plane[start:start + length] = bytes(second)


def conceal(args):
    (pic_path, ref_path, out_path, width, height, stride, cstride, x0, y0, work_size,
     spatial_only, cells) = args
    width, height, stride, cstride, x0, y0, work_size, spatial_only = map(
        int, (width, height, stride, cstride, x0, y0, work_size, spatial_only))
    data = open(pic_path, 'rb').read()
    ysize, csize = stride * height, cstride * (height // 2)
    planes = [bytearray(data[:ysize]), bytearray(data[ysize:ysize + csize]),
              bytearray(data[ysize + csize:ysize + 2 * csize])]
    ref = None
    if ref_path != '-':
        r = open(ref_path, 'rb').read()
        ref = [r[:ysize], r[ysize:ysize + csize], r[ysize + csize:ysize + 2 * csize]]
    rows, cols = (height - 2 * y0) // 16, (width - 2 * x0) // 16
    damaged_rows = set()
    for item in filter(None, cells.split(';')):
        damaged_rows.add(int(item.split(',')[0]))

    def copy_mb(x, y):
        for k in range(16):
            o = (y + k) * stride + x
            planes[0][o:o + 16] = ref[0][o:o + 16]
        for p in (1, 2):
            for k in range(8):
                o = (y // 2 + k) * cstride + x // 2
                planes[p][o:o + 8] = ref[p][o:o + 8]

    def interpolate(x, y, top, bottom, tv, bv):
        lines = []
        for p, (s, col, n) in enumerate(((stride, x, 16), (cstride, x // 2, 8), (cstride, x // 2, 8))):
            trow = top if p == 0 else (top - 1) // 2
            brow = bottom if p == 0 else bottom // 2
            t = planes[p][trow * s + col:trow * s + col + n] if tv else bytes([128] * n)
            b = planes[p][brow * s + col:brow * s + col + n] if bv else bytes([128] * n)
            lines.append((bytes(t), bytes(b)))
        span = bottom - top
        for k in range(16):
            m = weight((y + k - top) * 256 // span)
            t, b = lines[0]
            o = (y + k) * stride + x
            planes[0][o:o + 16] = bytes((t[i] * (256 - m) + b[i] * m) // 256 for i in range(16))
        for p in (1, 2):
            t, b = lines[p]
            for k in range(8):
                m = weight((y - top + 2 * k) * 256 // span)
                o = (y // 2 + k) * cstride + x // 2
                planes[p][o:o + 8] = bytes((t[i] * (256 - m) + b[i] * m) // 256 for i in range(8))

    if ref is not None and not spatial_only:
        for r in sorted(damaged_rows):
            for c in range(cols):
                copy_mb(x0 + 16 * c, y0 + 16 * r)
    else:
        for r in range(rows):
            if r not in damaged_rows:
                continue
            y = y0 + 16 * r
            i = 1
            while r - i >= 0 and (r - i) in damaged_rows:
                i += 1
            j = 1
            while r + j < rows and (r + j) in damaged_rows:
                j += 1
            above, below_valid = r - i, r + j < rows
            interp = ref is None or (i + j <= 3 and below_valid and r + j != rows - 1 and above > 0)
            if not interp:
                for c in range(cols):
                    copy_mb(x0 + 16 * c, y)
                continue
            for c in range(cols):
                interpolate(x0 + 16 * c, y, y - 16 * i + 15, y + 16 * j, above >= 0, below_valid)
            for k in range(16):
                d = min(16 * i - 15 + k, 16 * j - k)
                blur_row(planes[0], (y + k) * stride, d, stride, work_size, x0)
                if k & 1:
                    for p in (1, 2):
                        blur_row(planes[p], ((y + k) // 2) * cstride, d, cstride, work_size, x0 // 2)
    open(out_path, 'wb').write(bytes(planes[0]) + bytes(planes[1]) + bytes(planes[2]))


def main():
    if len(sys.argv) != 3 or sys.argv[1] != '--jobs':
        sys.exit(__doc__)
    for line in open(sys.argv[2]):
        args = line.split()
        if args:
            conceal(args + [''] * (12 - len(args)))


if __name__ == '__main__':
    main()
