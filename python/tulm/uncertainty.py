"""How sure is a fitted solution: bootstrap (BS), displacement (DISP) and DISP inside each
bootstrap run (BS-DISP).

Every estimate is a set of `tulm` runs, each in a folder of its own under DIR/runs/<kind>/.
A run refits from a start solution (task 1) and then, for DISP and BS-DISP, makes one pulled
fit per task: an auxiliary pulling equation pushes one profile element up or down until the
main Q has risen by dQmax, everything else free to follow. The same script does all three:

- BS: the data are a block-bootstrap resample of the samples, no pulled tasks;
- DISP: the data as fitted, the pulled tasks of a share of the elements;
- BS-DISP: a resample and the pulled tasks of a share of the elements of the strong species.

The runs are prepared (`prepare`), run side by side (`run_local`) or written as shell lines
for a batch system (`write_plan`), and gathered into tables, a JSON summary and a plot
(`collect`). The tables use the base run's scale: contributions with a mean of 1 per factor,
profiles in concentration units.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import pathlib
import shlex
import shutil
import sys
from typing import Callable, Sequence

import numpy as np

from . import engine
from .errors import TulmError

# What a pulled fit must reach: its main Q rise within this share of dQmax.
RISE_TOLERANCE = 0.05
# A pulled fit counts as below the base run's Q when its Q is lower by more than
# BELOW_BASE_DQ dQmax + BELOW_BASE_Q Q: in robust mode the Q that the fit reports carries the
# weights of its last reweighting, which leaves it uncertain by about 1e-5 Q.
BELOW_BASE_DQ = 0.01
BELOW_BASE_Q = 2.0e-5
# Pulled fits of one element after the first, each with a strength corrected from the last.
_MAX_CORRECTIONS = 6
# With strength S the pulling equation settles where the main Q has risen by about S / 4.
_FIRST_STRENGTH = 4.0
# The sum of each factor's contributions is held at its start value by an auxiliary equation
# with this relative standard deviation (a profile could otherwise grow while its
# contributions shrink, without any change of the fit).
_NORM_SD = 1.0e-4
# Convergence of the pulled fits: looser in its last level than a plain fit (0.001 for 10
# steps instead of 50); the displaced values stay within a few per cent of those of the
# default tests at less than two thirds of the iterations.
# For a small dQmax the last level's test shrinks with it (0.0005 dQmax when below 0.001), so
# that the rise is still measured to a small share of dQmax. Task 1, the reference of every
# rise, converges more tightly than a plain fit (0.0001 in its last level).
_PULL_CONVTESTS = "0.1, 10, 300, 0, 0, 0,  0.01, 10, 600, 0, 0, 0,  cc, 10, 1000, 0, 0, 0"
_REFIT_CONVTESTS = "0.1, 10, 300, 0, 0, 0,  0.01, 30, 600, 0, 0, 0,  0.0001, 50, 2000, 0, 0, 0"
GUESS_SPREAD = 2.0
DEFAULT_DQMAX_DISP = (4.0, 8.0, 16.0, 32.0)
DEFAULT_DQMAX_BSDISP = (0.5, 1.0, 2.0, 4.0)
DEFAULT_RUNS_BS = 100
DEFAULT_RUNS_BSDISP = 20
DEFAULT_THRESHOLD = 0.6
DEFAULT_FITS_PER_RUN = 50
PERCENTILES = (5, 25, 50, 75, 95)
KINDS = ("bs", "disp", "bsdisp")
_RESULT_COLUMNS = 14


class UncertaintyError(TulmError):
    """A problem the user must hear about; the command ends with exit status 1."""


# ---------------------------------------------------------------------------------------------
# The base solution


@dataclasses.dataclass
class Base:
    """What the estimates need of a finished fit (the base run)."""

    x: np.ndarray  # n x m data values as fitted (0 where left out)
    sd: np.ndarray  # n x m standard deviations (1 where left out)
    em: np.ndarray  # n x m error model codes: -12, -16 one-sided (below detection), -15 left out
    g: np.ndarray  # n x p contributions, mean 1 per factor
    f: np.ndarray  # p x m profiles, concentration units
    species: list
    labels: list
    factors: list  # factor names
    categories: list  # per species: strong, weak or bad
    robust: bool
    q: float  # the base run's Q (robust in robust mode)

    @property
    def n(self):
        return self.x.shape[0]

    @property
    def m(self):
        return self.x.shape[1]

    @property
    def p(self):
        return self.f.shape[0]


def base_from_fit(fit) -> Base:
    """The base solution of a finished fit (`tulm.apportion.load_fit`)."""
    data = fit.dataset
    included = np.asarray(data.included, dtype=bool)
    em = np.full(data.x.shape, -12, dtype=int)
    if data.one_sided:
        em[np.asarray(data.below, dtype=bool)] = -16
    em[~included] = -15
    x = np.where(included, data.x, 0.0)
    sd = np.where(included, data.u, 1.0)
    robust = bool(fit.robust)
    q = fit.q_robust if robust else fit.q_true
    names = [str(c) for c in fit.profiles.columns]
    return Base(x, sd, em, np.asarray(fit.g, dtype=float), np.asarray(fit.f, dtype=float), list(data.species),
                list(data.samples), names, list(data.category), robust, float(q))


# ---------------------------------------------------------------------------------------------
# Resampling


def block_length(x: np.ndarray, included: np.ndarray | None = None) -> int:
    """Block length for the bootstrap from the autocorrelation of the samples in their order.

    Each species' series (missing values replaced by the species median) is scaled to mean 0
    and variance 1; the block is as long as the first lag at which the mean autocorrelation
    over the species falls below 2/sqrt(n), the level of a series without any: 1 for
    independent samples, longer when neighbouring samples resemble each other.
    """
    n, m = x.shape
    if included is None:
        included = np.ones(x.shape, dtype=bool)
    series = []
    for j in range(m):
        col = x[:, j].astype(float).copy()
        ok = included[:, j]
        if ok.sum() < 3:
            continue
        col[~ok] = np.median(col[ok])
        s = col.std()
        if s <= 0:
            continue
        series.append((col - col.mean()) / s)
    if not series or n < 8:
        return 1
    z = np.array(series)
    level = 2.0 / math.sqrt(n)
    for lag in range(1, max(2, n // 4)):
        r = float(np.mean(np.sum(z[:, lag:] * z[:, :-lag], axis=1) / n))
        if r < level:
            return max(1, min(lag, n // 10 or 1))
    return max(1, n // 10)


def resample_rows(n: int, block: int, seed: int, run: int) -> np.ndarray:
    """Row indices of one moving-block bootstrap resample of n samples (its own random
    stream per run, so the same seed gives the same resamples however the runs are spread)."""
    rng = np.random.default_rng([int(seed), int(run)])
    block = max(1, min(int(block), n))
    starts = rng.integers(0, n - block + 1, size=-(-n // block))
    rows = np.concatenate([np.arange(s, s + block) for s in starts])[:n]
    return rows


# ---------------------------------------------------------------------------------------------
# The script


def _num(v: float) -> str:
    return repr(float(v))


def _script(base_n, m, p, robust, ntasks, norm_targets, title):
    """The TULM script of one run: task 1 refits from the start solution; tasks 2 ... pull."""
    tasks_rows = max(ntasks, 1)
    norm_eqs = "\n".join(
        f"equ> NORM[{k + 1}], Data = {_num(t)}, C1 = {_num(_NORM_SD * (t if t > 0 else base_n))}, errmod = -12;\n"
        f"  for> ii = 1:1:{base_n};\n    term> pos; @ GG[ii,{k + 1}]; term!;\n  for!;\nequ!;"
        for k, t in enumerate(norm_targets)
    )
    reads = "\n".join(
        f"openfile 10, '{name}', R, 'old', 20000;\nread 10, ' ', {array}[0,0];\nclosefile 10;"
        for name, array in (("data.txt", "XX"), ("sd.txt", "UU"), ("em.txt", "EM"),
                            ("start_g.txt", "SAVEG"), ("start_f.txt", "SAVEF"))
    )
    return f"""##TULM {title}
