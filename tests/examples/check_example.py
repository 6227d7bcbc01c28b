#!/usr/bin/env python3
"""Runs one worked example the way its README tells a new user to, and checks its results.

In a scratch copy of the example folder it
  1. runs make_data.py and checks that it writes exactly the data files that are shipped;
  2. runs every command of the first ```sh block of README.md (the paths ../../build/tulm,
     ../../tools/tulm-plot and ../../tools/tulm-apportion are the programs under test, and
     tulm-apportion runs the tulm under test; "cd" lines are passed over);
  3. checks that every picture the README shows was drawn and is an SVG document;
  4. checks the example's key results: final Q within a band, the planted factors recovered
     to a correlation, the best task kept (the table EXPECTED below).

Usage: check_example.py --tulm BIN --plot TULM_PLOT --example DIR --work DIR
"""
import argparse
import itertools
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

FINAL_Q = re.compile(r"^ Final Q=\s+(-?[\d.]+) in (?:the robust|non-robust) mode\.$", re.M)
FROM_MAIN = re.compile(r"^ From main data:\s+(-?[\d.]+)\s+from aux equations:\s+(-?[\d.]+)$",
                       re.M)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------------------------------------
# Numbers from files


def read_rows(path):
    rows = []
    with open(path) as handle:
        for line in handle:
            text = line.strip()
            if text and not text.startswith("/"):
                rows.append([float(v) for v in text.split()])
    return rows


def columns(rows):
    return [list(c) for c in zip(*rows)]


def correlation(x, y):
    n = len(x)
    mx, my = sum(x) / n, sum(y) / n
    sxy = sum((a - mx) * (b - my) for a, b in zip(x, y))
    sx = math.sqrt(sum((a - mx) ** 2 for a in x))
    sy = math.sqrt(sum((b - my) ** 2 for b in y))
    return sxy / (sx * sy) if sx > 0 and sy > 0 else 0.0


def matched_correlations(fitted_path, planted_path):
    """Correlation of every planted factor with the fitted factor matched to it.

    A fit may return the factors in any order; the order that gives the best worst-case
    correlation is taken."""
    fitted = columns(read_rows(fitted_path))
    planted = columns(read_rows(planted_path))
    check(len(fitted) == len(planted),
          f"{fitted_path} has {len(fitted)} factors, {planted_path} {len(planted)}")
    best = None
    for order in itertools.permutations(range(len(fitted))):
        values = [correlation(fitted[order[k]], planted[k]) for k in range(len(planted))]
        if best is None or min(values) > min(best):
            best = values
    return best


def final_qs(log):
    return [float(v) for v in FINAL_Q.findall(log)]


def in_band(name, value, low, high):
    check(low <= value <= high, f"{name} = {value} lies outside the band {low} .. {high}")


def recovered(fitted, planted, minimum):
    values = matched_correlations(fitted, planted)
    check(min(values) >= minimum,
          f"{fitted}: correlations with {planted} are {values}, expected all >= {minimum}")
    return values


# ---------------------------------------------------------------------------------------------
# The key results of each example


def bilinear(log):
    plain, robust = final_qs(log)
    in_band("final Q of the plain fit", plain, 20000.0, 21600.0)
    in_band("final Q of the robust fit", robust, 2050.0, 2200.0)
    robust_a = recovered("factor_a_robust.txt", "true_a.txt", 0.998)
    robust_b = recovered("factor_b_robust.txt", "true_b.txt", 0.999)
    plain_a = matched_correlations("factor_a_plain.txt", "true_a.txt")
    plain_b = matched_correlations("factor_b_plain.txt", "true_b.txt")
    check(min(plain_a) < 0.97 and min(plain_b) < 0.99,
          f"the outliers should distort the plain fit: {plain_a}, {plain_b}")
    check(min(robust_a) > min(plain_a) and min(robust_b) > min(plain_b),
          "the robust fit should recover the planted factors better than the plain one")


def read_csv_table(path):
    """A labelled CSV table: the rows of numbers without the label column (empty cells None)."""
    import csv

    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return [[float(v) if v else None for v in row[1:]] for row in rows[1:]]


