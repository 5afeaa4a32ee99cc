#!/usr/bin/env python3
"""Models of the playout concealment's arithmetic, written from its description, for
as_playout_buf_test: python3 playout_model.py COMMAND INPUT_FILE prints one value per line.
  noise: the first 10,000 noise values from reset
  div:   a Q15 quotient per pair of numbers
  fade:  the cross-fade of the first half of the numbers into the second
  pitch: the pitch period per line of 780 history samples
  align: the offset per pair of lines (new samples, 480 candidates)"""
import sys

L40_MAX = (1 << 39) - 1
L40_MIN = -(1 << 39)
I32_MAX = (1 << 31) - 1
I32_MIN = -(1 << 31)


def sat40(v):
    return max(L40_MIN, min(L40_MAX, v))


def sat32(v):
    return max(I32_MIN, min(I32_MAX, v))


def to16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def noise():
    r1, r3, r2 = 0x5A5A, 111, 0xFFFF
    out = []
    for _ in range(10000):
        r1 = ((r1 << 1) | (r1 & 1)) & 0xFFFF
        if r1 & 0x8000:
            r1 ^= 1
        for _ in range(2):
            r2 = ((r2 << 1) | (r2 & 1)) & 0xFFFF
            if r2 & (1 << 9):
                r2 ^= 1
        r3 = (r3 >> 1) | (r3 & 0x8000)
        if r3 & (1 << 8):
            r3 ^= 0x8000
        out.append(to16(r1 ^ r2 ^ r3))
    return out


def div_s(num, den):
    if num <= 0 or den <= 0:
        return 0
    # normalise the denominator into 31 bits, the numerator with it, then 15 quotient bits
    while den < (1 << 30):
        num <<= 1
        den <<= 1
    if num >= den:
        return 32767
    q = 0
    for _ in range(15):
        q <<= 1
        num <<= 1
        if num >= den:
            num -= den
            q += 1
    return q


def fade(a, b):
    n = len(a)
    step = 32767 if n == 1 else 32768 // n
    out = []
    for i in range(n):
        w_in = min((i + 1) * step, 32767)
        w_out = 32767 - w_in
        out.append(sat32(2 * a[i] * w_out + 2 * b[i] * w_in) >> 16)
    return out


def mac(acc, a, b):
    return sat40(acc + 2 * a * b)


def shr7(v):
    return sat32(v >> 7)


def pitch(h):
    end = len(h)
    energy = 0
    for i in range(0, 240, 4):
        s = h[end - 80 - 240 + i]
        energy = mac(energy, s, s)
    energy = shr7(energy)

    def corr(lag, stride):
        acc = 0
        for i in range(0, 240, stride):
            acc = mac(acc, h[end - 240 + i], h[end - 240 + i - lag])
        return shr7(acc)

    best, best_value = 80, div_s(corr(80, 4), max(energy, 2))
    for lag in range(84, 241, 4):
        enter = h[end - lag - 240]
        leave = h[end - lag]
        energy = sat32(sat32(energy + shr7(2 * enter * enter)) - shr7(2 * leave * leave))
        value = div_s(corr(lag, 4), max(energy, 2))
        if value >= best_value:
            best, best_value = lag, value
    fine, fine_value = None, -1
    for lag in range(max(best - 3, 80), min(best + 3, 240) + 1):
        e = 0
        for i in range(240):
            s = h[end - lag - 240 + i]
            e = mac(e, s, s)
        value = div_s(corr(lag, 1), max(shr7(e), 2))
        if value > fine_value:
            fine, fine_value = lag, value
    return max(80, min(240, fine))


def align(x, y):
    m = min(len(x), 240)
    last = 480 - m

    def corr(offset, stride, count):
        acc = 0
        for j in range(0, count, stride):
            acc = mac(acc, y[offset + j], x[j])
        return sat32(acc)

    best, best_value = None, None
    for offset in range(1, last + 1, 4):
        value = corr(offset, 4, m - m % 4)
        if best_value is None or value >= best_value:
            best, best_value = offset, value
    low = 0 if best < 4 else best - 3
    fine, fine_value = None, None
    for offset in range(low, min(best + 3, last) + 1):
        value = corr(offset, 1, m)
        if fine_value is None or value >= fine_value:
            fine, fine_value = offset, value
    return fine


def main():
    command, path = sys.argv[1], sys.argv[2]
    lines = [[int(v) for v in line.split()] for line in open(path) if line.strip()]
    if command == "noise":
        out = noise()
    elif command == "div":
        flat = lines[0]
        out = [div_s(flat[i], flat[i + 1]) for i in range(0, len(flat), 2)]
    elif command == "fade":
        flat = lines[0]
        out = fade(flat[: len(flat) // 2], flat[len(flat) // 2:])
    elif command == "pitch":
        out = [pitch(line) for line in lines]
    elif command == "align":
        out = [align(lines[i], lines[i + 1]) for i in range(0, len(lines), 2)]
    else:
        sys.exit("unknown command " + command)
    print("\n".join(str(v) for v in out))


main()
