#!/usr/bin/python3
"""Writes the data set of the apportionment example (fixed seed: always the same files).

300 daily samples of 25 species of fine particulate matter (ng/m3), the sum of five planted
sources plus noise: conc.csv (concentrations) and unc.csv (their uncertainties), both with a
header row of species names and a first column of dates, as the field's tools write them. A
value below its species' detection limit is written as "<limit", a few values are missing
(empty fields), a few are gross outliers. true_profiles.csv and true_contributions.csv hold
the planted sources (contributions normalised to a mean of 1 per source, so the profiles are
the mean concentration each source gives each species).

    python3 make_data.py [FOLDER] [--samples N]
"""

import argparse
import datetime
import math
import pathlib
import random

SEED = 20210101
SPECIES = ["PM2.5", "OC", "EC", "SO4", "NO3", "NH4", "Na", "Cl", "Mg", "Al", "Si", "K", "Ca",
           "Ti", "V", "Cr", "Mn", "Fe", "Ni", "Cu", "Zn", "As", "Se", "Br", "Pb"]
SOURCES = ["traffic", "secondary sulfate", "secondary nitrate", "sea salt", "soil"]

# Mean concentration (ng/m3) each source gives each species; the species' order as SPECIES.
PROFILES = [
    # PM2.5  OC    EC    SO4   NO3   NH4   Na    Cl    Mg   Al   Si   K    Ca   Ti  V   Cr  Mn  Fe   Ni  Cu  Zn  As  Se  Br  Pb
    [2500, 900, 600, 100, 150, 40, 10, 15, 5, 20, 40, 25, 30, 2, 0.5, 1.5, 3, 120, 1, 12, 25, 0.3, 0.1, 3, 6],
    [4000, 300, 40, 2400, 50, 800, 5, 2, 2, 5, 10, 15, 5, 0.3, 4, 0.3, 0.5, 8, 2.5, 0.5, 5, 1.2, 1.5, 1, 3],
    [3000, 250, 30, 150, 1900, 600, 8, 20, 1, 4, 8, 10, 4, 0.2, 0.2, 0.2, 0.3, 5, 0.2, 0.3, 3, 0.1, 0.2, 0.5, 1],
    [1200, 20, 2, 150, 60, 5, 380, 550, 45, 5, 10, 12, 15, 0.2, 0.1, 0.1, 0.1, 3, 0.1, 0.1, 0.5, 0, 0.1, 2, 0.1],
    [1500, 60, 5, 20, 10, 3, 15, 5, 30, 150, 420, 45, 110, 12, 0.4, 0.6, 4, 130, 0.4, 0.5, 2, 0.1, 0, 0.1, 0.5],
]
# Detection limit of each species (ng/m3).
MDL = [200, 40, 20, 15, 15, 15, 8, 8, 3, 4, 4, 2, 2, 2.5, 1.2, 0.5, 0.6, 1.5,
                0.6, 0.3, 0.6, 0.5, 0.6, 1.2, 0.4]
ERROR_FRACTION = 0.08
MISSING = 40  # values left empty
OUTLIERS = 12  # values far too high


def contributions(rng, n):
    """Day-to-day contributions of the five sources, each with a mean of 1."""
    spread = [0.5, 0.7, 0.8, 1.0, 0.9]
    g = []
    for day in range(n):
        season = 2 * math.pi * day / 365.0
        shapes = [
            1.0 + 0.3 * math.cos(season),  # traffic: a little more in winter
            1.0 + 0.6 * math.sin(season),  # sulfate: summer
            1.0 + 0.8 * math.cos(season),  # nitrate: winter
            1.0,  # sea salt: windy days
            1.0 + 0.4 * math.sin(season + 0.5),  # soil: dry season
        ]
        row = [shape * rng.lognormvariate(0, s) for shape, s in zip(shapes, spread)]
        row[0] *= 1.2 if day % 7 < 5 else 0.5  # traffic: less at weekends
        g.append(row)
    means = [sum(row[k] for row in g) / n for k in range(len(SOURCES))]
    return [[row[k] / means[k] for k in range(len(SOURCES))] for row in g]


def write_table(path, header, dates, rows):
    with open(path, "w", encoding="utf-8") as out:
        out.write(",".join(header) + "\n")
        for date, row in zip(dates, rows):
            out.write(",".join([date] + row) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", default=pathlib.Path(__file__).parent)
    parser.add_argument("--samples", type=int, default=300)
    args = parser.parse_args()
    folder = pathlib.Path(args.folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(SEED)
    n, m = args.samples, len(SPECIES)
    g = contributions(rng, n)
    true = [[sum(g[i][k] * PROFILES[k][j] for k in range(len(SOURCES))) for j in range(m)]
            for i in range(n)]
    u = [[math.sqrt((ERROR_FRACTION * true[i][j]) ** 2 + (0.5 * MDL[j]) ** 2) for j in range(m)]
         for i in range(n)]
    x = [[true[i][j] + rng.gauss(0.0, 1.0) * u[i][j] for j in range(m)] for i in range(n)]
    cells = [(i, j) for i in range(n) for j in range(m)]
    picked = rng.sample(cells, MISSING + OUTLIERS)
    missing = set(picked[:MISSING])
    for i, j in picked[MISSING:]:
        x[i][j] = true[i][j] + (6 + 6 * rng.random()) * u[i][j]
    start = datetime.date(2021, 1, 1)
    dates = [(start + datetime.timedelta(days=i)).isoformat() for i in range(n)]
    conc_rows, unc_rows = [], []
    for i in range(n):
        conc_row, unc_row = [], []
        for j in range(m):
            if (i, j) in missing:
                conc_row.append("")
                unc_row.append("")
            elif x[i][j] < MDL[j]:
                conc_row.append(f"<{MDL[j]:g}")
                unc_row.append(f"{5 / 6 * MDL[j]:.4g}")
            else:
                conc_row.append(f"{x[i][j]:.4g}")
                unc_row.append(f"{u[i][j]:.4g}")
        conc_rows.append(conc_row)
        unc_rows.append(unc_row)
    write_table(folder / "conc.csv", ["date"] + SPECIES, dates, conc_rows)
    write_table(folder / "unc.csv", ["date"] + SPECIES, dates, unc_rows)
    write_table(folder / "true_profiles.csv", ["species"] + SOURCES, SPECIES,
                [[f"{PROFILES[k][j]:g}" for k in range(len(SOURCES))] for j in range(m)])
    write_table(folder / "true_contributions.csv", ["date"] + SOURCES, dates,
                [[f"{v:.6g}" for v in g[i]] for i in range(n)])


if __name__ == "__main__":
    main()
