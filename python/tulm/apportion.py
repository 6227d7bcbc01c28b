"""Source apportionment: `fit`, `sweep` and `load_fit`.

`fit` reads the field's CSV tables, writes one TULM job per random start into a folder of its
own, runs the starts side by side, takes the start with the lowest value of what the fit
minimised (Q robust in robust mode) as the base run, and writes the results folder: the base
run's script and data, labelled tables, summary.json, the base run's log and pictures. The
folder holds only relative paths, so it works where it is copied to; `load_fit` reads it back.
"""

from __future__ import annotations

import csv
import dataclasses
import itertools
import json
import math
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time
import typing

import numpy as np

from . import __version__, engine, script
from .data import Dataset, read_dataset
from .errors import DataError, TulmError

if typing.TYPE_CHECKING:  # pandas is imported where DataFrames are asked for
    import pandas as pd

AMBIGUITY_Q_BAND = 0.01  # starts within 1 % of the base run's Q are compared with it
AMBIGUITY_R = 0.9  # a matched profile below this correlation is a warning
RESULT_MARK = "summary.json"
DATA_FOLDER = "data"


@dataclasses.dataclass
class StartResult:
    index: int  # 1-based
    seed: int
    folder: pathlib.Path
    ok: bool
    q_true: float | None = None
    q_robust: float | None = None
    iterations: int | None = None
    converged: bool | None = None
    g: np.ndarray | None = None  # n x p, as the run left it
    f: np.ndarray | None = None  # p x m
    problem: str | None = None

    def minimised(self, robust):
        return self.q_robust if robust else self.q_true


@dataclasses.dataclass
class FitResult:
    """A finished fit: the tables as DataFrames, the summary as a dict."""

    folder: pathlib.Path
    dataset: Dataset  # the data as fitted (the species not marked bad)
    g: np.ndarray  # n x p contributions, mean 1 per factor
    f: np.ndarray  # p x m profiles, concentration units
    summary: dict
    profiles: pd.DataFrame
    profiles_percent: pd.DataFrame
    contributions: pd.DataFrame
    residuals: pd.DataFrame

    @property
    def factors(self):
        return self.summary["factors"]

    @property
    def q_true(self):
        return self.summary["q_true"]

    @property
    def q_robust(self):
        return self.summary["q_robust"]

    @property
    def robust(self):
        return self.summary["settings"]["robust"]

    @property
    def settings(self):
        return self.summary["settings"]

    @property
    def job_script(self):
        """The base run's script, runnable by `tulm job` in the folder."""
        return self.folder / "job.ini"

    @property
    def job_files(self):
        """The base run's script and the data files it reads."""
        names = ["job.ini", "data.txt", "sigma.txt"]
        if (self.folder / "errmod.txt").exists():
            names.append("errmod.txt")
        return [self.folder / name for name in names]

    def screen_summary(self):
        return screen_summary(self.summary, self.folder)


def factor_names(p):
    return [f"Factor {k}" for k in range(1, p + 1)]


# ---------------------------------------------------------------------------------------------
# The input: file names or DataFrames


def _frame_to_csv(frame, path):
    frame = frame.copy()
    frame.index = frame.index.astype(str)
    frame.index.name = frame.index.name or "date"
    frame.to_csv(path, na_rep="")


def _read_input(conc, unc, scratch, **options):
    """Reads the data; DataFrames are written as CSV into scratch first, and a problem in one
    is named by the DataFrame (line 1 is its column names, line k + 1 its k-th row)."""
    frames = {}
    # A DataFrame can only have been given when pandas is imported already.
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(conc, pd.DataFrame):
        path = pathlib.Path(scratch) / "conc.csv"
        _frame_to_csv(conc, path)
        frames[str(path)] = "the concentrations DataFrame"
        conc = path
    if pd is not None and isinstance(unc, pd.DataFrame):
        path = pathlib.Path(scratch) / "unc.csv"
        _frame_to_csv(unc, path)
        frames[str(path)] = "the uncertainties DataFrame"
        unc = path
    try:
        dataset = read_dataset(conc, unc, **options)
    except DataError as err:
        if err.file not in frames:
            raise
        message = err.message
        for temporary, name in frames.items():
            message = message.replace(temporary, name)
        raise DataError(frames[err.file], err.line, err.column, message) from None
    for key, name in (("conc", "concentrations"), ("unc", "uncertainties")):
        if dataset.sources.get(key) in frames:
            dataset.sources[key] = f"a DataFrame of {name}"
    return dataset


