#!/usr/bin/env python3
"""Writes the data of the bilinear example: X = A B' + noise, with a few gross outliers.

data.txt   the data matrix X, 40 samples (rows) by 16 channels (columns)
sigma.txt  the standard deviation of every value of X, same layout
true_a.txt the planted contributions A (40 rows, 3 columns)
true_b.txt the planted profiles B (16 rows, 3 columns)

The seed is fixed: every run writes the same files.
"""
import random

ROWS, COLS, FACTORS = 40, 16, 3
OUTLIERS = [(3, 4), (9, 12), (17, 2), (22, 8), (28, 14), (35, 6)]


def write_matrix(name, header, rows, fmt):
    with open(name, "w") as out:
        out.write("/ " + header + "\n")
        for row in rows:
            out.write("".join(fmt % v for v in row) + "\n")


def main():
    rng = random.Random(20240615)
    # Profiles: each factor alone in a few channels and absent from a few others, so that no
    # rotation of the factors fits as well while staying non-negative.
    b = [[round(rng.uniform(0.2, 1.0), 4) for _ in range(FACTORS)] for _ in range(COLS)]
    for j, present in enumerate("0 0 0 01 01 1 1 1 12 12 2 2 2 02 02 02".split()):
        for k in range(FACTORS):
            if str(k) not in present:
                b[j][k] = 0.0
    # Contributions: random, each factor absent from about a quarter of the samples.
    a = [[0.0] * FACTORS for _ in range(ROWS)]
    for i in range(ROWS):
        for k in range(FACTORS):
            a[i][k] = 0.0 if rng.random() < 0.25 else round(rng.uniform(0.3, 3.0), 4)
    x, sigma = [], []
    for i in range(ROWS):
        xrow, srow = [], []
        for j in range(COLS):
            fit = sum(a[i][k] * b[j][k] for k in range(FACTORS))
            s = 0.02 + 0.03 * fit
            xrow.append(fit + rng.gauss(0.0, s))
            srow.append(s)
        x.append(xrow)
        sigma.append(srow)
    # Gross outliers: a few values far above their fit (a contaminated sample, a spike).
    for i, j in OUTLIERS:
        x[i - 1][j - 1] += 3.0 + 2.0 * rng.random()
    write_matrix("data.txt", "Data matrix X: 40 samples (rows) by 16 channels", x, "%8.4f")
    write_matrix("sigma.txt", "Standard deviation of every value of X", sigma, "%8.4f")
    write_matrix("true_a.txt", "Planted contributions A: 40 samples by 3 factors", a, "%8.4f")
    write_matrix("true_b.txt", "Planted profiles B: 16 channels by 3 factors", b, "%8.4f")


if __name__ == "__main__":
    main()
