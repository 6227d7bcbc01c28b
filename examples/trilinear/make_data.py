#!/usr/bin/env python3
"""Writes the data of the trilinear example: X(i,j,l) = sum over k of A(i,k) B(j,k) C(l,k).

data.txt   the three-way data array X: 8 slabs (l = 1..8), each 12 rows (i) by 10 columns (j)
true_a.txt the planted first-mode factors A (12 rows, 3 columns)
true_b.txt the planted second-mode factors B (10 rows, 3 columns)
true_c.txt the planted third-mode factors C (8 rows, 3 columns)

The seed is fixed: every run writes the same files.
"""
import math
import random

NI, NJ, NL, FACTORS = 12, 10, 8, 3


def write_matrix(out, rows, fmt):
    for row in rows:
        out.write("".join(fmt % v for v in row) + "\n")


def main():
    rng = random.Random(31415)
    # First mode: amounts in 12 samples.
    a = [[round(rng.uniform(0.2, 2.0), 4) for _ in range(FACTORS)] for _ in range(NI)]
    # Second mode: a band over 10 channels, one centre per factor.
    centres = [2.5, 5.5, 8.0]
    b = [[round(math.exp(-0.5 * ((j + 1 - centres[k]) / 1.6) ** 2), 4) for k in range(FACTORS)]
         for j in range(NJ)]
    # Third mode: how each factor develops over 8 steps (falls, peaks, rises).
    c = [[round(v, 4) for v in (math.exp(-0.35 * l), math.exp(-0.5 * ((l - 3.5) / 1.5) ** 2),
                                1.0 - math.exp(-0.3 * l))] for l in range(NL)]
    with open("data.txt", "w") as out:
        out.write("/ Three-way data X(12,10,8): 8 slabs of 12 rows by 10 columns\n")
        for l in range(NL):
            out.write(f"/ slab {l + 1}\n")
            slab = []
            for i in range(NI):
                row = []
                for j in range(NJ):
                    fit = sum(a[i][k] * b[j][k] * c[l][k] for k in range(FACTORS))
                    row.append(fit + rng.gauss(0.0, 0.01 + 0.02 * fit))
                slab.append(row)
            write_matrix(out, slab, "%8.4f")
    for name, header, rows in (("true_a.txt", "Planted A: 12 samples by 3 factors", a),
                               ("true_b.txt", "Planted B: 10 channels by 3 factors", b),
                               ("true_c.txt", "Planted C: 8 steps by 3 factors", c)):
        with open(name, "w") as out:
            out.write("/ " + header + "\n")
            write_matrix(out, rows, "%8.4f")


if __name__ == "__main__":
    main()