def fitted_part(dataset):
    """The Dataset restricted to the species that take part (not marked bad)."""
    keep = np.array([c != "bad" for c in dataset.category])
    return Dataset(
        [s for s, k in zip(dataset.species, keep) if k], list(dataset.samples),
        dataset.x[:, keep], dataset.u[:, keep], dataset.included[:, keep],
        dataset.missing[:, keep], dataset.below[:, keep],
        [c for c, k in zip(dataset.category, keep) if k], dataset.one_sided,
        dict(dataset.sources))


# ---------------------------------------------------------------------------------------------
# The results folder: built beside its place, put in place when complete


class _ResultsFolder:
    """A results folder written in a scratch folder beside it and moved in place at the end,
    so that a failed fit leaves an earlier result as it was."""

    def __init__(self, out):
        self.out = pathlib.Path(out).absolute()
        here = pathlib.Path.cwd().resolve()
        if self.out.resolve() == here or self.out.resolve() in here.parents:
            raise TulmError(f"{out} is the current folder or holds it: give --out a folder of "
                            "its own")
        if self.out.exists():
            if not self.out.is_dir():
                raise TulmError(f"{self.out} exists and is not a folder")
            if any(self.out.iterdir()) and not _is_results_folder(self.out):
                raise TulmError(f"{self.out} is a folder with other files in it: give --out a "
                                "new folder (or one written by tulm-apportion, which is replaced)")
        self.out.parent.mkdir(parents=True, exist_ok=True)
        self.path = pathlib.Path(tempfile.mkdtemp(prefix=f".{self.out.name}.", dir=self.out.parent))

    def commit(self):
        old = None
        if self.out.exists():
            old = pathlib.Path(tempfile.mkdtemp(prefix=f".{self.out.name}.old.", dir=self.out.parent))
            os.rename(self.out, old / "previous")
        os.rename(self.path, self.out)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)

    def discard(self):
        shutil.rmtree(self.path, ignore_errors=True)


def _is_results_folder(path):
    return (path / RESULT_MARK).exists() or (path / "sweep.csv").exists()


# ---------------------------------------------------------------------------------------------
# Running the starts


def _link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


def _prepare_starts(folder, fitted, factors, starts, seed, robust, title):
    """One folder per start under folder/starts/, each a complete job."""
    base = folder / "starts"
    base.mkdir()
    shared = base / ".data"
    shared.mkdir()
    script.write_job(shared, fitted, script.JobSettings(factors, seed, robust), title)
    data_files = [p.name for p in shared.iterdir() if p.name != "job.ini"]
    width = max(2, len(str(starts)))
    folders = []
    for k in range(starts):
        start = base / f"{k + 1:0{width}d}"
        start.mkdir()
        for name in data_files:
            _link_or_copy(shared / name, start / name)
        settings = script.JobSettings(factors, seed + k, robust)
        (start / "job.ini").write_text(script.job_script(fitted, settings, title))
        folders.append(start)
    shutil.rmtree(shared)
    return folders


def _read_start(index, seed, outcome, n, m, p):
    start = StartResult(index, seed, outcome.folder, False)
    if not outcome.ok:
        tail = [line for line in outcome.screen().splitlines() if line.strip()][-6:]
        start.problem = outcome.describe() + ("\n    " + "\n    ".join(tail) if tail else "")
        return start
    try:
        figures = script.read_fit_figures(outcome.folder / "fit.txt")
        start.g = script.read_numbers(outcome.folder / "factor_g.txt", p)
        start.f = script.read_numbers(outcome.folder / "factor_f.txt", p).T
        if start.g.shape != (n, p) or start.f.shape != (p, m):
            raise ValueError("the factor files have the wrong shape")
        start.q_true = float(figures["q_true"])
        start.q_robust = float(figures["q_robust"])
        start.iterations = int(figures["iterations"])
        start.converged = int(figures["ending"]) == 4
    except (OSError, KeyError, ValueError) as err:
        start.problem = f"{outcome.folder}: the results of the run cannot be read ({err})"
        return start
    start.ok = True
    return start


def normalise(g, f):
    """Contributions scaled to a mean of 1 per factor, the profiles by the inverse."""
    scale = g.mean(axis=0)
    scale = np.where(scale > 0, scale, 1.0)
    return g / scale, f * scale[:, None]


def _species_scaled(f, dataset):
    with np.errstate(invalid="ignore"):
        means = np.nanmean(np.where(dataset.included, dataset.x, np.nan), axis=0)
    means = np.where(means > 0, means, 1.0)
    return f / means


