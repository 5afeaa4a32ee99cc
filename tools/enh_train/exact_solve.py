#!/usr/bin/env python3
"""Exact Gauss-Jordan oracle for the enhancement training's least-squares solver.

Reads systems from a file: each system is a line "ROWS COLUMNS" followed by ROWS lines of
COLUMNS values written as C hex floats (exact binary values). Solves A x = B for the
augmented matrix [A | B] (A square, ROWS x ROWS) in exact rational arithmetic and writes, per
system, one line per right-hand side column with the ROWS solution values as Python float
hex, to standard output. A singular A prints "singular".
"""
import sys
from fractions import Fraction


def solve(rows, matrix):
    m = [row[:] for row in matrix]
    for k in range(rows):
        pivot = next((r for r in range(k, rows) if m[r][k] != 0), None)
        if pivot is None:
            return None
        m[k], m[pivot] = m[pivot], m[k]
        scale = m[k][k]
        m[k] = [v / scale for v in m[k]]
        for j in range(rows):
            if j != k and m[j][k] != 0:
                f = m[j][k]
                m[j] = [a - f * b for a, b in zip(m[j], m[k])]
    return m


def main():
    lines = open(sys.argv[1]).read().split("\n")
    at = 0
    out = []
    while at < len(lines):
        if not lines[at].strip():
            at += 1
            continue
        rows, columns = map(int, lines[at].split())
        at += 1
        matrix = []
        for _ in range(rows):
            matrix.append([Fraction(float.fromhex(v)) for v in lines[at].split()])
            at += 1
        reduced = solve(rows, matrix)
        if reduced is None:
            out.append("singular")
            continue
        for c in range(rows, columns):
            out.append(" ".join(float(reduced[r][c]).hex() for r in range(rows)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
