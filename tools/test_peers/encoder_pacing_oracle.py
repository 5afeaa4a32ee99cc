#!/usr/bin/env python3
"""The video encoder's send-time model, for its tests: reads a trace of pacing events and
prints the timing word of every packet, one per line.

Trace lines (numbers in decimal):
  I last_send_ms            the model's start: the last send time
  R rate                    a rate setting (bit/s): the window, bucket and rates start again
  K                         a key-picture request (application or far end)
  U                         one run's pacing update
  C width height            a picture of that size: the bucket cap follows it
  P now_ms length delivered a packet of `length` bytes made at `now_ms`, `delivered` bytes
                            handed on; prints (now << 16) + (send & 0xFFFF), 32 bits
"""
import sys

MASK32 = 0xFFFFFFFF


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def signed32(value):
    value &= MASK32
    return value - (1 << 32) if value & 0x80000000 else value


class Pacing:
    def __init__(self):
        self.frames = 0
        self.history = 0
        self.key_requests = 0
        self.rate = 0
        self.base_rate = 0
        self.bucket = 0
        self.bits_sent = 0
        self.bucket_cap = 0
        self.last_send = 0

    def set_rate(self, rate):
        self.frames = self.history = self.key_requests = 0
        self.bucket = self.bits_sent = 0
        self.rate = self.base_rate = rate

    def update(self):
        # Every run: the bucket drains by rate x 36 / 1024 bits.
        self.bucket = max(0, self.bucket - trunc_div(self.rate * 36, 1024))
        self.frames += 1
        if self.frames < 60:
            return
        self.history = (self.history * 2) & MASK32
        if self.key_requests:
            self.history |= 1
            self.rate = max(trunc_div(self.rate * 3, 4), self.base_rate)
        if self.history & 3 == 0 and trunc_div(self.bits_sent, 2) > max(
                trunc_div(self.base_rate, 4), 8000):
            self.rate = min(trunc_div(self.rate * 129, 128), self.base_rate * 4, 8000000)
        self.bits_sent = self.frames = self.key_requests = 0

    def pace(self, now, length):
        delay = trunc_div(self.bucket * 1000 - 5600000, max(self.rate, 8000))
        delay = min(max(delay, 0), 2048)
        send = (now + delay) & MASK32
        if signed32(send - self.last_send) < 0:
            send = self.last_send
        self.last_send = send
        self.bucket = min(self.bucket + length * 8, self.bucket_cap)
        return send


def main():
    pacing = Pacing()
    out = []
    with open(sys.argv[1]) as trace:
        for line in trace:
            fields = line.split()
            if not fields:
                continue
            kind, numbers = fields[0], [int(f) for f in fields[1:]]
            if kind == "I":
                pacing.last_send = numbers[0]
            elif kind == "R":
                pacing.set_rate(numbers[0])
            elif kind == "K":
                pacing.key_requests += 1
            elif kind == "U":
                pacing.update()
            elif kind == "C":
                pacing.bucket_cap = max(numbers[0] * numbers[1], trunc_div(pacing.rate, 4))
            elif kind == "P":
                now, length, delivered = numbers
                send = pacing.pace(now, length)
                pacing.bits_sent += delivered * 8
                out.append(str(((now << 16) + (send & 0xFFFF)) & MASK32))
            else:
                sys.exit("unknown trace line: " + line)
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