def _correlation(a, b):
    a = a - a.mean()
    b = b - b.mean()
    denominator = math.sqrt(float(a @ a) * float(b @ b))
    return float(a @ b) / denominator if denominator > 0 else 0.0


def match_profiles(base, other):
    """Pairs each base profile with one of the other run's: the pairing with the highest sum
    of correlations. Returns the correlation of each base profile with its match."""
    p = base.shape[0]
    r = np.array([[_correlation(base[i], other[j]) for j in range(p)] for i in range(p)])
    if p <= 7:
        best = max(itertools.permutations(range(p)), key=lambda perm: sum(r[i, perm[i]] for i in range(p)))
        return [float(r[i, best[i]]) for i in range(p)]
    result = [0.0] * p
    free_rows, free_cols = set(range(p)), set(range(p))
    while free_rows:
        i, j = max(((i, j) for i in free_rows for j in free_cols), key=lambda ij: r[ij])
        result[i] = float(r[i, j])
        free_rows.discard(i)
        free_cols.discard(j)
    return result


# ---------------------------------------------------------------------------------------------
# Tables and summary


def write_table(path, index_label, index, columns, values, number="%.10g"):
    """A labelled table as CSV, as pandas writes a DataFrame with `to_csv(path,
    index_label=..., na_rep="", float_format=number)`: the labels quoted where the CSV needs it,
    NaN an empty field, whole numbers (an integer array) as they are. Written without pandas,
    which the command does not import."""
    values = np.asarray(values)
    with open(path, "w", newline="") as stream:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow([index_label, *map(str, columns)])
        if values.dtype.kind in "iub":
            writer.writerows([label, *map(str, row)]
                             for label, row in zip(map(str, index), values.astype(int).tolist()))
            return
        values = values.astype(float)
        missing = np.isnan(values)
        for label, row, gaps in zip(map(str, index), values.tolist(), missing):
            cells = [number % v for v in row]
            if gaps.any():
                for j in np.flatnonzero(gaps):
                    cells[j] = ""
            writer.writerow([label, *cells])


def species_table(dataset, fitted, g, f, sres, factors):
    """Per species: category, S/N, Q/Qexp (its share of Qexp in proportion to its values) and
    the share of its scaled residuals beyond 3."""
    n_values = fitted.values_included()
    q_expected = fitted.q_expected(factors)
    sn_all = dataset.signal_to_noise()
    table = []
    index = {name: j for j, name in enumerate(fitted.species)}
    for j_all, name in enumerate(dataset.species):
        entry = {"name": name, "category": dataset.category[j_all]}
        if name in index:
            j = index[name]
            mask = fitted.included[:, j]
            count = int(mask.sum())
            z = sres[mask, j]
            # A value below detection fitted one-sided costs nothing while the fit lies below
            # its limit (a positive residual).
            free = fitted.one_sided & fitted.below[mask, j] & (z > 0)
            q_j = float((np.where(free, 0.0, z) ** 2).sum())
            expected_j = q_expected * count / n_values if n_values else float("nan")
            entry.update(
                values_included=count,
                signal_to_noise=float(sn_all[j_all]),
                q_true=q_j,
                q_over_qexp=q_j / expected_j if expected_j > 0 else None,
                share_beyond_3=float((np.abs(z) > 3).mean()) if count else 0.0,
            )
        else:
            present = ~dataset.missing[:, j_all]
            x, u = dataset.x[present, j_all], dataset.u[present, j_all]
            d = np.where(x > u, (x - u) / u, 0.0)
            entry.update(values_included=0,
                         signal_to_noise=float(d.mean()) if d.size else 0.0,
                         q_true=None, q_over_qexp=None, share_beyond_3=None)
        table.append(entry)
    return table


