#!/usr/bin/python3
"""Benchmarks of tulm-apportion, each beside a reference measured in the same run.

  csv       reading a 10000 x 300 table (concentrations with missing values and "<x" marks,
            and its uncertainties), beside pandas.read_csv of the same files
  fit       `tulm-apportion fit` on examples/apportionment (300 x 25, 5 factors, 20 starts),
            beside the same 20 start folders run by tulm alone with as many side by side:
            at 1 job, 2 jobs, the default job count, and 2 jobs on 2 cores
  settings  the convergence tests of the generated script beside TULM's defaults: time,
            iterations and Q of single starts
  pictures  the processor time of the fit's pictures, stage by stage (importing matplotlib
            and the first drawing, then each picture's frame and its drawing of the numbers,
            in processes forked as the picture server forks them), beside the processor time
            of the fit's 20 starts run by tulm alone

    bench/apportion_bench.py [csv|fit|settings|pictures ...] [--jobs J] [--repeat R]
                             [--samples N] [--apportion PATH]

Needs build/tulm (or TULM_BIN). Prints the figures; nothing is timed in the unit tests.
"""

import argparse
import gc
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from tulm import data, engine, script  # noqa: E402

EXAMPLE = ROOT / "examples" / "apportionment"


def best_of(repeat, action):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def write_big_tables(folder, n=10000, m=300, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.lognormal(0.0, 1.0, (n, m))
    u = 0.1 * x + 0.01
    header = "date," + ",".join(f"species{j + 1}" for j in range(m)) + "\n"
    with open(folder / "conc.csv", "w") as conc, open(folder / "unc.csv", "w") as unc:
        conc.write(header)
        unc.write(header)
        for i in range(n):
            cells = [f"{v:.4g}" for v in x[i]]
            ucells = [f"{v:.4g}" for v in u[i]]
            if i % 10 == 0:  # a missing value in every tenth sample
                cells[i % m] = ""
            if i % 17 == 0:  # a below-detection mark in every seventeenth
                cells[(7 * i) % m] = "<0.012"
            date = f"2020-{1 + i // 1000 % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:00"
            conc.write(date + "," + ",".join(cells) + "\n")
            unc.write(date + "," + ",".join(ucells) + "\n")


def bench_csv(args):
    import pandas as pd

    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        write_big_tables(folder)
        conc, unc = folder / "conc.csv", folder / "unc.csv"
        one = best_of(args.repeat, lambda: data.read_table(conc))
        pair = best_of(args.repeat, lambda: data.read_dataset(conc, unc))
        reference = best_of(args.repeat, lambda: pd.read_csv(unc, index_col=0))
    print("csv: 10000 samples x 300 species")
    print(f"  read_table(conc.csv)           {one:7.3f} s   (target: under 1 s)")
    print(f"  read_dataset(conc.csv, unc.csv) {pair:6.3f} s   (both tables, all checks)")
    print(f"  pandas.read_csv(unc.csv)        {reference:6.3f} s   (reference, numbers only)")
    print(f"  ratio read_table / pandas       {one / reference:6.2f}")


def run_side_by_side(folders, jobs, binary, cores=None):
    """The starts by tulm alone: `jobs` processes at a time, nothing else."""
    env = dict(os.environ, TULM_THREADS="1")
    pending = list(folders)
    running = []
    while pending or running:
        while pending and len(running) < jobs:
            folder = pending.pop(0)
            running.append(subprocess.Popen([str(binary), "job"], cwd=folder, env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                            preexec_fn=_on_cores(cores)))
        running[0].wait()
        running = [p for p in running if p.poll() is None]


def _on_cores(cores):
    """A preexec function that keeps a child (and what it starts) on the given cores."""
    if cores is None:
        return None
    return lambda: os.sched_setaffinity(0, cores)


def bench_fit(args):
    if args.samples == 300:
        bench_fit_on(args, EXAMPLE, "examples/apportionment, 300 x 25")
        return
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([sys.executable, str(EXAMPLE / "make_data.py"), scratch, "--samples",
                        str(args.samples)], check=True)
        bench_fit_on(args, pathlib.Path(scratch), f"the example's sources, {args.samples} x 25")


def fit_cases(args):
    """(label, jobs, cores): 1 job, 2 jobs, the default job count (the cores this process may
    run on), any --jobs given, and 2 jobs on 2 cores, as on a machine of two cores."""
    default = engine.default_jobs()
    counts = sorted({1, 2, default, *(args.jobs or [])})
    cases = [(f"--jobs {j:2d}{' (default)' if j == default else ''}", j, None) for j in counts]
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) > 2:
        cases.append(("--jobs  2 on 2 cores", 2, set(mine[:2])))
    return cases


def bench_fit_on(args, folder, title):
    binary = engine.find_tulm()
    command = [sys.executable, str(args.apportion), "fit",
               str(folder / "conc.csv"), str(folder / "unc.csv"), "--factors", "5", "-q"]
    print(f"fit: {title}, 5 factors, 20 starts; {engine.default_jobs()} cores here; the best "
          f"of {args.repeat} rounds, the three runs taking turns")
    for label, jobs, cores in fit_cases(args):
        with tempfile.TemporaryDirectory() as scratch:
            out = pathlib.Path(scratch) / "out"
            times = {"fit": [], "fit --no-plots": [], "alone": []}

            def fit(extra):
                began = time.perf_counter()
                subprocess.run(command + ["--out", str(out), "--jobs", str(jobs)] + extra,
                               check=True, stdout=subprocess.DEVNULL, preexec_fn=_on_cores(cores))
                return time.perf_counter() - began

            fit([])  # the start folders for the runs alone, and a first run of each kind
            folders = sorted(p for p in (out / "starts").iterdir() if p.is_dir())
            for _ in range(args.repeat):
                times["fit"].append(fit([]))
                times["fit --no-plots"].append(fit(["--no-plots"]))
                began = time.perf_counter()
                run_side_by_side(folders, jobs, binary, cores)
                times["alone"].append(time.perf_counter() - began)
        best = {key: min(values) for key, values in times.items()}
        alone = best["alone"]
        print(f"  {label:22s}: starts by tulm alone {alone:6.3f} s, fit {best['fit']:6.3f} s "
              f"({best['fit'] / alone:5.2f} x), fit --no-plots {best['fit --no-plots']:6.3f} s "
              f"({best['fit --no-plots'] / alone:5.2f} x)   (target: 1.25 x)")


