#!/usr/bin/env python3
"""Writes the data of the pulling example: X = A B' + noise, 20 samples by 10 channels.

data.txt   the data matrix X (20 rows, 10 columns)
true_a.txt the planted contributions A (20 rows, 2 columns)
true_b.txt the planted profiles B (10 rows, 2 columns)

The seed is fixed: every run writes the same files.
"""
import random

ROWS, COLS, FACTORS = 20, 10, 2


def write_matrix(name, header, rows):
    with open(name, "w") as out:
        out.write("/ " + header + "\n")
        for row in rows:
            out.write("".join("%8.4f" % v for v in row) + "\n")


def main():
    rng = random.Random(1618)
    # Profiles: factor 1 alone in channels 1-3, factor 2 alone in channels 8-10.
    b = [[round(rng.uniform(0.2, 1.0), 4) for _ in range(FACTORS)] for _ in range(COLS)]
    for j in range(3):
        b[j][1] = 0.0
        b[COLS - 1 - j][0] = 0.0
    a = [[0.0 if rng.random() < 0.2 else round(rng.uniform(0.5, 3.0), 4)
          for _ in range(FACTORS)] for _ in range(ROWS)]
    x = [[sum(a[i][k] * b[j][k] for k in range(FACTORS)) for j in range(COLS)]
         for i in range(ROWS)]
    x = [[v + rng.gauss(0.0, 0.02 + 0.03 * v) for v in row] for row in x]
    write_matrix("data.txt", "Data matrix X: 20 samples (rows) by 10 channels", x)
    write_matrix("true_a.txt", "Planted contributions A: 20 samples by 2 factors", a)
    write_matrix("true_b.txt", "Planted profiles B: 10 channels by 2 factors", b)


if __name__ == "__main__":
    main()
