#!/usr/bin/env python3
"""Writes the data of the random-starts example: X = A B' + noise, 40 samples by 16 channels.

The three profiles are broad peaks that overlap; fits from random start values often end in
a local minimum of Q, so the example runs several tasks and keeps the best.

data.txt   the data matrix X (40 rows, 16 columns)
true_a.txt the planted contributions A (40 rows, 3 columns)
true_b.txt the planted profiles B (16 rows, 3 columns)

The seed is fixed: every run writes the same files.
"""
import math
import random

ROWS, COLS, FACTORS = 40, 16, 3
CENTRES = [3.0, 8.5, 13.0]


def write_matrix(name, header, rows):
    with open(name, "w") as out:
        out.write("/ " + header + "\n")
        for row in rows:
            out.write("".join("%8.4f" % v for v in row) + "\n")


def main():
    rng = random.Random(20240615)
    b = [[0.0] * FACTORS for _ in range(COLS)]
    for j in range(COLS):
        for k in range(FACTORS):
            v = math.exp(-0.5 * ((j + 1 - CENTRES[k]) / 2.0) ** 2)
            b[j][k] = round(v, 4) if v > 0.05 else 0.0
    a = [[0.0 if rng.random() < 0.2 else round(rng.uniform(0.3, 3.0), 4)
          for _ in range(FACTORS)] for _ in range(ROWS)]
    x = []
    for i in range(ROWS):
        row = []
        for j in range(COLS):
            fit = sum(a[i][k] * b[j][k] for k in range(FACTORS))
            row.append(fit + rng.gauss(0.0, 0.02 + 0.03 * fit))
        x.append(row)
    write_matrix("data.txt", "Data matrix X: 40 samples (rows) by 16 channels", x)
    write_matrix("true_a.txt", "Planted contributions A: 40 samples by 3 factors", a)
    write_matrix("true_b.txt", "Planted profiles B: 16 channels by 3 factors", b)


if __name__ == "__main__":
    main()
