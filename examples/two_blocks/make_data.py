#!/usr/bin/env python3
"""Writes the data of the two-block example: data.txt, a 20 x 8 matrix X = A B' + noise of
rank 2, and the planted non-negative factors A (20 x 2, true_a.txt) and B (8 x 2, true_b.txt).
Fixed seed: the files are the same on every run."""
import math
import random

rng = random.Random(20261215)
rows, cols = 20, 8
a = [[1.0 + math.sin(0.3 * i), 0.5 + 0.1 * i] for i in range(rows)]
b = [[max(0.0, 1.2 - 0.3 * j), 0.2 + 0.15 * j] for j in range(cols)]
with open("data.txt", "w") as out:
    out.write("/ Two-block data: 20 rows by 8 columns, rank 2, noise sd 0.05\n")
    for i in range(rows):
        values = [sum(a[i][k] * b[j][k] for k in range(2)) + rng.gauss(0.0, 0.05)
                  for j in range(cols)]
        out.write(" ".join("%7.3f" % v for v in values) + "\n")
with open("true_a.txt", "w") as out:
    for row in a:
        out.write(" ".join("%10.5f" % v for v in row) + "\n")
with open("true_b.txt", "w") as out:
    for row in b:
        out.write(" ".join("%10.5f" % v for v in row) + "\n")
