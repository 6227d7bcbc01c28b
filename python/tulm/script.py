"""The TULM script of a source-apportionment fit, and its data files.

A fit of p factors to an n x m table is the bilinear model X(i,j) = sum over k of
G(i,k) F(j,k), both non-negative, each value weighted by its own uncertainty. `write_job`
writes into a folder the script `job.ini`, commented for a user who wants to adapt it, and the
files it reads: `data.txt` (the values), `sigma.txt` (their standard deviations) and, when
below-detection values are fitted one-sided, `errmod.txt` (the error model of each value).
`tulm job` in that folder runs the fit alone and writes `factor_g.txt`, `factor_f.txt`,
`scaled_residuals.txt` and `fit.txt`.
"""

import dataclasses
import textwrap

import numpy as np

# Fit settings, chosen for speed on tables of a few hundred samples by a few dozen species
# (see bench/apportion_settings.py): the convergence tests of the three levels stop once Q
# changes by less than these amounts over that many iterations in a row.
CONVTESTS = (
    (1.0, 10, 300),
    (0.1, 20, 600),
    (0.01, 30, 1000),
)

EM_TWO_SIDED = -12  # s = C1: the value's own uncertainty
EM_ONE_SIDED = -16  # as -14, but only while the fit lies above the value (its detection limit)
MISSING_MARK = -1.0e20  # below missdatlim: the value takes no part in the fit
FIELD = "ES24.15E3"
RESULT_FILES = ("factor_g.txt", "factor_f.txt", "scaled_residuals.txt", "fit.txt")


@dataclasses.dataclass
class JobSettings:
    factors: int
    seed: int
    robust: bool = True
    convtests: tuple = CONVTESTS
    monitor: int = -3


SCRIPT_LINE_LIMIT = 150  # tulm reads no longer script line


def _comment(text):
    """Comment lines for the script: ASCII, wrapped well within the script's line limit."""
    text = text.encode("ascii", "replace").decode("ascii")
    return ["% " + line for line in textwrap.wrap(text, width=96, break_long_words=True,
                                                 break_on_hyphens=False)] or ["%"]


def _matrix_text(values, missing):
    """One matrix row per line, NaN (an empty value for TULM's reader) where missing."""
    lines = []
    for row, gone in zip(values, missing):
        lines.append(" ".join("NaN" if g else f"{v:.9g}" for v, g in zip(row, gone)))
    return "\n".join(lines) + "\n"


def _fit_settings(convtests):
    parts = [f"{q:g}, {n}, {budget}, 0, 0, 0" for q, n, budget in convtests]
    return ",  ".join(parts)


