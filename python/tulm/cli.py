"""The command tulm-apportion: source apportionment from the field's CSV tables.

Every subcommand is a thin layer over `tulm.apportion`; problems the user can mend end the
command with a message and exit status 1.
"""

import argparse
import pathlib
import signal
import sys

from .errors import TulmError

DESCRIPTION = """\
Source apportionment with TULM: fits X = G F (G the contributions of p sources to each
sample, F the source profiles, both non-negative) to a table of concentrations and their
uncertainties, by weighted least squares from many random starts run side by side.
Each start is a tulm run in its own folder; the results land in one folder as labelled CSV
tables, summary.json, SVG pictures and the base run's script (job.ini), which tulm runs alone.
"""

EPILOG = """\
examples:
  tulm-apportion fit conc.csv unc.csv --factors 5
  tulm-apportion fit conc.csv --mdl mdl.csv --ef 0.1 --factors 5 --weak Na,Cl --bad V
  tulm-apportion sweep conc.csv unc.csv --factors 2:8 --starts 10
  tulm-apportion bs tulm-out; tulm-apportion disp tulm-out; tulm-apportion bsdisp tulm-out
  tulm-apportion disp tulm-out --plan runs.txt   (then run the lines; tulm-apportion collect tulm-out)
"""


def _names(text):
    return [name.strip() for name in text.split(",") if name.strip()]


def _factor_range(text):
    try:
        if ":" in text:
            low, high = (int(part) for part in text.split(":", 1))
        else:
            low = high = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a factor count or a range LOW:HIGH, not {text!r}")
    if low < 1 or high < low:
        raise argparse.ArgumentTypeError(f"{text!r} is not a range of factor counts from 1 up")
    return list(range(low, high + 1))


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number from 1 up, not {text}")
    return value


def _add_data_options(parser):
    data = parser.add_argument_group("the data")
    data.add_argument("conc", metavar="CONC", help="concentrations: CSV, a header row of species, "
                      "a first column of sample dates")
    data.add_argument("unc", metavar="UNC", nargs="?", help="uncertainties: CSV of the same "
                      "shape, species and dates (or give --mdl)")
    data.add_argument("--mdl", metavar="FILE", help="detection limits instead of UNC: a CSV with "
                      "the header species,mdl,ef (ef optional); u = 5/6 MDL at or below the "
                      "limit, sqrt((EF c)^2 + (MDL/2)^2) above it")
    data.add_argument("--ef", metavar="VALUE", type=float, help="error fraction for the species "
                      "--mdl gives none (default: none; every species then needs one)")
    data.add_argument("--missing", metavar="VALUE", type=float, action="append", default=[],
                      help="a number that marks a missing value, such as -999 (repeatable); "
                      "empty fields, NA and NaN are always missing. Missing values are left "
                      "out of Q")
    data.add_argument("--bdl", metavar="MODE", action="append", default=[],
                      help="below-detection values, comma-separated modes: 'half' (default: "
                      "the value becomes half its limit, its uncertainty stays), 'one-sided' "
                      "(TULM's one-sided error model at the limit: a fit below it costs "
                      "nothing), 'negative' (a negative number is below detection too, its "
                      "magnitude the limit)")
    data.add_argument("--weak", metavar="NAMES", type=_names, action="append", default=[],
                      help="species to down-weight (uncertainty x 3), comma-separated")
    data.add_argument("--bad", metavar="NAMES", type=_names, action="append", default=[],
                      help="species to leave out, comma-separated")


