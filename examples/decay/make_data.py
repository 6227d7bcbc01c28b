#!/usr/bin/env python3
"""Writes the data of the decay example: X(i,t) = sum over k of A(i,k) exp(-R(k) T(t)).

data.txt   20 samples (rows) by 25 times (columns)
times.txt  the 25 measurement times T(t)
true_a.txt the planted amounts A (20 rows, 3 columns)
true_r.txt the planted decay rates R (3 values)

The seed is fixed: every run writes the same files.
"""
import math
import random

SAMPLES, TIMES = 20, 25
RATES = [0.15, 0.7, 2.5]


def main():
    rng = random.Random(2718)
    times = [0.25 * t for t in range(TIMES)]
    a = [[round(rng.uniform(0.5, 3.0), 4) for _ in RATES] for _ in range(SAMPLES)]
    with open("data.txt", "w") as out:
        out.write("/ Decay curves X(20,25): 20 samples (rows) at 25 times (columns)\n")
        for i in range(SAMPLES):
            row = []
            for t in times:
                fit = sum(a[i][k] * math.exp(-r * t) for k, r in enumerate(RATES))
                row.append(fit + rng.gauss(0.0, 0.01 + 0.01 * fit))
            out.write("".join("%8.4f" % v for v in row) + "\n")
    with open("times.txt", "w") as out:
        out.write("/ Measurement times\n")
        out.write(" ".join("%.2f" % t for t in times) + "\n")
    with open("true_a.txt", "w") as out:
        out.write("/ Planted amounts A: 20 samples by 3 components\n")
        for row in a:
            out.write("".join("%8.4f" % v for v in row) + "\n")
    with open("true_r.txt", "w") as out:
        out.write("/ Planted decay rates R of the 3 components\n")
        out.write("".join("%8.4f" % r for r in RATES) + "\n")


if __name__ == "__main__":
    main()
