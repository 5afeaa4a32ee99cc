#!/usr/bin/env python3
"""Reference model of the audio decoder's playout-offset control, one line per tick.

Written from the rules of the control (measures, targets, first-run discard, adjustment,
read-ahead, resynchronisation, reset, smoothing), not from the C++ code, so that a test can
drive both with the same scripted jitter-buffer and playout-buffer answers and compare.

Input (stdin): a first line "additional extra", then per tick
  J P pending span stale ahead0 .. ahead9 avail_before avail_after synthesized left
Output (stdout), per tick:
  feed_skip first_run_skip keep adjustment_asked reset offset
with -1 where the tick did not feed, skip or keep.
"""
import sys


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def main():
    lines = sys.stdin.read().split("\n")
    additional, extra = (int(v) for v in lines[0].split())
    offset = 0
    runs = 0
    correct = 0
    synthesized_run = 0
    out = []
    for line in lines[1:]:
        if not line.strip():
            continue
        v = [int(x) for x in line.split()]
        jitter, packet, pending, span, stale = v[0:5]
        ahead = v[5:15]
        avail_before, avail_after, synthesized, left = v[15:19]
        available = pending * packet
        estimate = span * packet
        target = additional + 50 + extra
        threshold = max(additional + extra, 50)
        limit = max(threshold, 200)
        over = estimate > limit + 800
        initial = target > runs * 10 and available < target
        keep = -1
        if estimate > limit + 1000 and packet > 0:
            offset = (limit + 900) * 16
            keep = (limit + 900) // packet
        first_skip = -1
        if runs == 0 and available > target and packet > 0:
            n = (available - target) // packet
            if n > 0:
                first_skip = n
        if not initial:
            offset = max(offset, target * 16)
        if available > max(target + 50, threshold):
            adjustment = (target - available) * 16
        elif over:
            adjustment = (target - estimate) * 16
        else:
            adjustment = target * 16 - offset
        feed = -1
        if correct >= 10 and available > threshold and adjustment < 0 and avail_before <= 480:
            if ahead[0] != 0:
                feed = 0
        elif not initial and avail_before < 160 and available > threshold:
            found = None
            for j in range(10):
                if ahead[j] >= packet * (1 + j // 4) and 2 * j <= synthesized_run:
                    found = j
                    break
            if found is None and (synthesized_run > 10 or over or available > 600 or
                                  (jitter > 200 and available > 2 * jitter)):
                if stale != 0:
                    found = stale
            if found is not None:
                feed = found
                offset -= 16 * packet * found
        elif (over or available > 800) and avail_before < 160:
            if stale != 0:
                feed = stale
                offset -= 16 * packet * stale
        if not over and adjustment < 0 and (avail_after <= 480 or available < threshold or
                                            available < trunc_div(estimate * 9, 10)):
            adjustment = 0
        offset += synthesized + (adjustment - left)
        if synthesized == 0:
            correct += 1
            synthesized_run = 0
        else:
            synthesized_run += 1
            correct = 0
        reset = 0
        if synthesized_run > 200 or span > 128:
            reset = 1
            synthesized_run = 0
        runs += 1
        if correct > 200:
            offset = trunc_div(estimate * 16 + 31 * offset, 32)
        out.append("%d %d %d %d %d %d" % (feed, first_skip, keep, adjustment, reset, offset))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
