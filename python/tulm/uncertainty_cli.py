"""The subcommands bs, disp, bsdisp and collect of tulm-apportion."""

from __future__ import annotations

import argparse
import os
import pathlib
import sys

from . import uncertainty as U
from .cli import _positive_int
from .errors import TulmError


def _levels(text):
    try:
        values = [float(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma list of numbers: {text!r}")
    if not values or any(v <= 0 for v in values):
        raise argparse.ArgumentTypeError(f"dQmax values must be positive numbers: {text!r}")
    return values


def _threshold(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not -1 <= v < 1:
        raise argparse.ArgumentTypeError(f"a correlation threshold lies between -1 and 1: {text!r}")
    return v


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _common(p, runs_default=None):
    p.add_argument("dir", metavar="DIR", help="a finished fit folder (written by tulm-apportion fit)")
    p.add_argument("--jobs", "-j", type=_positive_int, default=None, metavar="J",
                   help=f"runs side by side on this machine (default: the cores this process may use, {_cores()})")
    p.add_argument("--plan", metavar="FILE", default=None,
                   help="prepare the runs and write one shell line per run into FILE instead of running them "
                        "(for GNU parallel or a batch array job; then: tulm-apportion collect DIR)")


def _bootstrap_options(p, runs_default):
    p.add_argument("--runs", type=_positive_int, default=runs_default, metavar="N",
                   help=f"bootstrap runs (default: {runs_default})")
    p.add_argument("--block", type=_positive_int, default=None, metavar="L",
                   help="block length in samples (default: from the autocorrelation of the data)")
    p.add_argument("--threshold", type=_threshold, default=U.DEFAULT_THRESHOLD, metavar="R",
                   help=f"a run's factor maps to the base factor whose contributions correlate best with it "
                        f"when r exceeds R (default: {U.DEFAULT_THRESHOLD})")
    p.add_argument("--seed", type=int, default=1, metavar="S", help="seed of the resampling (default: 1)")


def _disp_options(p, levels, species):
    p.add_argument("--dqmax", type=_levels, default=list(levels), metavar="LIST",
                   help="allowed rises of Q, comma separated (default: " + ",".join(f"{v:g}" for v in levels) + ")")
    p.add_argument("--species", default=species, metavar="WHICH",
                   help=f"species whose profile elements are displaced: strong, all (not bad) or a comma list "
                        f"of names (default: {species})")
    p.add_argument("--fits-per-run", type=_positive_int, default=U.DEFAULT_FITS_PER_RUN, metavar="K",
                   help=f"pulled fits per tulm run (default: {U.DEFAULT_FITS_PER_RUN})")


def register(sub):
    """Adds the subcommands to an argparse subparsers object; each sets `run`."""
    fmt = argparse.HelpFormatter
    p = sub.add_parser("bs", formatter_class=fmt, help="bootstrap of a finished fit",
                       description="Block bootstrap of the samples: each run refits a resampled data set from "
                                   "the base solution; its factors are mapped to the base run's by the "
                                   "correlation of their contributions. Writes bs.csv (percentiles of every "
                                   "profile element), bs_percent.csv (of each factor's share of each species, "
                                   "in percent), bs.json and plots/bs.svg into DIR.")
    _common(p)
    _bootstrap_options(p, U.DEFAULT_RUNS_BS)
    p.set_defaults(run=_run, kind="bs")

    p = sub.add_parser("disp", formatter_class=fmt, help="displacement of a finished fit",
                       description="Every profile element pushed down and up from the base solution until Q "
                                   "has risen by dQmax, with TULM's pulling equations: one pulled fit finds "
                                   "each limit. Writes disp.csv, disp.json and plots/disp.svg into DIR.")
    _common(p)
    _disp_options(p, U.DEFAULT_DQMAX_DISP, "all")
    p.set_defaults(run=_run, kind="disp")

    p = sub.add_parser("bsdisp", formatter_class=fmt, help="displacement inside each bootstrap run",
                       description="DISP inside each bootstrap run (the bootstrap already varies the data, so "
                                   "the dQmax are smaller). Writes bsdisp.csv (percentiles over the runs of the "
                                   "low and high values), bsdisp.json and plots/bsdisp.svg into DIR.")
    _common(p)
    _bootstrap_options(p, U.DEFAULT_RUNS_BSDISP)
    _disp_options(p, U.DEFAULT_DQMAX_BSDISP, "strong")
    p.set_defaults(run=_run, kind="bsdisp")

    p = sub.add_parser("collect", formatter_class=fmt, help="gather the results of planned runs",
                       description="Gathers what the runs prepared with --plan wrote (every estimate prepared "
                                   "in DIR/runs). A run that failed or is missing is named and nothing is "
                                   "written (exit status 1), unless --allow-missing.")
    p.add_argument("dir", metavar="DIR", help="the fit folder")
    p.add_argument("--allow-missing", action="store_true",
                   help="write the results of the runs there are; the outputs say how many they lack (default: off)")
    p.set_defaults(run=_collect)


def _outputs(kind, folder):
    names = {"bs": ["bs.csv", "bs_percent.csv", "bs.json"], "disp": ["disp.csv", "disp.json"],
             "bsdisp": ["bsdisp.csv", "bsdisp.json"]}[kind] + [f"plots/{kind}.svg"]
    return ", ".join(str(pathlib.Path(folder) / n) for n in names)


def _run(args):
    options = {}
    if args.kind in ("bs", "bsdisp"):
        options.update(runs=args.runs, block=args.block, threshold=args.threshold, seed=args.seed)
    if args.kind in ("disp", "bsdisp"):
        options.update(dqmax=args.dqmax, species=args.species, fits_per_run=args.fits_per_run)
    base, folder = U._open_fit(args.dir)
    if args.plan:
        plan = U.prepare(args.kind, base, folder, **options)
        count = U.write_plan([plan], args.plan)
        print(f"{count} run{'s' if count != 1 else ''} prepared in {plan.root}; "
              f"{'their command lines are' if count != 1 else 'its command line is'} in {args.plan}.")
        print(f"Run them (docs/uncertainty.md shows GNU parallel and Slurm), then: tulm-apportion collect {args.dir}")
        return 0
    est = U.estimate(args.kind, base=base, folder=folder, jobs=args.jobs, **options)
    print("\n".join(est.messages))
    print("Results: " + _outputs(args.kind, folder))
    return 0


def _collect(args):
    ests = U.collect(args.dir, allow_missing=args.allow_missing)
    for e in ests:
        print("\n".join(e.messages))
        print("Results: " + _outputs(e.kind, args.dir))
    return 0


def main(argv=None):
    """A stand-alone entry (the package's own command adds these subcommands to its own)."""
    parser = argparse.ArgumentParser(prog="tulm-apportion")
    register(parser.add_subparsers(dest="command", required=True))
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except TulmError as exc:
        print(f"tulm-apportion: {exc}", file=sys.stderr)
        return 1