def _add_fit_options(parser, factors_help, factors_type):
    fit = parser.add_argument_group("the fit")
    fit.add_argument("--factors", "-p", metavar="P", required=True, type=factors_type,
                     help=factors_help)
    fit.add_argument("--starts", "-n", metavar="N", type=_positive_int, default=20,
                     help="random starts per factor count (default: %(default)s)")
    fit.add_argument("--seed", metavar="S", type=int, default=1,
                     help="seed of the first start; start k uses S + k - 1 (default: %(default)s)")
    fit.add_argument("--robust", dest="robust", action="store_true", default=True,
                     help="down-weight outliers beyond 4 uncertainties (default)")
    fit.add_argument("--no-robust", dest="robust", action="store_false",
                     help="fit every value with its full weight")
    fit.add_argument("--jobs", "-j", metavar="J", type=_positive_int, default=None,
                     help="starts run side by side (default: the cores this process may "
                     "use); the pictures are drawn on the cores they leave idle")
    fit.add_argument("--out", "-o", metavar="DIR", default="tulm-out",
                     help="the results folder (default: %(default)s)")
    fit.add_argument("--timeout", metavar="SECONDS", type=float, default=None,
                     help="stop a start that runs longer (default: no limit)")
    fit.add_argument("--no-plots", dest="plots", action="store_false",
                     help="leave out the pictures (plots/)")
    fit.add_argument("--quiet", "-q", action="store_true", help="no progress line")


class _Parser(argparse.ArgumentParser):
    """Usage errors end with exit status 1, as every other problem does."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def build_parser():
    parser = _Parser(
        prog="tulm-apportion", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    fit = commands.add_parser(
        "fit", help="fit p factors from many random starts",
        description="Fits P factors from N random starts; the start with the lowest Q (robust "
        "Q in robust mode) is the base run. Writes into DIR: job.ini and its data, "
        "profiles.csv, profiles_percent.csv, contributions.csv, residuals.csv, TULM.LOG, "
        "summary.json and plots/.")
    _add_data_options(fit)
    _add_fit_options(fit, "the number of factors (sources)", _positive_int)
    fit.set_defaults(run=_run_fit)

    sweep = commands.add_parser(
        "sweep", help="fit every factor count of a range and compare Q",
        description="Fits each factor count of LOW:HIGH as fit does, each into DIR/p<count>/, "
        "and writes DIR/sweep.csv and DIR/plots/sweep.svg (Q/Qexp, the drop of Q from p-1, the "
        "spread of Q over the starts).")
    _add_data_options(sweep)
    _add_fit_options(sweep, "the factor counts, LOW:HIGH (such as 2:8)", _factor_range)
    sweep.set_defaults(run=_run_sweep)

    from . import uncertainty_cli

    uncertainty_cli.register(commands)
    return parser


def data_options(args):
    """The keyword arguments of the data reader from the parsed options."""
    modes = []
    for item in args.bdl:
        modes += _names(item)
    return dict(
        mdl=args.mdl,
        ef=args.ef,
        missing=args.missing,
        bdl=modes,
        weak=[name for group in args.weak for name in group],
        bad=[name for group in args.bad for name in group],
    )


def _run_fit(args):
    from . import apportion

    options = data_options(args)
    # The summary is all the screen needs: the folder is not read back.
    summary = apportion._fit(
        args.conc, args.unc, args.factors, args.starts, args.seed, args.robust, args.jobs,
        args.out, args.timeout, not args.quiet, options["mdl"], options["ef"],
        options["missing"], options["bdl"], options["weak"], options["bad"], args.plots, "starts")
    print(apportion.screen_summary(summary, pathlib.Path(args.out)))
    return 0


def _run_sweep(args):
    from . import apportion

    result = apportion.sweep(
        args.conc, args.unc, factors=args.factors, starts=args.starts, seed=args.seed,
        robust=args.robust, jobs=args.jobs, out=args.out, timeout=args.timeout,
        progress=not args.quiet, plots=args.plots, **data_options(args))
    print(result.screen_summary())
    return 0


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    # A termination request ends the command as an interrupt does: the running tulm processes
    # are stopped and a half-written results folder is removed.
    signal.signal(signal.SIGTERM, _terminate)
    try:
        return args.run(args)
    except TulmError as err:
        print(f"tulm-apportion: {err}", file=sys.stderr)
        return err.exit_status
    except KeyboardInterrupt:
        print("\ntulm-apportion: interrupted; the running tulm processes were stopped and no "
              "half-written results folder is left", file=sys.stderr)
        return 130