CONVTESTS_DEFAULT = ((0.1, 10, 300), (0.01, 30, 600), (0.001, 50, 1000))


def bench_settings(args):
    dataset = data.read_dataset(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv")
    seeds = range(1, 11)
    print("settings: single starts of examples/apportionment, 5 factors, seeds 1-10")
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        for label, convtests in (("chosen", script.CONVTESTS), ("defaults", CONVTESTS_DEFAULT)):
            rows = []
            for seed in seeds:
                folder = pathlib.Path(scratch) / f"{label}{seed}"
                folder.mkdir()
                script.write_job(folder, dataset, script.JobSettings(5, seed, True, convtests))
                elapsed = best_of(args.repeat, lambda: engine.run_tulm(folder))
                figures = script.read_fit_figures(folder / "fit.txt")
                rows.append((elapsed, figures["iterations"], figures["q_robust"]))
            results[label] = rows
    best = min(q for rows in results.values() for _, _, q in rows)
    for label, rows in results.items():
        t = statistics.median(r[0] for r in rows)
        it = statistics.median(r[1] for r in rows)
        worst = max(r[2] for r in rows) - best
        print(f"  {label:8s}: median {t:6.3f} s, {it:5.0f} iterations per start; "
              f"Q robust at most {worst:.4f} above the lowest of all ({best:.4f})")
    ratio = statistics.median(r[0] for r in results["chosen"]) / statistics.median(
        r[0] for r in results["defaults"])
    print(f"  time chosen / defaults: {ratio:.2f}")


def _cpu_in_child(work):
    """The processor time (user and system) a forked child spends on work()."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        began = time.process_time()
        work()
        os.write(write, f"{time.process_time() - began:.6f}".encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as stream:
        text = stream.read()
    os.waitpid(pid, 0)
    return float(text)


def bench_pictures(args):
    from tulm import apportion, pictures

    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch) / "out"
        result = apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=5, jobs=1,
                               out=out, progress=False, plots=False)
        base = out / "starts" / f"{result.summary['best_start']:02d}"
        folders = sorted(p for p in (out / "starts").iterdir() if p.is_dir())
        binary = engine.find_tulm()
        starts = []
        for _ in range(args.repeat):
            before = os.times()
            run_side_by_side(folders, 1, binary)
            after = os.times()
            starts.append(after.children_user + after.children_system
                          - before.children_user - before.children_system)

        def ready():
            from tulm import plots  # noqa: F401

            pictures._warm_up()

        startup = min(_cpu_in_child(ready) for _ in range(args.repeat))
        ready()  # the pictures' processes are forked from a process that has drawn once,
        gc.disable()  # and run without the cycle collector, as the picture server's do
        stages = {}
        for name in pictures.FIT_PLOTS:
            frames, fills = [], []
            for _ in range(args.repeat):
                read, write = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.close(read)
                    began = time.process_time()
                    from tulm import plots

                    frame = plots.frame(name, result.dataset, 5)
                    made = time.process_time() - began
                    source = pictures._StartPictures(result.dataset, 5, base)
                    fill = _cpu_in_child(lambda: plots.fill(name, frame, source, out / "plots"))
                    os.write(write, f"{made:.6f} {fill:.6f}".encode())
                    os._exit(0)
                os.close(write)
                with os.fdopen(read) as stream:
                    made, fill = map(float, stream.read().split())
                os.waitpid(pid, 0)
                frames.append(made)
                fills.append(fill)
            stages[name] = (min(frames), min(fills))
    alone = min(starts)
    total = startup + sum(frame + fill for frame, fill in stages.values())
    print(f"pictures: examples/apportionment, 5 factors; processor time, the least of "
          f"{args.repeat} rounds")
    print(f"  the 20 starts by tulm alone        {alone:6.3f} s")
    print(f"  matplotlib imported, first drawing {startup:6.3f} s   (once, in the picture "
          "server)")
    for name, (frame, fill) in stages.items():
        print(f"  {name:20s} frame {frame:6.3f} s, numbers drawn and written {fill:6.3f} s")
    print(f"  pictures in all                    {total:6.3f} s   ({total / alone:4.2f} x the "
          "starts' processor time)")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", nargs="*", help="csv, fit, settings, pictures (default: all "
                        "four)")
    parser.add_argument("--jobs", type=int, action="append",
                        help="a job count for the fit benchmark besides 1, 2 and the default "
                        "(repeatable)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--apportion", type=pathlib.Path,
                        default=ROOT / "tools" / "tulm-apportion",
                        help="the tulm-apportion that the fit benchmark runs (default: this "
                        "repository's; another version's to compare)")
    parser.add_argument("--samples", type=int, default=300,
                        help="samples of the data set of the fit benchmark (default: the "
                        "shipped example, 300)")
    args = parser.parse_args()
    kinds = {"csv": bench_csv, "fit": bench_fit, "settings": bench_settings,
             "pictures": bench_pictures}
    for which in args.which or list(kinds):
        if which not in kinds:
            parser.error(f"unknown benchmark {which}")
        kinds[which](args)


if __name__ == "__main__":
    main()