def _json_number(value):
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def build_summary(dataset, fitted, starts, base, g, f, sres, factors, robust, settings):
    q_band = []
    base_q = base.minimised(robust)
    base_scaled = _species_scaled(f, fitted)
    for start in starts:
        if not start.ok or start.index == base.index:
            continue
        q = start.minimised(robust)
        if abs(q - base_q) <= AMBIGUITY_Q_BAND * abs(base_q):
            _, f_other = normalise(start.g, start.f)
            r = match_profiles(base_scaled, _species_scaled(f_other, fitted))
            q_band.append({"index": start.index, "q_true": start.q_true,
                           "q_robust": start.q_robust, "min_profile_r": min(r)})
    n, m = fitted.fitted_counts()
    summary = {
        "version": __version__,
        "factors": factors,
        "samples": n,
        "species": m,
        "values_included": fitted.values_included(),
        "q_true": base.q_true,
        "q_robust": base.q_robust,
        "q_expected": fitted.q_expected(factors),
        "best_start": base.index,
        "starts": [
            {"index": s.index, "seed": s.seed, "q_true": s.q_true, "q_robust": s.q_robust,
             "iterations": s.iterations, "converged": s.converged, "ok": s.ok,
             "folder": str(s.folder.relative_to(s.folder.parents[1])),
             **({"problem": s.problem} if s.problem else {})}
            for s in starts
        ],
        "species_table": species_table(dataset, fitted, g, f, sres, factors),
        "ambiguity": {
            "warning": any(entry["min_profile_r"] < AMBIGUITY_R for entry in q_band),
            "q_band": AMBIGUITY_Q_BAND,
            "r_limit": AMBIGUITY_R,
            "starts": q_band,
        },
        "below_detection": int((fitted.below & fitted.included).sum()),
        "missing": int(fitted.missing.sum()),
        "settings": settings,
    }
    return summary


