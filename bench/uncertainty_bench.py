#!/usr/bin/python3
"""Benchmark of tulm-apportion disp and bs on examples/apportionment (300 x 25, 5 factors).

Fits the example once, then in the same run:
  plain   one plain fit from the base solution (the first task of every run: a tulm run with
          no pulled task), run REPEAT times, the median taken: the reference
  disp    the displacement of the example: 5 factors x 25 species x 4 dQmax x 2 directions
          = 1000 pulled fits, on 2 and on 4 cores (--jobs)
  bs      the bootstrap with 100 runs, on 2 and on 4 cores

and prints, per estimate and core count, the wall time, the processor time of the tulm runs,
the processor time per pulled fit (or per bootstrap run) and its ratio to the plain fit.

    bench/uncertainty_bench.py [--cores 2,4] [--repeat 5] [--keep DIR]

Needs build/tulm (or TULM_BIN). Nothing is timed in the unit tests.
"""

import argparse
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from tulm import apportion, engine, uncertainty as U  # noqa: E402

EXAMPLE = ROOT / "examples" / "apportionment"


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(action):
    wall, cpu = time.perf_counter(), children_cpu()
    result = action()
    return result, time.perf_counter() - wall, children_cpu() - cpu


def plain_fit(base, folder, repeat):
    """Wall and processor seconds of one tulm run that only refits from the base solution."""
    run = folder / "runs" / "plain"
    U._write_run(run, base, list(range(base.n)), base.g, base.f, [], "one plain fit from the base solution")
    tulm = str(engine.find_tulm())
    walls, cpus = [], []
    for _ in range(repeat):
        _, wall, cpu = timed(lambda: subprocess.run([tulm, "job"], cwd=run, capture_output=True, check=True))
        walls.append(wall)
        cpus.append(cpu)
    iterations = int(float(open(run / "fit_q.txt").read().split()[3]))
    shutil.rmtree(run)
    return statistics.median(walls), statistics.median(cpus), iterations


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cores", default="2,4", help="core counts (default: 2,4)")
    parser.add_argument("--repeat", type=int, default=5, help="runs of the plain fit (default: 5)")
    parser.add_argument("--keep", default=None, help="keep the fit folder here (default: a scratch folder)")
    args = parser.parse_args()
    cores = [int(c) for c in args.cores.split(",")]
    scratch = pathlib.Path(args.keep) if args.keep else pathlib.Path(tempfile.mkdtemp(prefix="tu-bench"))
    folder = scratch / "fit"
    if folder.exists():
        shutil.rmtree(folder)
    apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=5, out=folder, progress=False, plots=False)
    base, _ = U._open_fit(folder)
    print(f"examples/apportionment: {base.n} x {base.m}, {base.p} factors; base Q {base.q:.4f}")
    rows = []
    wall0, cpu0, iter0 = plain_fit(base, folder, args.repeat)
    print(f"plain fit from the base solution: {wall0:.3f} s wall, {cpu0:.3f} s processor, {iter0} iterations "
          f"(median of {args.repeat})")
    for j in cores:
        est, wall, cpu = timed(lambda: U.estimate("disp", base=base, folder=folder, jobs=j, progress=False))
        fits = est.summary["pulled_fits"]
        outside = sum(lv["rise_outside_tolerance"] for lv in est.summary["levels"])
        rows.append(("disp", j, wall, cpu, fits, "pulled fit",
                     f"{est.summary['tries']} tries, {est.summary['iterations']} iterations, {outside} outside 5 %"))
        est, wall, cpu = timed(lambda: U.estimate("bs", base=base, folder=folder, jobs=j, runs=100, progress=False))
        rows.append(("bs", j, wall, cpu, est.summary["runs"], "run",
                     "mapped " + ", ".join(f"{v:.2f}" for v in est.summary["mapped_share"].values())))
    print()
    print(f"{'estimate':8s} {'cores':>5s} {'wall s':>8s} {'cpu s':>8s} {'items':>6s} {'cpu s/item':>11s} "
          f"{'/ plain fit':>11s}  notes")
    for kind, j, wall, cpu, items, unit, note in rows:
        per = cpu / items
        print(f"{kind:8s} {j:5d} {wall:8.1f} {cpu:8.1f} {items:6d} {per:11.4f} {per / cpu0:11.2f}  "
              f"(per {unit}) {note}")
    for kind, j, wall, *_ in rows:
        if kind == "disp" and j == 2:
            verdict = "under" if wall < 60 else "OVER"
            print(f"\nDISP of the example on 2 cores: {wall:.1f} s wall ({verdict} the 60 s target)")
    if not args.keep:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
