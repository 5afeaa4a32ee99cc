#!/usr/bin/env python3
"""Model of the sound device layer's per-tick service from its written rules: trace lines,
jitter measure and the capture and playback delay controls over 20,480-byte rings.

Input (the file named by the first argument, else stdin): a first line "status <text>" (may be empty after the word), a line
"capture 0|1" (a capture ring is controlled), then one line per service call:
"<capture cursor> <play cursor>" as the devices reported them that tick.
Output: for each call, "call <n>", the log lines of that call (newlines written as \\n), then
"state <read position> <write position> <jitter> <tick count>".
"""
import sys

RING = 20480
BLOCK = 320
WARM_UP = 150
PERIOD = 200
TARGET = 1920


def ms(value):
    # byte counts divided by 32, truncating toward zero
    return int(value / 32)


def div0(a, b):
    # C division: truncates toward zero
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


class Layer:
    def __init__(self, status, capture):
        self.status = status
        self.capture = capture
        self.read = 0
        self.write = 0
        self.previous = 0
        self.jitter = 640
        self.skip = {"mic": 0, "spk": 0}
        self.ticks = 0
        self.warm = 0
        self.lines = []

    def log(self, text):
        self.lines.append(text)

    def measure(self, cursor):
        if self.ticks == 0:
            self.previous = cursor
            return 0
        advance = (cursor - self.previous + RING) % RING
        self.previous = cursor
        deviation = abs(advance - BLOCK)
        if deviation > self.jitter + BLOCK:
            self.log("jitter spike: %dms" % ms(deviation))
        self.jitter = (deviation + 63 * self.jitter + 32) // 64
        return deviation

    def control(self, name, capture, deviation, bound, position, cursor):
        d = TARGET
        if bound > d + 160:
            d = d + div0(d - bound, 32)
        elif bound < d - 160:
            d = d - 1
        if capture:
            g = (cursor - position + RING) % RING
        else:
            g = (position - cursor + RING) % RING
        fast = 640 if capture else 0
        slow = 0 if capture else 640
        step = BLOCK
        if self.ticks == 0 or g < 2 * deviation or abs(g - d) > 25600:
            if capture:
                self.log("%s:RESET [%d %d]" % (name, ms(g), ms(d)))
                position = (cursor - d + RING) % RING // BLOCK * BLOCK + BLOCK
            else:
                self.log("\n***********************\n%s: RESET [%d %d]" % (name, g, d))
                # The next block lands at the target itself, inside the band.
                position = (cursor + d) % RING // BLOCK * BLOCK
        elif g > 3 * d:
            self.skip[name] = 0
            self.log("%s++" % name)
            step = fast
        elif g > d + d // 4:
            if self.skip[name] + 1 > 200:
                self.skip[name] = 0
                self.log("%s+" % name)
                step = fast
            else:
                self.skip[name] += 1
        elif g < d - d // 4:
            if self.skip[name] - 1 < -200:
                self.skip[name] = 0
                self.log("%s-" % name)
                step = slow
            else:
                self.skip[name] -= 1
        position = (position + step) % RING
        if self.ticks % PERIOD == 0:
            self.log("%s: delay=%dms delay_target=%d" % (name, ms(g), ms(d)))
        return position

    def service(self, capture_cursor, play_cursor):
        trace = self.ticks % PERIOD == 0
        if trace:
            self.log("--Audio trace---------------------------------------")
        deviation = self.measure(play_cursor)
        bound = max(3 * self.jitter, 1280)
        if trace:
            self.log("%s jitter=%d" % (self.status, ms(self.jitter)))
        self.warm += 1
        if self.warm < WARM_UP:
            return
        if self.capture:
            self.read = self.control("mic", True, deviation, bound, self.read, capture_cursor)
        self.write = self.control("spk", False, deviation, bound, self.write, play_cursor)
        self.ticks += 1


def main():
    source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
    lines = source.read().split("\n")
    status = lines[0][len("status "):] if lines[0].startswith("status") else ""
    capture = lines[1].split()[1] == "1"
    layer = Layer(status, capture)
    out = []
    call = 0
    for line in lines[2:]:
        if not line.strip():
            continue
        capture_cursor, play_cursor = (int(x) for x in line.split())
        layer.lines = []
        layer.service(capture_cursor, play_cursor)
        out.append("call %d" % call)
        out.extend(text.replace("\n", "\\n") for text in layer.lines)
        out.append("state %d %d %d %d" % (layer.read, layer.write, layer.jitter, layer.ticks))
        call += 1
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