def apportionment(log):
    import json

    with open("results/summary.json") as handle:
        summary = json.load(handle)
    check(summary["factors"] == 5 and len(summary["starts"]) == 20,
          "the fit should have 5 factors and 20 starts")
    in_band("Q robust / Q expected", summary["q_robust"] / summary["q_expected"], 0.98, 1.1)
    fitted = columns(read_csv_table("results/profiles.csv"))
    planted = columns(read_csv_table("true_profiles.csv"))
    best = max(itertools.permutations(range(5)),
               key=lambda order: min(correlation(fitted[order[k]], planted[k]) for k in range(5)))
    values = [correlation(fitted[best[k]], planted[k]) for k in range(5)]
    check(min(values) >= 0.99, f"the planted profiles should come back: {values}")
    with open("results/TULM.LOG", encoding="latin-1") as handle:
        (q,) = final_qs(handle.read())
    check(abs(q - summary["q_robust"]) < 0.01, "the base run's log should give its Q robust")
    import csv

    with open("sweep/sweep.csv", newline="") as handle:
        ratio = {int(row["factors"]): float(row["q_over_qexp"]) for row in csv.DictReader(handle)}
    check(sorted(ratio) == list(range(2, 9)), "sweep.csv should have the factor counts 2 to 8")
    check(ratio[4] > 2 and 0.98 <= ratio[5] <= 1.1,
          f"Q/Qexp should fall to about 1 at the planted 5 factors: {ratio}")


def trilinear(log):
    (q,) = final_qs(log)
    in_band("final Q", q, 780.0, 810.0)
    for mode in "abc":
        recovered(f"factor_{mode}.txt", f"true_{mode}.txt", 0.999)


def decay(log):
    wide, tight = final_qs(log)
    in_band("final Q with wide limits", wide, 465.0, 485.0)
    in_band("final Q with the tight upper limit", tight, 1000.0, 1080.0)
    recovered("amounts_1.txt", "true_a.txt", 0.99)
    planted = read_rows("true_r.txt")[0]
    rates = read_rows("rates_1.txt")[0]
    for fitted, true in zip(sorted(rates), sorted(planted)):
        check(abs(fitted - true) <= 0.05 * true, f"rate {fitted} is not within 5% of {true}")
    limited = read_rows("rates_2.txt")[0]
    check(limited[2] == 1.5, f"the third rate of task 2 should sit at its limit 1.5: {limited}")


def pulling(log):
    base = final_qs(log)[0]
    in_band("final Q without pulling", base, 160.0, 180.0)
    rows = {int(r[0]): r[1:] for r in read_rows("displacement.txt")}
    check(sorted(rows) == [1, 2, 3], f"displacement.txt should have tasks 1, 2, 3: {rows}")
    down, up = rows[2], rows[3]
    check(down[1] < 0.0 < up[1], f"task 2 should pull A(5,1) down and task 3 up: {rows}")
    for task in (down, up):
        in_band("displacement of A(5,1)", abs(task[1]), 0.06, 0.11)
        in_band("rise of main Q", task[2], 3.0, 5.0)
        in_band("Q of the pulling equation", task[3], 3.0, 5.0)
    parts = [tuple(map(float, m)) for m in FROM_MAIN.findall(log)]
    check(len(parts) == 3, "every task report should split Q into main and aux parts")


def random_starts(log):
    qs = final_qs(log)
    check(len(qs) == 8, f"eight tasks should report a final Q, found {len(qs)}")
    best = min(qs)
    best_task = qs.index(best) + 1
    match = re.search(r"^Best of  8 tasks: task\s+(\d+) with Q =\s+([\d.]+)$", log, re.M)
    check(match is not None, "the log should name the best task")
    check(int(match.group(1)) == best_task,
          f"the kept task {match.group(1)} is not the first with the lowest Q ({best_task})")
    check(abs(float(match.group(2)) - best) < 1e-3, "the kept Q is not the lowest final Q")
    in_band("lowest final Q", best, 455.0, 462.0)
    check(max(qs) > 1.5 * best, f"some random start should end in a local minimum: {qs}")
    table = {int(r[0]): r[1] for r in read_rows("tasks.txt")}
    check(sorted(table) == list(range(1, 9)), "tasks.txt should list tasks 1 to 8")
    for task, q in table.items():
        check(abs(q - qs[task - 1]) < 1e-3, f"tasks.txt gives task {task} the Q {q}")
    recovered("best_a.txt", "true_a.txt", 0.999)
    recovered("best_b.txt", "true_b.txt", 0.999)


