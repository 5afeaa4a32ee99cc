#!/usr/bin/env python3
"""Independent model of the DTMF detector, for the detector tests.

    dtmf_detect_model.py IN.raw

IN.raw holds 16 kHz mono 16-bit little-endian samples. For every whole 160-sample tick the
model prints "T <key code>" (0 when no key), and after it "E <tick> <key code> <kind> <count>
<ms>" when the debounce reports a start (kind 256) or an end (kind 512).

Built from the rules alone: the 128-entry sine table from its defining formula with its four
tuned entries, the interpolating lookup, the 16 filter tables, decimation by pair averages,
correlation as two wrapping 32-bit partial sums, energies, the row and column choice and the
four-tick debounce.
"""
import math
import struct
import sys

TABLE = [int(32768 * math.sin(math.pi * i / 128)) for i in range(128)]
TABLE[64] = 32767
TABLE[36], TABLE[43], TABLE[111], TABLE[118] = 25329, 28510, 13279, 7962


def wrap16(v):
    return ((v + 32768) & 0xFFFF) - 32768


def wrap32(v):
    return ((v + 2**31) & 0xFFFFFFFF) - 2**31


def tdiv(a, b):
    """C division: truncates toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def sine(a):
    n = (a >> 8) & 127
    f = a & 255
    v = ((256 - f) * TABLE[n] + f * TABLE[(n + 1) & 127] + 127) >> 8
    if a & 0x8000:
        v = -v
    return wrap16(v)


ROWS = [697, 770, 852, 941]
COLS = [1209, 1336, 1477, 1633]
KEYS = {(697, 1209): '1', (697, 1336): '2', (697, 1477): '3', (697, 1633): 'A',
        (770, 1209): '4', (770, 1336): '5', (770, 1477): '6', (770, 1633): 'B',
        (852, 1209): '7', (852, 1336): '8', (852, 1477): '9', (852, 1633): 'C',
        (941, 1209): '*', (941, 1336): '0', (941, 1477): '#', (941, 1633): 'D'}


def tables(freq):
    sin_t = [0] * 80
    cos_t = [0] * 80
    for n in range(80):
        phase = (freq * (79 - n)) % 8000
        angle = phase * 65536 // 8000
        sin_t[n] = tdiv(sine(angle), 40)
        cos_t[n] = tdiv(sine(angle + 16384), 40)
    # Split by index modulo 4 (0-1 and 2-3) so each partial sum is one dot product.
    def split(t):
        return ([v if n % 4 < 2 else 0 for n, v in enumerate(t)],
                [v if n % 4 >= 2 else 0 for n, v in enumerate(t)])
    return split(sin_t), split(cos_t)


FILTERS = [tables(f) for f in ROWS + COLS]


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def corr(pair, y):
    a = wrap32(dot(pair[0], y)) >> 1
    b = wrap32(dot(pair[1], y)) >> 1
    return wrap32(a + b) >> 16


def pick(energies, freqs):
    best = 0
    for i in range(1, 4):
        if energies[i] > energies[best]:
            best = i
    m = energies[best]
    if m <= 0 or m < 40000:
        return 0
    for i in range(4):
        if i != best and energies[i] >= m // 4:
            return 0
    return freqs[best]


def detect(x):
    y = [tdiv(x[2 * j] + x[2 * j + 1], 2) for j in range(80)]
    e = []
    for s_pair, c_pair in FILTERS:
        ps = corr(s_pair, y)
        pc = corr(c_pair, y)
        e.append(min(ps * ps + pc * pc, 2**31 - 1))
    r = pick(e[:4], ROWS)
    c = pick(e[4:], COLS)
    return ord(KEYS.get((r, c), '\0'))


class Debounce:
    def __init__(self):
        self.hist = [0, 0, 0, 0]
        self.key = 0
        self.blocks = 0
        self.state = 0
        self.count = 0

    def step(self, result):
        self.hist = self.hist[1:] + [result]
        nz = set(v for v in self.hist if v)
        if len(nz) > 1:
            kind = 'conflict'
        elif len(nz) == 1 and 0 not in self.hist:
            kind = 'key'
        elif not nz:
            kind = 'silence'
        else:
            kind = 'undecided'
        event = None
        if self.state == 0:
            if kind == 'key':
                self.count += 1
                self.blocks = 0
                event = (result, 256, self.count, 0)
                self.state = 1
                self.key = result
            elif kind == 'conflict':
                self.state = 1
                self.key = 0
        elif kind == 'silence':
            if self.key:
                event = (self.key, 512, self.count, self.blocks * 10)
            self.state = 0
            self.key = 0
        self.blocks = (self.blocks + 1) & 0xFFFF
        return event


def main():
    data = open(sys.argv[1], 'rb').read()
    ticks = len(data) // 320
    samples = struct.unpack('<%dh' % (ticks * 160), data[:ticks * 320])
    deb = Debounce()
    out = []
    for t in range(ticks):
        k = detect(samples[t * 160:(t + 1) * 160])
        out.append('T %d' % k)
        ev = deb.step(k)
        if ev:
            out.append('E %d %d %d %d %d' % ((t,) + ev))
        # Lines go out as they come, so a reader with a time bound hears from the model.
        if len(out) >= 200:
            sys.stdout.write('\n'.join(out) + '\n')
            sys.stdout.flush()
            out = []
    if out:
        sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