%
% Written by tulm-apportion; runnable alone with "tulm job" in this folder.
% The model: data XX (n = {base_n} samples x m = {m} species) = GG (contributions) FF' (profiles,
% stored species x factor), non-negative, each value with its standard deviation (sd.txt) and
% error model code (em.txt: -12 as measured, -16 below detection, -15 left out).
% Task 1 fits from the start solution (start_g.txt, start_f.txt) and writes fit_*.txt.
% Each later task starts again from that fit and pulls one profile element, named by a line
% of pulls.txt (factor, species, direction -1 down / 1 up, dQmax, first guess of the move,
% the value below which the element counts as at its limit 0), with the pulling error
% models -21 (down) / -20 (up). With strength S (.aux1) the pull settles where the main Q has
% risen by about S / 4, so the first try uses S = 4 dQmax; when the rise misses dQmax by more
% than {RISE_TOLERANCE:.0%}, the next task pulls the same element again from where it stopped with a
% corrected strength (up to {_MAX_CORRECTIONS} times). The auxiliary equations NORM keep each factor's
% sum of contributions at its start value: they fix the scale a factor could otherwise move
% between GG and FF without changing the fit.
% Each task writes a line to result.txt (task, pull line, factor, species, direction,
% dQmax, element value, main Q, aux Q, why the task ended, iterations, try, final 1/0, strength) and,
% after the final try of an element, the profiles FF to profiles.txt.
%
section> defines;
defarr maindata, XX[{base_n},{m}];
defarr auxdata, PULL[{p},{m}];
defarr auxdata, NORM[{p}];
defarr freefact, GG[{base_n},{p}];
defarr freefact, FF[{m},{p}];
defarr scriptdata, UU[{base_n},{m}];
defarr scriptdata, EM[{base_n},{m}];
defarr scriptdata, SAVEG[{base_n},{p}];
defarr scriptdata, SAVEF[{m},{p}];
defarr scriptdata, TASKS[{tasks_rows},6];
defarr scriptdata, RES[{_RESULT_COLUMNS}];
defarr scriptdata, QL[4];
variables 'pk' = 1, 'pj' = 1, 'nt' = 0, 'tries' = 0, 'dq' = 0, 'fref' = 0, 'done' = 0;
variables 'strength' = 0, 'sprev' = 0, 'rise' = 0, 'moved' = 0, 'qref' = 0;
variables 'cc' = 0.001, 'same' = 0, 'lsum' = 0, 'lcnt' = 0, 'slo' = 0, 'rlo' = 0, 'shi' = 0, 'rhi' = 0;
advance = 1;
monitor = 100;
robust = {1 if robust else 0};
numtasks = {ntasks + 1};
subroutine> Newfile {{nu, ##n}} {{}};
  openfile nu, ##n, W, 'unknown', 4000;
  closefile nu, delete;
  openfile nu, ##n, W, 'unknown', 4000;
subroutine!;
section!;

section> equations;
{reads}
TASKS[0,0] = 0;
{"" if ntasks == 0 else "openfile 10, 'pulls.txt', R, 'old', 2000;" + chr(10) + "read 10, ' ', TASKS[0,0];" + chr(10) + "closefile 10;"}
for> ii = 1:1:{base_n};
  for> jj = 1:1:{m};
    equ> XX[ii,jj], C1 = UU[ii,jj], errmod = EM[ii,jj];
      for> kk = 1:1:{p};
        term> pos; @ GG[ii,kk]; @ FF[jj,kk]; term!;
      for!;
    equ!;
  for!;
for!;
% The pulling equations, one per profile element, left out (-15) until a task pulls it.
for> kk = 1:1:{p};
  for> jj = 1:1:{m};
    equ> PULL[kk,jj], Data = 0, C1 = 1, errmod = -15;
      term> pos; @ FF[jj,kk]; term!;
    equ!;
  for!;
for!;
{norm_eqs}
callsubr Newfile {{11, 'result.txt'}} {{}};
callsubr Newfile {{12, 'profiles.txt'}} {{}};
section!;

section> preproc;
GG.fkey[0,0] = lolimit;
FF.fkey[0,0] = lolimit;
if> (taskcount == 1);
  % The start solution is already good: the weights trust its fitted values from the start.
  GG[0,0] = SAVEG[0,0];
  FF[0,0] = SAVEF[0,0];
  goodstart = 1;
  convtests {_REFIT_CONVTESTS};
else;
  if> (tries == 0);
    % A new line of pulls.txt. When it pulls the same element the same way as the line
    % before, with a larger dQmax, the fit goes on from where that pull stopped, which is
    % then the lower end of the bracket of strengths for the new dQmax.
    nt = nt + 1;
    same = 0;
    if> (nt > 1);
      if> (TASKS[nt,1] == pk & TASKS[nt,2] == pj);
        if> (TASKS[nt,3] == TASKS[nt - 1,3] & TASKS[nt,4] > dq);
          same = 1;
        if!;
      if!;
    if!;
    if> (same == 0);
      PULL.errmod[pk,pj] = -15;
      GG[0,0] = SAVEG[0,0];
      FF[0,0] = SAVEF[0,0];
      pk = TASKS[nt,1];
      pj = TASKS[nt,2];
      fref = FF[pj,pk];
      PULL.errmod[pk,pj] = -20;
      if> (TASKS[nt,3] < 0);
        PULL.errmod[pk,pj] = -21;
      if!;
      % The first strength: {_FIRST_STRENGTH} dQmax, or the mean (on a log scale) of the ratio that the
      % elements done so far in this run needed.
      strength = {_FIRST_STRENGTH} * TASKS[nt,4];
      if> (lcnt > 0.5);
        strength = TASKS[nt,4] * Minval{{Maxval{{Exp{{lsum / lcnt}}, 1}}, 64}};
      if!;
      PULL.aux1[pk,pj] = strength;
      PULL.aux3[pk,pj] = TASKS[nt,5];
    else;
      slo = strength;
      rlo = Maxval{{rise, 0.001 * dq}};
      strength = strength * Minval{{TASKS[nt,4] / rlo, 4 * TASKS[nt,4] / dq}} ^ 0.75;
      PULL.aux1[pk,pj] = -strength;
      PULL.aux2[pk,pj] = fref;
      PULL.aux3[pk,pj] = Abs{{moved}} + 0.01 * TASKS[nt,5];
    if!;
    dq = TASKS[nt,4];
  else;
    % A corrected try goes on from where the last try stopped (above or below dQmax: the
    % pulled fit can have two solutions near a jump of Q, and this finds both). A negative
    % .aux1 keeps the start value in .aux2, which the script sets to the value before any pull.
    PULL.aux3[pk,pj] = Abs{{moved}} + 0.01 * TASKS[nt,5];
    PULL.aux1[pk,pj] = -strength;
    PULL.aux2[pk,pj] = fref;
  if!;
  goodstart = 1;
  cc = Minval{{0.001, 0.0005 * dq}};
  convtests {_PULL_CONVTESTS};
if!;
section!;

section> postproc;
done = 1;
if> (taskcount == 1);
  SAVEG[0,0] = GG[0,0];
  SAVEF[0,0] = FF[0,0];
  qref = mainqvalue;
  callsubr Newfile {{13, 'fit_g.txt'}} {{}};
  write 13, '({p}G17.9)', GG[0,0];
  closefile 13;
  callsubr Newfile {{13, 'fit_f.txt'}} {{}};
  write 13, '({p}G17.9)', FF[0,0];
  closefile 13;
  callsubr Newfile {{13, 'fit_q.txt'}} {{}};
  QL[0] = {{mainqvalue, trueqvalue, endingnow, itercount}};
  write 13, '(4G17.9)', QL[0];
  closefile 13;
else;
  rise = mainqvalue - qref;
  moved = FF[pj,pk] - fref;
  if> (Abs{{rise - dq}} > {RISE_TOLERANCE} * dq & (FF[pj,pk] > TASKS[nt,6] | rise > dq) & tries < {_MAX_CORRECTIONS});
    done = 0;
  if!;
if!;
RES[1] = taskcount;
RES[2] = nt;
RES[3] = pk;
RES[4] = pj;
RES[5] = TASKS[Maxval{{nt, 1}},3];
RES[6] = dq;
RES[7] = FF[pj,pk];
RES[8] = mainqvalue;
RES[9] = auxqvalue;
RES[10] = endingnow;
RES[11] = itercount;
RES[12] = tries;
RES[13] = done;
RES[14] = strength;
write 11, '({_RESULT_COLUMNS}G17.9)', RES[0];
if> (taskcount > 1);
  if> (done > 0.5);
    write 12, '({p}G17.9)', FF[0,0];
    if> (same == 0 & Abs{{rise - dq}} <= {RISE_TOLERANCE} * dq);
      lsum = lsum + Log{{strength / dq}};
      lcnt = lcnt + 1;
    if!;
    tries = 0;
    slo = 0;
    shi = 0;
  else;
    % The rise grows with the strength, about as a power of it. Until the tries bracket dQmax
    % the strength is scaled by dQmax / rise (at most 4 times up or down); then it is
    % interpolated between the two bracketing tries on logarithmic scales.
    if> (rise < dq);
      slo = strength;
      rlo = Maxval{{rise, 0.001 * dq}};
    else;
      shi = strength;
      rhi = rise;
    if!;
    if> (slo > 0 & shi > 0);
      strength = slo * Exp{{Log{{shi / slo}} * Log{{dq / rlo}} / Log{{rhi / rlo}}}};
    else;
      strength = strength * Minval{{Maxval{{dq / Maxval{{rise, 0.001 * dq}}, 0.25}}, 4}};
    if!;
    tries = tries + 1;
    numtasks = numtasks + 1;
  if!;
if!;
section!;

section> callback;
section!;
"""


# ---------------------------------------------------------------------------------------------
# Preparing the runs


@dataclasses.dataclass
class Plan:
    kind: str
    root: pathlib.Path  # DIR/runs/<kind>
    runs: list  # dicts: folder (relative to root), resample (0 = data as fitted), rows (pull rows)
    pulls: list  # pull rows: factor index, species index, direction, dqmax (0-based indices)
    params: dict

    def folders(self):
        return [self.root / r["folder"] for r in self.runs]


def _write_matrix(path, a, fmt="%.10g"):
    np.savetxt(path, np.asarray(a), fmt=fmt)


def _pull_rows(base: Base, dqmax, species_idx):
    """The pulled fits: for each element and direction the dQmax in rising order, so that a
    run goes on from the pull of the last dQmax to the next."""
    rows = []
    for k in range(base.p):
        for j in species_idx:
            for d in (-1, 1):
                for dq in sorted(float(v) for v in dqmax):
                    rows.append((k, j, d, dq))
    return rows


def _chunks(items, size, unit=1):
    """Consecutive slices of about `size` items, cut only at multiples of `unit`."""
    size = max(unit, int(round(max(1, int(size)) / unit)) * unit)
    return [items[i:i + size] for i in range(0, len(items), size)] or [[]]


def _write_run(folder, base: Base, rows_idx, g_start, f_start, pulls, title):
    folder.mkdir(parents=True, exist_ok=True)
    x, sd, em = base.x[rows_idx], base.sd[rows_idx], base.em[rows_idx]
    _write_matrix(folder / "data.txt", x)
    _write_matrix(folder / "sd.txt", sd)
    _write_matrix(folder / "em.txt", em, fmt="%d")
    _write_matrix(folder / "start_g.txt", g_start)
    _write_matrix(folder / "start_f.txt", f_start.T)
    fmax = np.maximum(f_start.max(axis=1), 1e-30)
    # The first guess of how far an element moves: GUESS_SPREAD sqrt(dQmax) standard errors
    # of the element with the contributions held fixed (the fit moves it further, as the
    # other factors follow).
    w = np.where(em != -15, 1.0 / sd ** 2, 0.0)
    with np.errstate(divide="ignore"):
        se = 1.0 / np.sqrt((g_start ** 2).T @ w)  # p x m
    lines = []
    for k, j, d, dq in pulls:
        guess = min(GUESS_SPREAD * math.sqrt(dq) * se[k, j], fmax[k]) if np.isfinite(se[k, j]) else 0.1 * fmax[k]
        guess = max(guess, 1e-6 * fmax[k])
        tiny = 1e-9 * fmax[k]
        lines.append(f"{k + 1} {j + 1} {d} {dq!r} {guess:.6g} {tiny:.6g}")
    if pulls:
        (folder / "pulls.txt").write_text("\n".join(lines) + "\n")
    np.savetxt(folder / "samples.txt", np.asarray(rows_idx) + 1, fmt="%d")
    script = _script(x.shape[0], base.m, base.p, base.robust, len(pulls), g_start.sum(axis=0), title)
    (folder / "job.ini").write_text(script)


def species_selection(base: Base, which) -> list:
    """Indices of the species to displace: "strong", "all", or a comma list of names."""
    if which is None or which == "all":
        return [j for j, c in enumerate(base.categories) if c != "bad"]
    if which == "strong":
        sel = [j for j, c in enumerate(base.categories) if c == "strong"]
        if not sel:
            raise UncertaintyError("no strong species to displace (--species strong)")
        return sel
    names = [s.strip() for s in str(which).split(",") if s.strip()]
    unknown = [s for s in names if s not in base.species]
    if unknown:
        raise UncertaintyError("unknown species in --species: " + ", ".join(unknown))
    return [base.species.index(s) for s in names]


def prepare(kind, base: Base, out_dir, *, runs=None, block=None, threshold=DEFAULT_THRESHOLD,
            seed=1, dqmax=None, species=None, fits_per_run=DEFAULT_FITS_PER_RUN) -> Plan:
    """Writes every run folder of one estimate under OUT_DIR/runs/KIND and its plan.json."""
    if kind not in KINDS:
        raise ValueError(kind)
    out_dir = pathlib.Path(out_dir).resolve()
    root = out_dir / "runs" / kind
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    params = {"threshold": float(threshold), "seed": int(seed)}
    if kind in ("bs", "bsdisp"):
        runs = int(runs if runs is not None else (DEFAULT_RUNS_BS if kind == "bs" else DEFAULT_RUNS_BSDISP))
        if runs < 1:
            raise UncertaintyError("--runs must be at least 1")
        blk = int(block) if block else block_length(base.x, base.em != -15)
        if blk < 1 or blk > base.n:
            raise UncertaintyError(f"--block must lie between 1 and the number of samples ({base.n})")
        params.update(runs=runs, block_length=blk, block_given=bool(block))
    if kind in ("disp", "bsdisp"):
        levels = sorted({float(v) for v in (dqmax or (DEFAULT_DQMAX_DISP if kind == "disp" else DEFAULT_DQMAX_BSDISP))})
        if any(v <= 0 for v in levels):
            raise UncertaintyError("every dQmax must be positive")
        sp = species_selection(base, species if species is not None else ("all" if kind == "disp" else "strong"))
        params.update(dqmax=levels, species=[base.species[j] for j in sp])
        pulls = _pull_rows(base, levels, sp)
    else:
        pulls = []
    run_list = []
    if kind == "disp":
        all_rows = list(range(len(pulls)))
        for c, chunk in enumerate(_chunks(all_rows, fits_per_run, len(levels))):
            folder = f"part_{c + 1:03d}"
            _write_run(root / folder, base, np.arange(base.n), base.g, base.f, [pulls[i] for i in chunk],
                       f"displacement of the base solution, part {c + 1}")
            run_list.append({"folder": folder, "resample": 0, "rows": chunk})
    else:
        for r in range(1, params["runs"] + 1):
            rows_idx = resample_rows(base.n, params["block_length"], seed, r)
            g0 = base.g[rows_idx]
            if kind == "bs":
                folder = f"run_{r:03d}"
                _write_run(root / folder, base, rows_idx, g0, base.f, [], f"bootstrap run {r}")
                run_list.append({"folder": folder, "resample": r, "rows": []})
            else:
                for c, chunk in enumerate(_chunks(list(range(len(pulls))), fits_per_run, len(levels))):
                    folder = f"run_{r:03d}_part_{c + 1:02d}"
                    _write_run(root / folder, base, rows_idx, g0, base.f, [pulls[i] for i in chunk],
                               f"bootstrap run {r} and its displacement, part {c + 1}")
                    run_list.append({"folder": folder, "resample": r, "rows": chunk})
    plan = Plan(kind, root, run_list, pulls, params)
    doc = {"kind": kind, "params": params, "runs": run_list, "pulls": [list(p) for p in pulls],
           "species": base.species, "factors": base.factors, "base_q": base.q}
    (root / "plan.json").write_text(json.dumps(doc, indent=1) + "\n")
    return plan


def load_plan(root) -> Plan:
    root = pathlib.Path(root)
    doc = json.loads((root / "plan.json").read_text())
    pulls = [(int(k), int(j), int(d), float(q)) for k, j, d, q in doc["pulls"]]
    return Plan(doc["kind"], root, doc["runs"], pulls, doc["params"])


# ---------------------------------------------------------------------------------------------
# Running


_STATUS_FILE = "exit_status.txt"


def plan_lines(plan: Plan) -> list:
    """One complete shell line per run: into its folder, run tulm on one thread, keep the
    screen and the exit status (the line ends with that status)."""
    tulm = str(pathlib.Path(engine.find_tulm()).resolve())
    lines = []
    for folder in plan.folders():
        lines.append(
            f"cd {shlex.quote(str(folder))} && {{ TULM_THREADS=1 {shlex.quote(tulm)} job > screen.txt 2>&1; "
            f"s=$?; echo $s > {_STATUS_FILE}; exit $s; }}"
        )
    return lines


def write_plan(plans: Sequence[Plan], plan_file) -> int:
    lines = [line for plan in plans for line in plan_lines(plan)]
    pathlib.Path(plan_file).write_text("\n".join(lines) + "\n")
    return len(lines)


def _status_of(outcome):
    for name in ("returncode", "status", "exit_status", "code"):
        v = getattr(outcome, name, None)
        if isinstance(v, int):
            return v
    return None


def run_local(plan: Plan, jobs=None, progress=None):
    folders = plan.folders()
    for folder in folders:
        (folder / _STATUS_FILE).unlink(missing_ok=True)
    outcomes = engine.run_many(folders, jobs=jobs, progress=progress, label=f"{plan.kind} runs")
    for folder, outcome in zip(folders, outcomes):
        st = _status_of(outcome)
        (folder / _STATUS_FILE).write_text(f"{st}\n" if st is not None else "stopped at its time limit\n")
    return outcomes


# ---------------------------------------------------------------------------------------------
# Reading the runs back


@dataclasses.dataclass
class RunResult:
    g: np.ndarray  # task-1 fit, n x p
    f: np.ndarray  # task-1 fit, p x m
    q: float  # main Q of the task-1 fit
    q_true: float
    pulled: dict  # pull row -> dict(value, q_rise, tries, iterations, ended, profiles p x m)


def _read_run(folder: pathlib.Path, plan: Plan, n_rows, p, m):
    """The results of one run, or a text saying why there are none."""
    st_file = folder / _STATUS_FILE
    if not folder.is_dir():
        return None, "its folder is missing"
    if not st_file.exists():
        return None, "not run (no exit_status.txt)"
    st = st_file.read_text().strip()
    if st != "0":
        return None, f"failed with exit status {st} (see {folder / 'screen.txt'})"
    try:
        g = np.loadtxt(folder / "fit_g.txt", ndmin=2).reshape(n_rows, p)
        f = np.loadtxt(folder / "fit_f.txt", ndmin=2).reshape(m, p).T
        qline = np.loadtxt(folder / "fit_q.txt", ndmin=1)
        res = np.loadtxt(folder / "result.txt", ndmin=2)
        prof = np.loadtxt(folder / "profiles.txt", ndmin=2) if (folder / "profiles.txt").stat().st_size else np.zeros((0, p))
    except (OSError, ValueError) as exc:
        return None, f"its results cannot be read ({exc})"
    run = next(r for r in plan.runs if (plan.root / r["folder"]) == folder)
    want = len(run["rows"])
    final = res[res[:, 12] > 0.5] if len(res) else res
    final = final[final[:, 0] > 1.5] if len(final) else final
    if len(final) != want or prof.shape[0] != want * m:
        return None, f"incomplete: {len(final)} of {want} pulled fits written"
    q = float(qline[0])
    pulled = {}
    for i, row in enumerate(final):
        local = int(round(row[1])) - 1
        pulled[run["rows"][local]] = {
            "value": float(row[6]),
            "q_rise": float(row[7]) - q,
            "tries": int(round(row[11])) + 1,
            "iterations": int(res[res[:, 1] == row[1]][:, 10].sum()),
            "ended": int(round(row[9])),
            "profiles": prof[i * m:(i + 1) * m].reshape(m, p).T,
        }
    return RunResult(g, f, q, float(qline[1]), pulled), None


def read_runs(plan: Plan, base: Base):
    """Reads every run; returns the results by folder and the list of (folder, why) that
    have none."""
    results, problems = {}, []
    for r in plan.runs:
        folder = plan.root / r["folder"]
        n_rows = base.n
        res, why = _read_run(folder, plan, n_rows, base.p, base.m)
        if res is None:
            problems.append((r["folder"], why))
        else:
            results[r["folder"]] = res
    return results, problems


# ---------------------------------------------------------------------------------------------
# Mapping and comparing factors


def _corr_matrix(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Pearson correlations of the rows of a with the rows of b (0 for a constant row)."""
    a = a - a.mean(axis=1, keepdims=True)
    b = b - b.mean(axis=1, keepdims=True)
    na = np.linalg.norm(a, axis=1)
    nb = np.linalg.norm(b, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        c = (a @ b.T) / np.outer(na, nb)
    return np.nan_to_num(c)


def map_factors(g_run: np.ndarray, g_base_rows: np.ndarray, threshold: float):
    """For each factor of a run, the base factor it maps to (or -1) and the correlation.

    Each run factor goes to the base factor whose contributions correlate best with its own
    over the run's samples, when that correlation exceeds the threshold; when two run factors
    reach for the same base factor, the better correlated one keeps it and the other stays
    unmapped."""
    c = _corr_matrix(g_run.T, g_base_rows.T)
    p = c.shape[0]
    best = c.argmax(axis=1)
    r = c[np.arange(p), best]
    mapping = np.where(r > threshold, best, -1)
    for j in range(c.shape[1]):
        claim = np.where(mapping == j)[0]
        if len(claim) > 1:
            keep = claim[np.argmax(r[claim])]
            for k in claim:
                if k != keep:
                    mapping[k] = -1
    return mapping, r


def _species_scaled(f: np.ndarray, f_base: np.ndarray) -> np.ndarray:
    tot = f_base.sum(axis=0)
    tot = np.where(tot > 0, tot, 1.0)
    return f / tot


def swapped_factors(f_pulled: np.ndarray, f_ref: np.ndarray, own=None) -> list:
    """Factors whose displaced profile matches another reference factor better than its
    own. Profiles are compared as shares of each species' total in the reference (so that a
    trace species counts as much as a major one), by Pearson correlation."""
    c = _corr_matrix(_species_scaled(f_pulled, f_ref), _species_scaled(f_ref, f_ref))
    own = np.arange(f_pulled.shape[0]) if own is None else np.asarray(own)
    return [k for k in range(f_pulled.shape[0]) if own[k] >= 0 and int(c[k].argmax()) != int(own[k])]


def _normalise(g, f):
    s = g.mean(axis=0)
    s = np.where(s > 0, s, 1.0)
    return g / s, f * s[:, None]


def _shares(f):
    tot = f.sum(axis=0)
    tot = np.where(tot > 0, tot, np.nan)
    return 100.0 * f / tot


# ---------------------------------------------------------------------------------------------
# Collecting into tables


@dataclasses.dataclass
class Estimate:
    kind: str
    tables: dict  # file name -> pandas DataFrame
    summary: dict
    missing: list  # (folder, why)
    messages: list  # lines for the screen


def _pct(values, axis=0):
    return np.percentile(np.asarray(values, dtype=float), PERCENTILES, axis=axis)


def _collect_bs(plan, base, results):
    import pandas as pd

    p, m = base.p, base.m
    thr = plan.params["threshold"]
    prof = [[] for _ in range(p)]
    share = [[] for _ in range(p)]
    mapped = np.zeros(p, dtype=int)
    unmapped_runs, qs = [], []
    for r in plan.runs:
        res = results.get(r["folder"])
        if res is None:
            continue
        rows_idx = resample_rows(base.n, plan.params["block_length"], plan.params["seed"], r["resample"])
        g, f = _normalise(res.g, res.f)
        mapping, _ = map_factors(g, base.g[rows_idx], thr)
        qs.append(res.q)
        got = set()
        sh = _shares(f)
        for k in range(p):
            j = mapping[k]
            if j >= 0:
                prof[j].append(f[k])
                share[j].append(sh[k])
                got.add(int(j))
        for j in got:
            mapped[j] += 1
        if len(got) < p:
            unmapped_runs.append(r["resample"])
    nrun = len(qs)
    rows, rows_pct = [], []
    base_share = _shares(base.f)
    for k in range(p):
        pc = _pct(prof[k]) if prof[k] else np.full((5, m), np.nan)
        ps = _pct(share[k]) if share[k] else np.full((5, m), np.nan)
        for j in range(m):
            rows.append([base.species[j], base.factors[k], base.f[k, j], *pc[:, j]])
            rows_pct.append([base.species[j], base.factors[k], base_share[k, j], *ps[:, j]])
    cols = ["species", "factor", "base", "p05", "p25", "p50", "p75", "p95"]
    tables = {"bs.csv": pd.DataFrame(rows, columns=cols), "bs_percent.csv": pd.DataFrame(rows_pct, columns=cols)}
    summary = {
        "runs": nrun,
        "runs_planned": len(plan.runs),
        "runs_missing": len(plan.runs) - nrun,
        "block_length": plan.params["block_length"],
        "block_length_from": "given" if plan.params.get("block_given") else "autocorrelation",
        "threshold": thr,
        "seed": plan.params["seed"],
        "mapped_share": {base.factors[k]: (mapped[k] / nrun if nrun else 0.0) for k in range(p)},
        "unmapped_runs": unmapped_runs,
        "q": qs,
        "base_q": base.q,
    }
    msgs = [f"Bootstrap: {nrun} runs, block length {summary['block_length']} "
            f"({summary['block_length_from']}), mapping threshold {thr:g}"]
    for k in range(p):
        msgs.append(f"  {base.factors[k]:<12s} mapped in {mapped[k]:4d} of {nrun} runs ({100 * summary['mapped_share'][base.factors[k]]:5.1f} %)")
    if qs:
        qv = np.array(qs)
        msgs.append(f"  Q of the runs: median {np.median(qv):.1f}, 5-95 % {np.percentile(qv, 5):.1f} ... {np.percentile(qv, 95):.1f} (base {base.q:.1f})")
    if unmapped_runs:
        msgs.append(f"  {len(unmapped_runs)} runs with a factor left unmapped")
    return tables, summary, msgs


def _disp_tables(base, plan, pulled_by_row, f_ref, q_ref):
    """Low and high values of each element per dQmax from the pulled fits around one reference
    solution (profiles f_ref, Q q_ref); pulled_by_row maps a pull row to its result. Returns
    the values by (factor, species, dQmax) and side, and the statistics of each level."""
    levels = plan.params["dqmax"]
    out = {}
    stats = {dq: {"max_q_rise": -math.inf, "swaps": np.zeros(base.p, dtype=int), "swap_fits": 0,
                  "q_below_base": False, "outside": 0, "outside_names": [], "fits": 0} for dq in levels}
    for i, (k, j, d, dq) in enumerate(plan.pulls):
        res = pulled_by_row.get(i)
        if res is None:
            continue
        st = stats[dq]
        st["fits"] += 1
        rise = res["q_rise"]
        st["max_q_rise"] = max(st["max_q_rise"], rise)
        if rise < -(BELOW_BASE_DQ * dq + BELOW_BASE_Q * abs(q_ref)):
            st["q_below_base"] = True
        at_limit = bool(res["value"] <= 1e-9 * max(f_ref[k].max(), 1e-30) and rise < (1 - RISE_TOLERANCE) * dq)
        if not at_limit and abs(rise - dq) > RISE_TOLERANCE * dq:
            st["outside"] += 1
            st["outside_names"].append(f"{base.factors[k]} {base.species[j]} {'down' if d < 0 else 'up'} "
                                       f"(Q rose by {rise:.3f})")
        sw = swapped_factors(res["profiles"], f_ref)
        for s in sw:
            st["swaps"][s] += 1
        if sw:
            st["swap_fits"] += 1
        key = (k, j, dq)
        e = out.setdefault(key, {})
        side = "low" if d < 0 else "high"
        e[side] = (res["value"], rise, at_limit)
    return out, stats


def _collect_disp(plan, base, results):
    import pandas as pd

    res = next(iter(results.values())) if results else None
    pulled = {}
    for r in plan.runs:
        rr = results.get(r["folder"])
        if rr is not None:
            pulled.update(rr.pulled)
    q_ref = res.q if res else float("nan")
    out, stats = _disp_tables(base, plan, pulled, base.f, q_ref)
    rows = []
    for (k, j, dq), e in sorted(out.items(), key=lambda t: (t[0][1], t[0][0], t[0][2])):
        lo = e.get("low", (np.nan, np.nan, False))
        hi = e.get("high", (np.nan, np.nan, False))
        rows.append([base.species[j], base.factors[k], dq, base.f[k, j], lo[0], hi[0], lo[1], hi[1],
                     int(lo[2]), int(hi[2])])
    cols = ["species", "factor", "dqmax", "base", "low", "high", "q_rise_low", "q_rise_high",
            "at_limit_low", "at_limit_high"]
    table = pd.DataFrame(rows, columns=cols)
    levels = []
    msgs = [f"Displacement: {len(pulled)} pulled fits of {len(plan.pulls)}, base Q {q_ref:.4f} (refit)"
            + (f", {base.q:.4f} in the fit" if math.isfinite(base.q) else "")]
    for dq in plan.params["dqmax"]:
        st = stats[dq]
        sub = table[table.dqmax == dq]
        lim = int(sub.at_limit_low.sum() + sub.at_limit_high.sum())
        levels.append({"dqmax": dq, "max_q_rise": st["max_q_rise"] if st["fits"] else None,
                       "swaps": {base.factors[k]: int(st["swaps"][k]) for k in range(base.p)},
                       "swap_fits": st["swap_fits"], "q_below_base": st["q_below_base"],
                       "fits": st["fits"], "at_limit": lim, "rise_outside_tolerance": st["outside"],
                       "rise_outside": st["outside_names"]})
        msgs.append(f"  dQmax {dq:g}: largest Q rise {st['max_q_rise']:.3f}, {st['swap_fits']} fits with a swap, "
                    f"{lim} at a limit, {st['outside']} outside {RISE_TOLERANCE:.0%} of dQmax")
        if st["outside"]:
            msgs.append(f"  dQmax {dq:g}, rise outside {RISE_TOLERANCE:.0%} after {_MAX_CORRECTIONS + 1} tries: "
                        + "; ".join(st["outside_names"][:4]) + (" ..." if st["outside"] > 4 else ""))
        if st["q_below_base"]:
            msgs.append(f"  dQmax {dq:g}: a displaced solution has a lower Q than the base run: the base run had not converged")
        if dq == min(plan.params["dqmax"]) and st["swap_fits"]:
            msgs.append(f"  swaps at dQmax {dq:g}: the solution is not well defined")
    summary = {"levels": levels, "pulled_fits": len(pulled), "pulled_fits_planned": len(plan.pulls),
               "runs_missing": len(plan.runs) - len(results), "base_q": base.q, "base_q_refit": q_ref,
               "species": plan.params["species"], "rise_tolerance": RISE_TOLERANCE,
               "iterations": int(sum(v["iterations"] for v in pulled.values())),
               "tries": int(sum(v["tries"] for v in pulled.values()))}
    if math.isfinite(base.q) and q_ref < base.q - (0.1 * min(plan.params["dqmax"]) + BELOW_BASE_Q * abs(base.q)):
        msgs.append(f"  the refit from the base solution lowered Q from {base.q:.4f} to {q_ref:.4f}: the base run had not converged")
        summary["base_not_converged"] = True
    return {"disp.csv": table}, summary, msgs


def _collect_bsdisp(plan, base, results):
    import pandas as pd

    thr = plan.params["threshold"]
    levels = plan.params["dqmax"]
    by_resample = {}
    for r in plan.runs:
        by_resample.setdefault(r["resample"], []).append(r)
    vals = {}  # (base k, j, dq, side) -> list of values
    lim = {}
    swaps = {dq: np.zeros(base.p, dtype=int) for dq in levels}
    swap_fits = {dq: 0 for dq in levels}
    max_rise = {dq: -math.inf for dq in levels}
    below = {dq: False for dq in levels}
    outside = {dq: 0 for dq in levels}
    used, unmapped_runs, incomplete = 0, [], 0
    for rs, parts in sorted(by_resample.items()):
        got = [results.get(r["folder"]) for r in parts]
        if any(x is None for x in got):
            incomplete += 1
            continue
        first = got[0]
        rows_idx = resample_rows(base.n, plan.params["block_length"], plan.params["seed"], rs)
        g, f = _normalise(first.g, first.f)
        scale = first.g.mean(axis=0)
        scale = np.where(scale > 0, scale, 1.0)
        mapping, _ = map_factors(g, base.g[rows_idx], thr)
        if len(set(int(v) for v in mapping if v >= 0)) < base.p:
            unmapped_runs.append(rs)
            continue
        used += 1
        pulled = {}
        for x in got:
            pulled.update(x.pulled)
        out, stats = _disp_tables(base, plan, pulled, first.f, first.q)
        for (k, j, dq), sides in out.items():
            for side, (value, _, at_l) in sides.items():
                key = (int(mapping[k]), j, dq, side)
                vals.setdefault(key, []).append(value * scale[k])
                lim.setdefault(key, []).append(at_l)
        for dq, st in stats.items():
            if st["fits"]:
                max_rise[dq] = max(max_rise[dq], st["max_q_rise"])
            below[dq] = below[dq] or st["q_below_base"]
            outside[dq] += st["outside"]
            swap_fits[dq] += st["swap_fits"]
            for k in range(base.p):
                swaps[dq][int(mapping[k])] += st["swaps"][k]
    rows = []
    pn = ["p05", "p25", "p50", "p75", "p95"]
    for j in [base.species.index(s) for s in plan.params["species"]]:
        for k in range(base.p):
            for dq in levels:
                lo = vals.get((k, j, dq, "low"), [])
                hi = vals.get((k, j, dq, "high"), [])
                plo = _pct(lo) if lo else np.full(5, np.nan)
                phi = _pct(hi) if hi else np.full(5, np.nan)
                rows.append([base.species[j], base.factors[k], dq, base.f[k, j],
                             plo[0], phi[4], *plo, *phi,
                             float(np.mean(lim.get((k, j, dq, "low"), [0]) or [0])),
                             float(np.mean(lim.get((k, j, dq, "high"), [0]) or [0])), len(lo)])
    cols = (["species", "factor", "dqmax", "base", "low", "high"] + ["low_" + c for c in pn]
            + ["high_" + c for c in pn] + ["at_limit_low", "at_limit_high", "runs"])
    table = pd.DataFrame(rows, columns=cols)
    lv = [{"dqmax": dq, "max_q_rise": max_rise[dq] if math.isfinite(max_rise[dq]) else None,
           "swaps": {base.factors[k]: int(swaps[dq][k]) for k in range(base.p)},
           "swap_fits": swap_fits[dq], "q_below_base": below[dq], "rise_outside_tolerance": outside[dq]}
          for dq in levels]
    summary = {"levels": lv, "runs": used, "runs_planned": plan.params["runs"], "runs_missing": incomplete,
               "unmapped_runs": unmapped_runs, "block_length": plan.params["block_length"],
               "threshold": thr, "seed": plan.params["seed"], "species": plan.params["species"]}
    msgs = [f"BS-DISP: {used} bootstrap runs used of {plan.params['runs']} "
            f"({len(unmapped_runs)} with a factor unmapped, {incomplete} missing), block length {plan.params['block_length']}"]
    for d in lv:
        msgs.append(f"  dQmax {d['dqmax']:g}: largest Q rise {d['max_q_rise'] if d['max_q_rise'] is not None else float('nan'):.3f}, "
                    f"{d['swap_fits']} fits with a swap")
        if d["q_below_base"]:
            msgs.append(f"  dQmax {d['dqmax']:g}: a displaced solution went below its bootstrap run's Q: that run had not converged")
    return {"bsdisp.csv": table}, summary, msgs


def collect_plan(plan: Plan, base: Base, allow_missing=False) -> Estimate:
    results, problems = read_runs(plan, base)
    if problems and not allow_missing:
        return Estimate(plan.kind, {}, {}, problems, [])
    fn = {"bs": _collect_bs, "disp": _collect_disp, "bsdisp": _collect_bsdisp}[plan.kind]
    tables, summary, msgs = fn(plan, base, results)
    summary["runs_lacking"] = len(problems)
    if problems:
        msgs.append(f"  {len(problems)} of {len(plan.runs)} runs lacking (--allow-missing): "
                    + ", ".join(f for f, _ in problems[:5]) + (" ..." if len(problems) > 5 else ""))
    return Estimate(plan.kind, tables, summary, problems, msgs)


def write_estimate(est: Estimate, base: Base, out_dir):
    out_dir = pathlib.Path(out_dir)
    for name, table in est.tables.items():
        table.to_csv(out_dir / name, index=False, float_format="%.6g")
    (out_dir / f"{est.kind}.json").write_text(json.dumps(_jsonable(est.summary), indent=1) + "\n")
    from . import uncertainty_plots

    (out_dir / "plots").mkdir(exist_ok=True)
    return uncertainty_plots.plot(est, base, out_dir / "plots")


def _jsonable(v):
    if isinstance(v, dict):
        return {str(k): _jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    if isinstance(v, (np.integer,)):
        return int(v)
    if isinstance(v, (np.floating, float)):
        v = float(v)
        return v if math.isfinite(v) else None
    if isinstance(v, np.bool_):
        return bool(v)
    return v


# ---------------------------------------------------------------------------------------------
# The three estimates, as the Python interface and the command call them


def _open_fit(fit):
    """(Base, folder) of a fit folder or of a result that `load_fit` returned."""
    from . import apportion

    if isinstance(fit, (str, os.PathLike)):
        fit = apportion.load_fit(fit)
    return base_from_fit(fit), pathlib.Path(fit.folder)


def estimate(kind, fit=None, *, base: Base | None = None, folder=None, plan=None, jobs=None,
             progress=None, **options):
    """Prepares and runs one estimate (kind "bs", "disp" or "bsdisp") of a finished fit and
    writes its tables, summary and plot into the fit folder. With `plan` = a file name, the
    runs are only prepared and written as shell lines into that file (returns None then; the
    estimate is gathered later by `collect`). A run that fails raises UncertaintyError naming
    it; nothing is written then."""
    if base is None:
        base, folder = _open_fit(fit)
    folder = pathlib.Path(folder)
    p = prepare(kind, base, folder, **options)
    if plan is not None:
        write_plan([p], plan)
        return None
    run_local(p, jobs=jobs, progress=progress)
    est = collect_plan(p, base)
    if est.missing:
        raise UncertaintyError(_missing_text(kind, est.missing))
    write_estimate(est, base, folder)
    return est


def _missing_text(kind, missing):
    lines = [f"{len(missing)} {kind} run(s) failed or are missing; nothing was written:"]
    lines += [f"  {folder}: {why}" for folder, why in missing]
    return "\n".join(lines)


def bootstrap(fit, *, runs=DEFAULT_RUNS_BS, block=None, threshold=DEFAULT_THRESHOLD, seed=1, jobs=None,
              plan=None, progress=None):
    """Block bootstrap of the samples, each run refitted from the base solution; bs.csv,
    bs_percent.csv, bs.json and plots/bs.svg in the fit folder."""
    return estimate("bs", fit, runs=runs, block=block, threshold=threshold, seed=seed, jobs=jobs,
                    plan=plan, progress=progress)


def displace(fit, *, dqmax=DEFAULT_DQMAX_DISP, species="all", jobs=None, plan=None,
             fits_per_run=DEFAULT_FITS_PER_RUN, progress=None):
    """Every profile element pulled down and up until Q has risen by each dQmax; disp.csv,
    disp.json and plots/disp.svg in the fit folder."""
    return estimate("disp", fit, dqmax=dqmax, species=species, jobs=jobs, plan=plan,
                    fits_per_run=fits_per_run, progress=progress)


def bsdisp(fit, *, runs=DEFAULT_RUNS_BSDISP, dqmax=DEFAULT_DQMAX_BSDISP, species="strong", block=None,
           threshold=DEFAULT_THRESHOLD, seed=1, jobs=None, plan=None, fits_per_run=DEFAULT_FITS_PER_RUN,
           progress=None):
    """Displacement inside each bootstrap run; bsdisp.csv, bsdisp.json and plots/bsdisp.svg."""
    return estimate("bsdisp", fit, runs=runs, dqmax=dqmax, species=species, block=block,
                    threshold=threshold, seed=seed, jobs=jobs, plan=plan, fits_per_run=fits_per_run,
                    progress=progress)


def planned(folder) -> list:
    """The estimates whose runs are prepared in a fit folder."""
    root = pathlib.Path(folder) / "runs"
    return [k for k in KINDS if (root / k / "plan.json").exists()]


def collect(fit, allow_missing=False, kinds=None, base: Base | None = None):
    """Gathers what the runs of every prepared estimate wrote. When a run failed or is
    missing, raises UncertaintyError naming each and writes nothing, unless allow_missing;
    then the outputs say how many runs they lack. Returns the estimates."""
    if base is None:
        base, folder = _open_fit(fit)
    else:
        folder = pathlib.Path(fit)
    kinds = kinds or planned(folder)
    if not kinds:
        raise UncertaintyError(f"no prepared runs in {folder / 'runs'}: run bs, disp or bsdisp (with --plan) first")
    ests = [collect_plan(load_plan(folder / "runs" / k), base, allow_missing) for k in kinds]
    missing = [(e.kind, f, why) for e in ests for f, why in e.missing]
    if missing and not allow_missing:
        lines = [f"{len(missing)} run(s) failed or are missing; nothing was written "
                 "(--allow-missing writes the results of the others):"]
        lines += [f"  runs/{k}/{f}: {why}" for k, f, why in missing]
        raise UncertaintyError("\n".join(lines))
    for e in ests:
        write_estimate(e, base, folder)
    return ests
