#!/usr/bin/env python3
"""Seconds since 1970 of UTC calendar fields, by the standard library's
calendar.timegm, as an oracle for our SIP date parser.

Input (stdin): one line per date, "year month day hour minute second".
Output (stdout): one line per date, the seconds since 1970 in decimal.
"""
import calendar
import sys

for line in sys.stdin:
    fields = [int(field) for field in line.split()]
    if len(fields) == 6:
        print(calendar.timegm(tuple(fields) + (0, 0, 0)))
