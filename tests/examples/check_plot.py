#!/usr/bin/env python3
"""Draws the result files of a TULM run with tulm-plot and checks the pictures.

Runs the script of an example (in a scratch copy of its folder), then tulm-plot on the factor
files it wrote, and checks that each picture is an SVG document with one panel per factor,
labelled axes, and the histogram of the scaled residuals; and that a result file tulm-plot
cannot read ends it with a message and status 1.

Usage: check_plot.py --tulm BIN --plot TULM_PLOT --example DIR --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def texts(path):
    """The texts of an SVG picture (tulm-plot keeps its labels as text elements)."""
    root = ET.parse(path).getroot()
    check(root.tag == SVG + "svg", f"{path} is not an SVG document")
    return ["".join(node.itertext()).strip() for node in root.iter(SVG + "text")]


def factor_count(path):
    with open(path) as handle:
        for line in handle:
            if line.strip() and not line.lstrip().startswith("/"):
                return len(line.split())
    raise Failure(f"{path} holds no numbers")


def plot(tool, args, work):
    return subprocess.run([tool] + args, cwd=work, timeout=120, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tulm", required=True)
    parser.add_argument("--plot", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(args.example, work)
    shutil.rmtree(os.path.join(work, "plots"), ignore_errors=True)
    script = next(name for name in os.listdir(work) if name.endswith(".ini"))
    try:
        run = subprocess.run([os.path.abspath(args.tulm), script], cwd=work, timeout=120,
                             stdout=subprocess.DEVNULL)
        check(run.returncode == 0, f"tulm {script} ended with status {run.returncode}")
        factor_files = sorted(n for n in os.listdir(work) if n.startswith("factor_"))
        check(factor_files, "the example wrote no factor_*.txt file")
        plot_args = []
        for name in factor_files:
            plot_args += ["--profiles", name, "channel"]
        plot_args += ["--residuals", "residuals.txt", "-o", "pictures"]
        result = plot(os.path.abspath(args.plot), plot_args, work)
        check(result.returncode == 0, f"tulm-plot failed: {result.stderr}")
        lines = plot(os.path.abspath(args.plot),
                     ["--contributions", factor_files[0], "sample", "-o", "lines"], work)
        check(lines.returncode == 0, f"tulm-plot failed: {lines.stderr}")

        drawn = [("pictures", n, "profile value", "channel") for n in factor_files]
        drawn.append(("lines", factor_files[0], "contribution", "sample"))
        for folder, name, ylabel, xlabel in drawn:
            picture = os.path.join(work, folder, os.path.splitext(name)[0] + ".svg")
            found = texts(picture)
            factors = factor_count(os.path.join(work, name))
            titles = [t for t in found if t.startswith("Factor ")]
            check(titles == [f"Factor {k}" for k in range(1, factors + 1)],
                  f"{picture}: expected one panel per factor ({factors}), titles {titles}")
            check(found.count(ylabel) == factors and found.count(xlabel) == factors,
                  f"{picture}: every panel needs its axis labels; texts: {found}")

        picture = os.path.join(work, "pictures", "residuals.svg")
        found = texts(picture)
        check("scaled residual (residual / standard deviation)" in found
              and "number of data values" in found,
              f"{picture}: the histogram needs its axis labels; texts: {found}")
        values = sum(len(line.split()) for line in open(os.path.join(work, "residuals.txt")))
        check(any(t.startswith(f"{values} values, ") for t in found),
              f"{picture}: the histogram should count all {values} residuals; texts: {found}")

        # Too wide a format writes asterisks; tulm-plot says so instead of drawing nonsense.
        with open(os.path.join(work, "bad.txt"), "w") as handle:
            handle.write("  1.00000  2.00000\n  3.00000 ********\n")
        bad = plot(os.path.abspath(args.plot), ["--profiles", "bad.txt"], work)
        check(bad.returncode == 1 and "bad.txt line 2" in bad.stderr
              and "asterisks" in bad.stderr, f"unreadable file: {bad.returncode} {bad.stderr}")
        check(not os.path.exists(os.path.join(work, "bad.svg")), "bad.txt was drawn")
        twice = plot(os.path.abspath(args.plot), ["--profiles", factor_files[0],
                     "--contributions", factor_files[0], "-o", "twice"], work)
        check(twice.returncode == 1 and "twice" in twice.stderr,
              f"one picture name for two pictures: {twice.returncode} {twice.stderr}")
        missing = plot(os.path.abspath(args.plot), ["--residuals", "none.txt"], work)
        check(missing.returncode == 1 and "none.txt" in missing.stderr,
              f"missing file: {missing.returncode} {missing.stderr}")
    except (Failure, OSError, ET.ParseError, subprocess.SubprocessError) as err:
        print(f"tulm-plot: {err}")
        return 1
    print("tulm-plot: the pictures are SVG documents with one labelled panel per factor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