def two_blocks(log):
    (q,) = final_qs(log)
    in_band("final Q", q, 95.0, 106.0)
    rotated = [line for line in log.splitlines() if " Flags " in line
               and "X" in line.split(" Flags ", 1)[1]]
    check(len(rotated) >= 10, f"the rotation step should rotate in many iterations: {len(rotated)}")
    recovered("factor_a.txt", "true_a.txt", 0.97)
    recovered("factor_b.txt", "true_b.txt", 0.97)
    # The Hessian file holds J'WJ; the Jacobian file the entries sqrt(w) x derivative.
    n = 56
    jtj = [[0.0] * n for _ in range(n)]
    rows = {}
    with open("jacobian.txt") as handle:
        for line in handle:
            if line.strip():
                i, j, v = line.split()
                rows.setdefault(int(i), []).append((int(j), float(v)))
    items = sum(len(r) for r in rows.values())
    check(re.search(rf"# of items in jaco file =\s+{items}$", log, re.M) is not None,
          f"the log should count the {items} lines of jacobian.txt")
    for entries in rows.values():
        for j1, v1 in entries:
            for j2, v2 in entries:
                jtj[j1 - 1][j2 - 1] += v1 * v2
    hessian = [row for row in read_rows("hessian.txt")]
    check(len(hessian) == n and all(len(r) == n for r in hessian), "hessian.txt should be 56 x 56")
    for a in range(n):
        for b in range(n):
            scale = math.sqrt(abs(jtj[a][a] * jtj[b][b])) + 1e-12
            check(abs(hessian[a][b] - jtj[a][b]) <= 1e-5 * scale,
                  f"Hessian ({a + 1}, {b + 1}) = {hessian[a][b]}, J'J gives {jtj[a][b]}")


EXPECTED = {
    "bilinear": bilinear,
    "trilinear": trilinear,
    "decay": decay,
    "pulling": pulling,
    "random_starts": random_starts,
    "two_blocks": two_blocks,
    "apportionment": apportionment,
}


# ---------------------------------------------------------------------------------------------
# Running the example as its README says


def snapshot(folder):
    files = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as handle:
                files[name] = handle.read()
    return files


def check_data_reproducible(work):
    before = snapshot(work)
    subprocess.run([sys.executable, "make_data.py"], cwd=work, check=True, timeout=60)
    after = snapshot(work)
    for name, content in after.items():
        check(name in before, f"make_data.py writes {name}, which the example does not ship")
        check(content == before[name], f"make_data.py writes a {name} that differs from the "
                                       "shipped one: rerun it and commit the result")


def readme_commands(readme):
    match = re.search(r"^```sh\n(.*?)^```", readme, re.M | re.S)
    check(match is not None, "README.md has no ```sh block with the commands to run")
    commands = []
    for line in match.group(1).replace("\\\n", " ").splitlines():
        text = line.split("#", 1)[0].strip()
        if text and not text.startswith("cd "):
            commands.append(text)
    check(commands, "the ```sh block of README.md holds no command")
    return commands


def run_commands(commands, work, tulm, plot):
    apportion = os.path.join(os.path.dirname(plot), "tulm-apportion")
    env = dict(os.environ, TULM_BIN=tulm)
    for command in commands:
        real = (command.replace("../../build/tulm", tulm).replace("../../tools/tulm-plot", plot)
                .replace("../../tools/tulm-apportion", apportion))
        if real.startswith("python3 "):
            real = shlex.quote(sys.executable) + real[len("python3"):]
        result = subprocess.run(real, shell=True, cwd=work, timeout=120, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(result.returncode == 0,
              f"README command {command!r} ended with status {result.returncode}:\n"
              + result.stdout[-3000:])


def check_pictures(readme, work):
    pictures = re.findall(r"!\[[^\]]*\]\(([^)]+\.svg)\)", readme)
    check(pictures, "README.md shows no SVG picture")
    for picture in pictures:
        path = os.path.join(work, picture)
        check(os.path.isfile(path), f"README.md shows {picture}, which the commands did not draw")
        root = ET.parse(path).getroot()
        check(root.tag == "{http://www.w3.org/2000/svg}svg", f"{picture} is not an SVG document")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tulm", required=True)
    parser.add_argument("--plot", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    name = os.path.basename(os.path.normpath(args.example))
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    # A fresh copy, as a new clone has it: no pictures, no log of an earlier run there.
    shutil.copytree(args.example, work)
    for drawn in ("plots", "results", "sweep"):
        shutil.rmtree(os.path.join(work, drawn), ignore_errors=True)
    if os.path.exists(os.path.join(work, "TULM.LOG")):
        os.remove(os.path.join(work, "TULM.LOG"))
    try:
        check(name in EXPECTED, f"no expected results are written down for example {name}")
        check_data_reproducible(work)
        with open(os.path.join(work, "README.md")) as handle:
            readme = handle.read()
        run_commands(readme_commands(readme), work, os.path.abspath(args.tulm),
                     os.path.abspath(args.plot))
        check_pictures(readme, work)
        log = ""
        if os.path.exists(os.path.join(work, "TULM.LOG")):
            with open(os.path.join(work, "TULM.LOG"), encoding="latin-1") as handle:
                log = handle.read()
        os.chdir(work)
        EXPECTED[name](log)
    except (Failure, OSError, ValueError, ET.ParseError, subprocess.SubprocessError) as err:
        print(f"example {name}: {err}")
        return 1
    print(f"example {name}: ran as its README says, results as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