def job_script(dataset, settings, title=""):
    """The text of job.ini for a Dataset restricted to the species fitted."""
    n, m = dataset.x.shape
    p = settings.factors
    included = dataset.included
    with np.errstate(invalid="ignore"):
        counts = included.sum(axis=0)
        means = np.where(included, dataset.x, 0.0).sum(axis=0) / np.maximum(counts, 1)
    means = np.where(means > 0, means, 1.0)
    reclen = max(200, 26 * max(m, p) + 20)
    one_sided = dataset.one_sided and bool((dataset.below & included).any())
    robust = 1 if settings.robust else 0
    lines = [
        f"##TULM source apportionment: X({n},{m}) = G({n},{p}) F({m},{p})', {p} factors",
        "%",
        *(_comment(title) if title else ["%"]),
        "% X(i,j), the value of species j in sample i, is modelled as the sum over the factors",
        "% (sources) k of G(i,k) F(j,k): G the contributions of the sources to each sample, F",
        "% the source profiles, both non-negative. Every value is weighted by its own",
        "% uncertainty (sigma.txt); missing values (NaN in data.txt) take no part.",
        "% The start values are random (seed below); change the seed for another start.",
        "% Run it alone with:  tulm job",
        "%",
        "section> defines;",
        f"defarr maindata, DX[{n},{m}];",
        f"defarr freefact, GG[{n},{p}];",
        f"defarr freefact, FF[{m},{p}];",
        f"defarr scriptdata, MEANS[{m}];",
        "advance = 1;",
        f"% Robust mode (1) counts a scaled residual beyond 4 only linearly; 0 fits plainly.",
        f"robust = {robust};",
        f"monitor = {settings.monitor};",
        "% Convergence tests of the three levels: a level ends when Q changed by less than the",
        "% first value in as many iterations in a row as the second, or at the iteration budget",
        "% (the third). These are looser than TULM's defaults, which polish Q far below what",
        "% the data's uncertainties can tell apart.",
        f"convtests {_fit_settings(settings.convtests)};".replace(",  ", ",\n  "),
        "subroutine> Newfile {##n} {};",
        f"  openfile 11, ##n, W, 'unknown', {reclen};",
        "  closefile 11, delete;",
        f"  openfile 11, ##n, W, 'unknown', {reclen};",
        "subroutine!;",
        "section!;",
        "",
        "section> equations;",
        "% The values, one sample per line; a missing value keeps the mark below missdatlim.",
        f"DX[0,0] = {MISSING_MARK:.1e};",
        f"openfile 10, 'data.txt', R, 'old', {reclen};",
        "read 10, ' ', DX[0,0];",
        "closefile 10;",
        "% The standard deviation of every value: C1 of error model -12 (s = C1).",
        "DX.C1[0,0] = 1;",
        f"openfile 10, 'sigma.txt', R, 'old', {reclen};",
        "read 10, ' ', DX.C1[0,0];",
        "closefile 10;",
        f"for> ii = 1:1:{n};",
        f"  for> jj = 1:1:{m};",
        f"    equ> DX[ii,jj], errmod = {EM_TWO_SIDED};",
        f"      for> kk = 1:1:{p};",
        "        term> pos; @ GG[ii,kk]; @ FF[jj,kk]; term!;",
        "      for!;",
        "    equ!;",
        "  for!;",
        "for!;",
    ]
    if one_sided:
        lines += [
            "% Values below detection are fitted one-sided (error model -16): the data value is",
            "% the detection limit, and a fit below it costs nothing.",
            f"openfile 10, 'errmod.txt', R, 'old', {reclen};",
            "read 10, ' ', DX.errmod[0,0];",
            "closefile 10;",
        ]
    lines += [
        "% The mean of each species over its values, for the scale of the start values.",
    ]
    lines += [f"MEANS[{j + 1}] = {v:.6g};" for j, v in enumerate(means)]
    lines += [
        "section!;",
        "",
        "section> preproc;",
        f"setrand 1, uniform, {settings.seed};",
        "GG.fkey[0,0] = lolimit;",
        "FF.fkey[0,0] = lolimit;",
        "GG[0,0] = Urandom{0.2, 1.8, 1};",
        f"for> jj = 1:1:{m};",
        f"  for> kk = 1:1:{p};",
        f"    FF[jj,kk] = MEANS[jj] * Urandom{{0.2, 1.8, 1}} / {p};",
        "  for!;",
        "for!;",
        "section!;",
        "",
        "section> postproc;",
        "% G one sample per line, F one species per line, the scaled residuals (residual over",
        "% standard deviation) one sample per line, and the figures of the fit.",
        "callsubr Newfile {'factor_g.txt'} {};",
        f"write 11, '({p}{FIELD})', GG[0,0];",
        "closefile 11;",
        "callsubr Newfile {'factor_f.txt'} {};",
        f"write 11, '({p}{FIELD})', FF[0,0];",
        "closefile 11;",
        "callsubr Newfile {'scaled_residuals.txt'} {};",
        f"write 11, '({m}{FIELD})', DX.sres[0,0];",
        "closefile 11;",
        "callsubr Newfile {'fit.txt'} {};",
        f"##a = 'q_robust ', qvalue, '({FIELD})';",
        "write 11, '(A)', ##a;",
        f"##a = 'q_true ', trueqvalue, '({FIELD})';",
        "write 11, '(A)', ##a;",
        "##a = 'iterations ', itercount, '(I8)';",
        "write 11, '(A)', ##a;",
        "##a = 'ending ', endingnow, '(I3)';",
        "write 11, '(A)', ##a;",
        "##a = 'outliers ', numposoutl + numnegoutl, '(I8)';",
        "write 11, '(A)', ##a;",
        f"##a = 'seed ', {settings.seed}, '(I12)';",
        "write 11, '(A)', ##a;",
        "closefile 11;",
        "section!;",
        "",
        "section> callback;",
        "section!;",
    ]
    too_long = [line for line in lines if len(line) >= SCRIPT_LINE_LIMIT]
    assert not too_long, too_long
    return "\n".join(lines) + "\n"


def write_job(folder, dataset, settings, title=""):
    """Writes job.ini and its data files into folder (which must exist)."""
    missing = ~dataset.included
    (folder / "data.txt").write_text(_matrix_text(dataset.x, missing))
    (folder / "sigma.txt").write_text(_matrix_text(dataset.u, missing))
    if dataset.one_sided and (dataset.below & dataset.included).any():
        codes = np.where(dataset.below, EM_ONE_SIDED, EM_TWO_SIDED)
        text = "\n".join(" ".join(str(c) for c in row) for row in codes) + "\n"
        (folder / "errmod.txt").write_text(text)
    (folder / "job.ini").write_text(job_script(dataset, settings, title))


def read_numbers(path, columns):
    """A result file of the job: numbers, `columns` per row."""
    values = np.array(path.read_text().split(), dtype=float)
    return values.reshape(-1, columns)


def read_fit_figures(path):
    """fit.txt: one 'name value' per line."""
    figures = {}
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) == 2:
            name, value = parts
            figures[name] = float(value) if any(c in value for c in ".Ee") else int(value)
    return figures
