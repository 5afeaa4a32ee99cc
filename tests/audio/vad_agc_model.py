#!/usr/bin/env python3
"""Independent model of the VAD and AGC, for the VAD/AGC tests.

    vad_agc_model.py IN.raw OUT.raw AGC FIXED_GAIN

IN.raw holds 16 kHz mono 16-bit little-endian samples; each whole 160-sample frame is
analysed and scaled with the AGC on (AGC = 1) or off with the fixed gain FIXED_GAIN (already
held to its range). OUT.raw receives the scaled frames. Per frame one line:
"level0 level1 level2 peak0 peak1 peak2 floor0 floor1 floor2 case voice prob agc clip gain out"
(bands: full, high, low).

Written from the rules: the G.729 reference's Log2 with its table over saturating 16/32-bit
operations, the band filters, trackers, the eight-case decision, the gains, and the linear
factor in single precision (struct round trips to float32).
"""
import struct
import sys

LOG_TABLE = [0, 1455, 2866, 4236, 5568, 6863, 8124, 9352, 10549, 11716, 12855, 13967, 15054,
             16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852, 24735, 25603,
             26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767]
HIGH = [60, 187, 269, 0, -881, -2258, -3562, 12300, -3562, -2258, -881, 0, 269, 187, 60, 0]
LOW = [-21, -89, -203, -176, 335, 1481, 2923, 3942, 3942, 2923, 1481, 335, -176, -203, -89,
       -21]


def sat16(v):
    return max(-32768, min(32767, v))


def sat32(v):
    return max(-2**31, min(2**31 - 1, v))


def wrap16(v):
    return ((v + 32768) & 0xFFFF) - 32768


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def log2(x):
    """G.729 Log2: exponent and Q15 fraction of a positive 32-bit value."""
    if x <= 0:
        return 0, 0
    shift = 0
    while x < 0x40000000:
        x <<= 1
        shift += 1
    exponent = 30 - shift
    x >>= 9
    i = (x >> 16) - 32
    a = (x >> 1) & 0x7FFF
    y = LOG_TABLE[i] << 16
    y = sat32(y - sat32(2 * (LOG_TABLE[i] - LOG_TABLE[i + 1]) * a))
    return exponent, y >> 16


def log2_q10(x):
    e, fr = log2(x)
    return sat16(e * 1024 + ((fr * 1024 + 0x4000) >> 15))


def frame_level(energy):
    p = max(1, energy // 160)
    x = log2_q10(p)
    return max(-35000, tdiv((tdiv(x, 2) - 14848) * 1000, 340))


def factor(gain):
    e = f32(f32(float(gain)) / f32(10000.0))
    p = f32(10.0 ** e)
    v = 1024.0 * p
    return 2**31 - 1 if v >= 2.0**31 else int(v)


class Vad:
    def __init__(self, agc, fixed):
        self.n = 0
        self.saved = [0] * 16
        self.level = [0, 0, 0]
        self.peak = [0, 0, 0]
        self.floor = [0, 0, 0]
        self.agc_on = agc
        self.fixed = fixed
        self.clip = 0
        self.agc = 0
        self.hist = 0
        self.out = 0

    def frame(self, x):
        warm = self.n < 200
        fourth = self.n % 4 == 0
        w = self.saved + list(x)
        self.saved = w[160:176]
        e = [0, 0, 0]
        ms = 0
        for i in range(160):
            win = w[i:i + 16]
            e[0] += w[i + 8] * w[i + 8]
            h = wrap16(sum(a * b for a, b in zip(HIGH, win)) >> 14)
            e[1] += h * h
            lo = wrap16(sum(a * b for a, b in zip(LOW, win)) >> 14)
            e[2] += lo * lo
            ms = max(ms, abs(w[i + 16]))
        hs = [frame_level(v) for v in e]
        tests = []
        for b in range(3):
            h = hs[b]
            if self.n < 5:
                self.level[b] = self.peak[b] = self.floor[b] = h
            else:
                lv = h if h > self.level[b] else tdiv(53 * h + 203 * self.level[b] + 128, 256)
                self.level[b] = lv
                pk = lv if lv > self.peak[b] else tdiv(lv + 511 * self.peak[b] + 255, 512)
                fl = lv if lv <= self.floor[b] else tdiv(lv + 511 * self.floor[b] + 255, 512)
                self.peak[b] = max(-60000, min(0, pk))
                self.floor[b] = max(-60000, min(0, fl))
            lv, pk, fl = self.level[b], self.peak[b], self.floor[b]
            rng = pk - fl
            tests.append({
                'mid': lv < tdiv(pk + fl, 2),
                'b10': lv < tdiv(fl * 1024 + 102 * rng, 1024),
                'b20': lv < tdiv(fl * 1024 + 204 * rng, 1024),
                'narrow': rng < 5000,
                'r10k': rng < 10000,
            })
        full, high, low = tests
        if high['narrow'] and low['narrow']:
            case, novoice = 0, True
        elif low['narrow']:
            case, novoice = 1, high['b10'] and full['mid']
        elif low['b10']:
            if high['narrow']:
                case, novoice = 2, full['mid']
            elif not high['r10k']:
                case, novoice = 3, high['b20']
            else:
                case, novoice = 4, high['mid']
        elif high['narrow']:
            case, novoice = 5, False
        elif not high['b10']:
            case, novoice = 6, False
        else:
            case, novoice = 7, low['b20']
        voice = not novoice
        target = -self.peak[0] - 4000
        d = target - self.agc if voice else 0
        if warm:
            d = max(-160, min(16, d))
        else:
            d = max(-10, min(1, d))
            if d > 0 and not fourth:
                d = 0
        self.agc = max(-5000, min(10000, self.agc + d))
        m = max(256, ms)
        q = max(128, 3276800 // m)
        raw = tdiv(log2_q10(q) * 1000, 340) - 20000
        if warm:
            self.clip = tdiv(31 * self.clip + raw + 16, 32)
        elif raw < self.clip:
            self.clip = raw
        else:
            self.clip += 1
        t = min(self.agc, self.clip) if self.agc_on else self.fixed
        f = factor(t) // 4
        if f > 32767:
            f = 32727
        y = list(x)
        if f:
            y = [sat16((s * f) >> 8) for s in x]
        o = t + hs[0]
        if self.n < 5:
            self.out = o
        elif o > self.out:
            self.out = tdiv(o + 7 * self.out + 4, 8)
        else:
            self.out = tdiv(o + 31 * self.out + 16, 32)
        self.hist = (self.hist * 2 + (1 if voice else 0)) & 0xFFFFFFFF
        prob = min(100, 2 * bin(self.hist).count('1') + 10 * bin(self.hist & 0xFF).count('1'))
        line = self.level + self.peak + self.floor + [case, int(voice), prob, self.agc,
                                                      self.clip, t, self.out]
        self.n += 1
        return y, ' '.join(str(v) for v in line)


def main():
    data = open(sys.argv[1], 'rb').read()
    frames = len(data) // 320
    x = struct.unpack('<%dh' % (frames * 160), data[:frames * 320])
    vad = Vad(sys.argv[3] == '1', int(sys.argv[4]))
    out = []
    for k in range(frames):
        y, line = vad.frame(x[k * 160:(k + 1) * 160])
        out.extend(y)
        # Lines go out as they come, so a reader with a time bound hears from the model.
        sys.stdout.write(line + '\n')
        if k % 50 == 49:
            sys.stdout.flush()
    open(sys.argv[2], 'wb').write(struct.pack('<%dh' % len(out), *out))


if __name__ == '__main__':
    main()