def _sanitise(value):
    """NaN and infinities become null in JSON."""
    if isinstance(value, dict):
        return {k: _sanitise(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_sanitise(v) for v in value]
    if isinstance(value, (float, np.floating)):
        return _json_number(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    return value


def _write_dataset(folder, dataset):
    data = folder / DATA_FOLDER
    data.mkdir()
    for name, values in (("values.csv", dataset.x), ("uncertainties.csv", dataset.u)):
        write_table(data / name, "date", dataset.samples, dataset.species,
                    np.where(dataset.missing, np.nan, values), "%.17g")
    write_table(data / "below_detection.csv", "date", dataset.samples, dataset.species,
                dataset.below.astype(int))


def table_arrays(fitted, g, f, sres):
    """The numbers of the four tables: profiles and their percent of each species' modelled
    total (species x factors), contributions (samples x factors), scaled residuals (samples x
    species, NaN where a value is not included)."""
    totals = f.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        percent = np.where(totals > 0, 100.0 * f / totals, np.nan)
    return f.T, percent.T, g, np.where(fitted.included, sres, np.nan)


def _tables(fitted, g, f, sres, factors):
    import pandas as pd

    names = factor_names(factors)
    profiles, percent, contributions, residuals = table_arrays(fitted, g, f, sres)
    return (pd.DataFrame(profiles, index=fitted.species, columns=names),
            pd.DataFrame(percent, index=fitted.species, columns=names),
            pd.DataFrame(contributions, index=fitted.samples, columns=names),
            pd.DataFrame(residuals, index=fitted.samples, columns=fitted.species))


# ---------------------------------------------------------------------------------------------
# fit


def fit(conc, unc=None, factors=None, starts=20, seed=1, robust=True, jobs=None,
        out="tulm-out", timeout=None, progress=True, mdl=None, ef=None, missing=(), bdl=(),
        weak=(), bad=(), plots=True, label="starts"):
    """Fits `factors` sources to the data from `starts` random starts; returns a FitResult.

    conc and unc are CSV file names or pandas DataFrames (dates as the index, species as the
    columns). Every problem in the data raises a DataError before anything is written.
    """
    _fit(conc, unc, factors, starts, seed, robust, jobs, out, timeout, progress, mdl, ef,
         missing, bdl, weak, bad, plots, label)
    return load_fit(out)


def _fit(conc, unc, factors, starts, seed, robust, jobs, out, timeout, progress, mdl, ef,
         missing, bdl, weak, bad, plots, label):
    """`fit` without reading the folder back: returns the summary."""
    if factors is None or int(factors) < 1:
        raise TulmError("give the number of factors (factors=P, P from 1 up)")
    factors = int(factors)
    starts = int(starts)
    if starts < 1:
        raise TulmError("give at least one start")
    with tempfile.TemporaryDirectory() as scratch:
        dataset = _read_input(conc, unc, scratch, mdl=mdl, ef=ef, missing=missing, bdl=bdl,
                              weak=weak, bad=bad)
    return _fit_into(dataset, factors, starts=starts, seed=seed, robust=robust, jobs=jobs,
                     out=out, timeout=timeout, progress=progress, plots=plots, label=label,
                     options={"missing": list(missing), "bdl": list(bdl) or ["half"],
                              "ef": ef, "weak": list(weak), "bad": list(bad)})


def fit_dataset(dataset, factors, starts=20, seed=1, robust=True, jobs=None, out="tulm-out",
                timeout=None, progress=True, plots=True, label="starts", options=None):
    """`fit` on a Dataset already read."""
    _fit_into(dataset, factors, starts, seed, robust, jobs, out, timeout, progress, plots,
              label, options)
    return load_fit(out)


class _Background:
    """Work done on a thread of its own while the starts run; `result` waits for it and
    raises what it raised."""

    def __init__(self, work):
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(work,), daemon=True)
        self._thread.start()

    def _run(self, work):
        try:
            work()
        except BaseException as err:  # noqa: BLE001 - raised again by result()
            self._error = err

    def result(self):
        self._thread.join()
        if self._error is not None:
            raise self._error

    def join(self):
        self._thread.join()


class _Starts:
    """The starts as they end: their results read at once, the best so far followed and its
    pictures asked for, and the cores the starts no longer need given to the pictures."""

    def __init__(self, folders, seed, fitted, factors, robust, jobs, pictures, picture_root,
                 progress):
        self.folders = {folder: k for k, folder in enumerate(folders)}
        self.results = [None] * len(folders)
        self.seed = seed
        self.shape = fitted.x.shape
        self.factors = factors
        self.robust = robust
        self.jobs = jobs
        self.cores = engine.default_jobs()
        self.pictures = pictures
        self.picture_root = picture_root
        self.progress = progress
        self.best = None

    def key(self, start):
        return (start.minimised(self.robust), start.index)

    def __call__(self, done, total, outcome):
        if self.progress:
            self.progress(done, total, outcome)
        try:
            self.read(done, total, outcome)
        finally:
            self.ended(done, total)

    def read(self, done, total, outcome):
        k = self.folders[outcome.folder]
        n, m = self.shape
        start = _read_start(k + 1, self.seed + k, outcome, n, m, self.factors)
        self.results[k] = start
        if not start.ok or (self.best is not None and self.key(start) >= self.key(self.best)):
            return
        previous, self.best = self.best, start
        if self.pictures is None:
            return
        # The pictures of the best start so far, drawn on the cores the starts leave idle.
        if previous is not None:
            self.pictures.drop(previous.index)
        self.pictures.draw(start.index, start.folder, self.picture_root / str(start.index))

    def ended(self, done, total):
        if self.pictures is not None:
            self.pictures.give(_pictures().idle_cores(self.cores, self.jobs, total, done))


def _pictures():
    from . import pictures

    return pictures


def _fit_into(dataset, factors, starts=20, seed=1, robust=True, jobs=None, out="tulm-out",
              timeout=None, progress=True, plots=True, label="starts", options=None):
    """The fit of a Dataset into the results folder `out`; returns the summary.

    The starts are launched as soon as their folders are written. While they run, the data
    files of the folder are written on a thread (without pandas: the tables are written by
    `write_table`, and pandas is imported only when a caller reads the folder back as
    DataFrames), and the pictures of
    the best start so far are drawn by a server process on the cores the starts leave idle
    (`tulm.pictures`); when the starts have ended, only the tables of the base run and the
    pictures not yet drawn are left.
    """
    fitted = fitted_part(dataset)
    n, m = fitted.x.shape
    if factors > min(n, m):
        raise TulmError(f"{factors} factors for {n} samples and {m} species: at most "
                        f"{min(n, m)}")
    engine.find_tulm()
    results = _ResultsFolder(out)
    server = side_work = None
    try:
        folder = results.path
        title = f"written by tulm-apportion {__version__} from {', '.join(dataset.sources.values())}"
        folders = _prepare_starts(folder, fitted, factors, starts, seed, robust, title)
        picture_root = folder / ".pictures"
        plotting = _pictures() if plots else None
        if plots and plotting.server_possible():
            # Forked before any thread of the starts exists.
            server = plotting.PictureServer(
                fitted, factors, _plot_names(),
                plotting.idle_cores(engine.default_jobs(), jobs or engine.default_jobs(),
                                    starts, 0))
        side_work = _Background(lambda: _write_dataset(folder, dataset))
        tracker = _Starts(folders, seed, fitted, factors, robust, jobs or engine.default_jobs(),
                          server, picture_root, engine.ProgressLine(label) if progress else None)
        engine.run_many(folders, jobs=jobs, timeout=timeout, progress=tracker)
        ended = time.monotonic()
        start_results = tracker.results
        good = [s for s in start_results if s.ok]
        if not good:
            if server is not None:
                server.close()
                server = None
            side_work.result()
            problem = start_results[0].problem
            kept = pathlib.Path(out).with_name(pathlib.Path(out).name + ".failed")
            if kept.exists():
                shutil.rmtree(kept)
            shutil.rmtree(picture_root, ignore_errors=True)
            os.rename(folder, kept)
            raise TulmError(f"every start failed; the first:\n  {problem}\nThe runs are kept "
                            f"in {kept}")
        base = min(good, key=lambda s: (s.minimised(robust), s.index))
        base_pictures = picture_root / str(base.index)
        if server is not None:  # the base run is the last best start asked for
            server.draw(base.index, base.folder, base_pictures)
            server.give(tracker.cores)
        g, f = normalise(base.g, base.f)
        sres = script.read_numbers(base.folder / "scaled_residuals.txt", m)
        sres = np.where(fitted.included, sres, np.nan)
        for name in ("job.ini", "data.txt", "sigma.txt", "errmod.txt", "TULM.LOG",
                     "factor_g.txt", "factor_f.txt", "fit.txt"):
            if (base.folder / name).exists():
                shutil.copyfile(base.folder / name, folder / name)
        settings = {
            "robust": bool(robust), "starts": starts, "seed": seed,
            "jobs": jobs or engine.default_jobs(),
            "convtests": [list(level) for level in script.CONVTESTS],
            "error_models": {"value": script.EM_TWO_SIDED, "below_detection_one_sided":
                             script.EM_ONE_SIDED},
            "outlier_distance": 4.0,
            "normalisation": "contributions scaled to a mean of 1 per factor",
            "profile_correlation": "profiles divided per species by its mean concentration",
            "sources": dict(dataset.sources),
            **(options or {}),
        }
        summary = _sanitise(build_summary(dataset, fitted, start_results, base, g, f, sres,
                                          factors, robust, settings))
        side_work.result()
        profiles, percent, contributions, residuals = table_arrays(fitted, g, f, sres)
        names = factor_names(factors)
        write_table(folder / "profiles.csv", "species", fitted.species, names, profiles)
        write_table(folder / "profiles_percent.csv", "species", fitted.species, names, percent)
        write_table(folder / "contributions.csv", "date", fitted.samples, names, contributions)
        write_table(folder / "residuals.csv", "date", fitted.samples, fitted.species, residuals)
        (folder / RESULT_MARK).write_text(json.dumps(summary, indent=2) + "\n")
        # Only the base run's scaled residuals are kept: n x m numbers per start add up.
        for start in start_results:
            if start.index != base.index:
                (start.folder / "scaled_residuals.txt").unlink(missing_ok=True)
        if plots:
            try:
                if server is not None:
                    server.wait(base.index, base_pictures)
                    server.close()
                    server = None
                else:
                    plotting.draw_now(FitResult(folder, fitted, g, f, summary,
                                                *_tables(fitted, g, f, sres, factors)),
                                      base_pictures, _plot_names())
            except plotting.DrawingError as err:
                raise TulmError(str(err)) from None
            os.rename(base_pictures, folder / "plots")
            shutil.rmtree(picture_root, ignore_errors=True)
            if progress:
                sys.stderr.write(f"pictures: {len(_plot_names())} drawn, "
                                 f"{time.monotonic() - ended:.1f} s\n")
        results.commit()
    except BaseException:
        if server is not None:
            server.close()
        if side_work is not None:
            side_work.join()  # it writes into the folder about to be removed
        results.discard()
        raise
    return summary


def _plot_names():
    return _pictures().FIT_PLOTS


# ---------------------------------------------------------------------------------------------
# load_fit


def _read_matrix(path, index_name):
    import pandas as pd

    frame = pd.read_csv(path, index_col=0, keep_default_na=False, na_values=[""],
                        dtype={index_name: str})
    frame.index = frame.index.astype(str)
    return frame


def load_fit(folder):
    """Reads a finished fit folder back (the folder alone suffices)."""
    folder = pathlib.Path(folder)
    try:
        summary = json.loads((folder / RESULT_MARK).read_text())
    except OSError as err:
        raise TulmError(f"{folder} holds no finished fit ({RESULT_MARK}: {err.strerror})") from err
    data = folder / DATA_FOLDER
    values = _read_matrix(data / "values.csv", "date")
    uncertainties = _read_matrix(data / "uncertainties.csv", "date")
    below = _read_matrix(data / "below_detection.csv", "date").to_numpy() > 0
    category = {entry["name"]: entry["category"] for entry in summary["species_table"]}
    species = list(values.columns)
    x = values.to_numpy(dtype=float)
    u = uncertainties.to_numpy(dtype=float)
    missing = np.isnan(x) | np.isnan(u)
    cats = [category.get(name, "strong") for name in species]
    bad = np.array([c == "bad" for c in cats])
    dataset = Dataset(species, list(values.index), x, u, ~missing & ~bad, missing, below, cats,
                      summary["settings"].get("bdl", []).count("one-sided") > 0,
                      dict(summary["settings"].get("sources", {})))
    fitted = fitted_part(dataset)
    profiles = _read_matrix(folder / "profiles.csv", "species")
    percent = _read_matrix(folder / "profiles_percent.csv", "species")
    contributions = _read_matrix(folder / "contributions.csv", "date")
    residuals = _read_matrix(folder / "residuals.csv", "date")
    g = contributions.to_numpy(dtype=float)
    f = profiles.to_numpy(dtype=float).T
    return FitResult(folder, fitted, g, f, summary, profiles, percent, contributions, residuals)


# ---------------------------------------------------------------------------------------------
# The screen


def _fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def screen_summary(summary, folder):
    robust = summary["settings"]["robust"]
    q_true, q_robust, q_exp = summary["q_true"], summary["q_robust"], summary["q_expected"]
    good = [s for s in summary["starts"] if s["ok"]]
    minimised = [s["q_robust"] if robust else s["q_true"] for s in good]
    best = summary["best_start"]
    base = summary["starts"][best - 1]
    lines = [
        f"Fit of {summary['factors']} factors to {summary['samples']} samples x "
        f"{summary['species']} species ({summary['values_included']} values included), "
        f"{len(summary['starts'])} starts, {'robust' if robust else 'plain'} mode",
        f"  Q true     {q_true:14.2f}   Q true/Qexp   {q_true / q_exp:.3f}" if q_exp > 0 else
        f"  Q true     {q_true:14.2f}",
        f"  Q robust   {q_robust:14.2f}   Q robust/Qexp {q_robust / q_exp:.3f}" if q_exp > 0 else
        f"  Q robust   {q_robust:14.2f}",
        f"  Q expected {q_exp:11d}      (values included - p (n + m))",
        f"  base run   start {best} (seed {base['seed']}), {base['iterations']} iterations"
        + ("" if base["converged"] else ", NOT CONVERGED"),
    ]
    if len(minimised) > 1:
        low, high = min(minimised), max(minimised)
        close = sum(1 for q in minimised if q <= low * (1 + AMBIGUITY_Q_BAND))
        lines.append(f"  starts     Q {'robust' if robust else 'true'} from {low:.2f} to "
                     f"{high:.2f} (spread {100 * (high - low) / low:.2f} %); {close} of "
                     f"{len(minimised)} within 1 % of the base run")
    failed = [s for s in summary["starts"] if not s["ok"]]
    if failed:
        lines.append(f"  {len(failed)} start(s) failed: " + ", ".join(
            str(s["index"]) for s in failed) + " (see summary.json and their screen.txt)")
    unconverged = [s for s in good if not s["converged"]]
    if unconverged:
        lines.append(f"  {len(unconverged)} start(s) ended at the iteration budget without "
                     "converging")
    high_species = [(e["name"], e["q_over_qexp"]) for e in summary["species_table"]
                    if e.get("q_over_qexp") is not None and e["q_over_qexp"] > 2]
    if high_species:
        lines.append("  species with Q/Qexp above 2: " + ", ".join(
            f"{name} ({ratio:.1f})" for name, ratio in high_species))
    ambiguity = summary["ambiguity"]
    if ambiguity["starts"] and not ambiguity["warning"]:
        lowest = min(e["min_profile_r"] for e in ambiguity["starts"])
        lines.append(f"  profiles   the {len(ambiguity['starts'])} other start(s) within 1 % "
                     f"of Q match the base run's profiles to r >= {lowest:.3f}")
    if ambiguity["warning"]:
        worst = min(ambiguity["starts"], key=lambda e: e["min_profile_r"])
        lines.append(
            f"WARNING: rotational ambiguity: {len(ambiguity['starts'])} start(s) within 1 % of "
            f"the base run's Q; the profiles of start {worst['index']} correlate only "
            f"r = {worst['min_profile_r']:.3f} with the base run's (below "
            f"{AMBIGUITY_R}): equally good fits give different profiles")
    lines.append(f"Results in {folder}/: profiles.csv, profiles_percent.csv, contributions.csv, "
                 "residuals.csv, summary.json, plots/, job.ini (tulm job reruns the base run)")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# sweep


@dataclasses.dataclass
class SweepResult:
    folder: pathlib.Path
    table: pd.DataFrame  # one row per factor count
    fits: dict  # factor count -> FitResult

    def screen_summary(self):
        lines = [f"Sweep over {len(self.fits)} factor counts ("
                 f"{'robust' if self.robust else 'true'} Q, the Q each fit minimised):",
                 "  factors        Q   Q expected   Q/Qexp    drop from p-1   spread over starts"]
        for _, row in self.table.iterrows():
            drop = "" if math.isnan(row["q_drop"]) else f"{row['q_drop']:.2f}"
            lines.append(f"  {int(row['factors']):7d} {row['q_robust' if self.robust else 'q_true']:10.2f} "
                         f"{int(row['q_expected']):11d} {row['q_over_qexp']:8.3f} "
                         f"{drop:>16s} {row['q_spread']:20.2f}")
        ambiguous = [p for p, result in self.fits.items() if result.summary["ambiguity"]["warning"]]
        if ambiguous:
            lines.append("WARNING: rotational ambiguity among equally good starts at "
                         + ", ".join(f"p = {p}" for p in ambiguous))
        lines.append(f"Results in {self.folder}/: sweep.csv, plots/sweep.svg, and a fit folder "
                     "per factor count (p<count>/)")
        return "\n".join(lines)

    @property
    def robust(self):
        return next(iter(self.fits.values())).robust


SWEEP_COLUMNS = ["factors", "q_true", "q_robust", "q_expected", "q_over_qexp", "q_drop",
                 "q_spread"]


def sweep(conc, unc=None, factors=range(2, 9), starts=20, seed=1, robust=True, jobs=None,
          out="tulm-out", timeout=None, progress=True, mdl=None, ef=None, missing=(), bdl=(),
          weak=(), bad=(), plots=True):
    """Fits every factor count in `factors`, each into out/p<count>/, and compares them in
    out/sweep.csv: Q/Qexp, the drop of Q from p - 1 and the spread of Q over the starts (Q
    being what the fit minimised: Q robust in robust mode)."""
    counts = sorted(set(int(p) for p in factors))
    if not counts or counts[0] < 1:
        raise TulmError("give factor counts from 1 up, such as 2:8")
    with tempfile.TemporaryDirectory() as scratch:
        dataset = _read_input(conc, unc, scratch, mdl=mdl, ef=ef, missing=missing, bdl=bdl,
                              weak=weak, bad=bad)
    out = pathlib.Path(out)
    if out.exists() and any(out.iterdir()) and not _is_results_folder(out):
        raise TulmError(f"{out} is a folder with other files in it: give --out a new folder")
    out.mkdir(parents=True, exist_ok=True)
    options = {"missing": list(missing), "bdl": list(bdl) or ["half"], "ef": ef,
               "weak": list(weak), "bad": list(bad)}
    if plots and len(counts) > 1 and _pictures().server_possible():
        _pictures().prepare()  # matplotlib imported once for the pictures of every fit
    fits = {}
    rows = []
    previous = None
    for p in counts:
        result = fit_dataset(dataset, p, starts=starts, seed=seed, robust=robust, jobs=jobs,
                             out=out / f"p{p}", timeout=timeout, progress=progress, plots=plots,
                             label=f"p = {p}, starts", options=options)
        fits[p] = result
        s = result.summary
        q = s["q_robust"] if robust else s["q_true"]
        minimised = [(st["q_robust"] if robust else st["q_true"]) for st in s["starts"] if st["ok"]]
        rows.append({
            "factors": p, "q_true": s["q_true"], "q_robust": s["q_robust"],
            "q_expected": s["q_expected"],
            "q_over_qexp": q / s["q_expected"] if s["q_expected"] > 0 else float("nan"),
            "q_drop": (previous - q) if previous is not None and p - 1 in fits else float("nan"),
            "q_spread": max(minimised) - min(minimised),
        })
        previous = q
    import pandas as pd

    table = pd.DataFrame(rows, columns=SWEEP_COLUMNS)
    table.to_csv(out / "sweep.csv", index=False, na_rep="", float_format="%.10g")
    result = SweepResult(out, table, fits)
    if plots:
        from . import plots as plotting

        plotting.sweep_plot(table, robust, out / "plots" / "sweep.svg")
    return result


# How sure a fitted solution is: bootstrap, displacement and both (tulm/uncertainty.py),
# imported when first asked for, so that a fit does not wait for it.
_UNCERTAINTY = ("bootstrap", "bsdisp", "collect", "displace")


def __getattr__(name):
    if name in _UNCERTAINTY:
        from . import uncertainty

        return getattr(uncertainty, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_UNCERTAINTY))
