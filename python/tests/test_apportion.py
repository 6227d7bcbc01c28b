"""End to end: tulm-apportion fit and sweep on the example data set, the results checked by
computations of their own from the CSV files; the folder, its script and the Python API."""

import csv
import itertools
import json
import math
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

from tulm import apportion, engine
from tulm.errors import TulmError

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "apportionment"
COMMAND = ROOT / "tools" / "tulm-apportion"
FACTORS = 5


def run_command(*args, cwd=None):
    return subprocess.run(["/usr/bin/python3", str(COMMAND), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


def read_plain_csv(path):
    """A table as text cells: header, labels, cells (an independent reading for the checks)."""
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return rows[0], [row[0] for row in rows[1:]], [row[1:] for row in rows[1:]]


def example_values():
    """x and u as the field's convention makes them: "<x" is x/2, empty is missing."""
    header, dates, conc = read_plain_csv(EXAMPLE / "conc.csv")
    _, _, unc = read_plain_csv(EXAMPLE / "unc.csv")
    x = np.full((len(dates), len(header) - 1), np.nan)
    u = np.full_like(x, np.nan)
    for i, (crow, urow) in enumerate(zip(conc, unc)):
        for j, (c, s) in enumerate(zip(crow, urow)):
            if c == "" or s == "":
                continue
            x[i, j] = float(c[1:]) / 2 if c.startswith("<") else float(c)
            u[i, j] = float(s)
    return header[1:], dates, x, u


def q_from_tables(folder, x, u):
    """Q true and Q robust (beyond 4 linear) from the written profiles and contributions."""
    _, species, fcells = read_plain_csv(folder / "profiles.csv")
    _, dates, gcells = read_plain_csv(folder / "contributions.csv")
    f = np.array(fcells, dtype=float).T
    g = np.array(gcells, dtype=float)
    z = (x - g @ f) / u
    z = z[~np.isnan(z)]
    a = np.abs(z)
    return float((z ** 2).sum()), float(np.where(a <= 4, a ** 2, 4 * a).sum()), g, f


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    out = tmp_path_factory.mktemp("fit") / "result"
    done = run_command("fit", EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", "--factors", FACTORS,
                       "--out", out, "--jobs", 4)
    assert done.returncode == 0, done.stderr
    return out, done


def test_fit_q_is_the_q_of_the_written_tables(fitted):
    out, _ = fitted
    summary = json.loads((out / "summary.json").read_text())
    species, dates, x, u = example_values()
    q_true, q_robust, g, f = q_from_tables(out, x, u)
    assert summary["q_true"] == pytest.approx(q_true, rel=1e-6)
    # The robust Q is computed with the weights of the last reweighting, so only nearly.
    assert summary["q_robust"] == pytest.approx(q_robust, rel=1e-4)
    n, m = x.shape
    included = int((~np.isnan(x)).sum())
    assert (summary["samples"], summary["species"]) == (n, m)
    assert summary["values_included"] == included
    assert summary["q_expected"] == included - FACTORS * (n + m)
    assert summary["factors"] == FACTORS
    # contributions normalised to a mean of 1 per factor
    assert g.mean(axis=0) == pytest.approx(np.ones(FACTORS), rel=1e-9)
    best = summary["starts"][summary["best_start"] - 1]
    assert best["q_robust"] == min(s["q_robust"] for s in summary["starts"])
    assert best["q_true"] == summary["q_true"]
    assert len(summary["starts"]) == 20 and all(s["converged"] for s in summary["starts"])
    # the species' shares of Q add up to Q, and their shares of Qexp to Qexp
    table = summary["species_table"]
    assert [e["name"] for e in table] == species
    assert sum(e["q_true"] for e in table) == pytest.approx(summary["q_true"], rel=1e-9)
    qexp_parts = [e["q_true"] / e["q_over_qexp"] for e in table]
    assert sum(qexp_parts) == pytest.approx(summary["q_expected"], rel=1e-9)


def test_fit_recovers_the_planted_profiles(fitted):
    out, _ = fitted
    _, _, fcells = read_plain_csv(out / "profiles.csv")
    _, _, tcells = read_plain_csv(EXAMPLE / "true_profiles.csv")
    f = np.array(fcells, dtype=float).T
    t = np.array(tcells, dtype=float).T
    r = np.corrcoef(np.vstack([f, t]))[:FACTORS, FACTORS:]
    best = max(itertools.permutations(range(FACTORS)),
               key=lambda perm: sum(r[k, perm[k]] for k in range(FACTORS)))
    matched = [r[k, best[k]] for k in range(FACTORS)]
    assert min(matched) > 0.95, matched


def test_the_written_job_alone_gives_the_same_q(fitted, tmp_path):
    out, _ = fitted
    copy = tmp_path / "copied elsewhere"
    shutil.copytree(out, copy)
    for name in ("fit.txt", "factor_g.txt", "TULM.LOG"):
        (copy / name).unlink()
    outcome = engine.run_tulm(copy, "job")
    assert outcome.ok, outcome.screen()
    figures = dict(line.split() for line in (copy / "fit.txt").read_text().splitlines())
    summary = json.loads((out / "summary.json").read_text())
    assert float(figures["q_true"]) == summary["q_true"]
    assert float(figures["q_robust"]) == summary["q_robust"]
    assert (copy / "factor_g.txt").read_bytes() == (out / "factor_g.txt").read_bytes()
    # and the copied folder reads back alone
    result = apportion.load_fit(copy)
    assert result.q_true == summary["q_true"] and result.factors == FACTORS
    assert result.g.shape == (300, FACTORS) and result.f.shape == (FACTORS, 25)
    assert result.job_script == copy / "job.ini"


def test_fit_tables_and_pictures(fitted):
    out, _ = fitted
    profiles = pd.read_csv(out / "profiles.csv", index_col=0)
    percent = pd.read_csv(out / "profiles_percent.csv", index_col=0)
    contributions = pd.read_csv(out / "contributions.csv", index_col=0)
    residuals = pd.read_csv(out / "residuals.csv", index_col=0)
    species, dates, x, u = example_values()
    assert list(profiles.index) == species and list(percent.index) == species
    assert list(profiles.columns) == [f"Factor {k}" for k in range(1, FACTORS + 1)]
    assert list(contributions.index) == dates and list(residuals.index) == dates
    assert percent.sum(axis=1).to_numpy() == pytest.approx(np.full(len(species), 100.0))
    share = 100 * profiles.to_numpy() / profiles.to_numpy().sum(axis=1, keepdims=True)
    assert percent.to_numpy() == pytest.approx(share)
    # scaled residuals: empty where a value is missing, (x - GF)/u elsewhere
    assert (residuals.isna().to_numpy() == np.isnan(x)).all()
    expected = (x - contributions.to_numpy() @ profiles.to_numpy().T) / u
    ok = ~np.isnan(x)
    assert residuals.to_numpy()[ok] == pytest.approx(expected[ok], abs=1e-4)
    for name in ("profiles", "profiles_percent", "contributions", "residuals",
                 "observed_predicted", "gspace"):
        svg = (out / "plots" / f"{name}.svg").read_text()
        assert svg.lstrip().startswith("<?xml") and "</svg>" in svg
    assert "species" in (out / "plots" / "profiles.svg").read_text()
    assert "date" in (out / "plots" / "contributions.svg").read_text()
    for name in ("job.ini", "data.txt", "sigma.txt", "TULM.LOG"):
        assert (out / name).is_file()
    # only relative paths in the script
    assert str(out) not in (out / "job.ini").read_text()


def test_fit_screen(fitted):
    out, done = fitted
    summary = json.loads((out / "summary.json").read_text())
    lines = done.stdout.splitlines()
    assert lines[0] == ("Fit of 5 factors to 300 samples x 25 species (7460 values included), "
                        "20 starts, robust mode")
    assert lines[1] == (f"  Q true     {summary['q_true']:14.2f}   Q true/Qexp   "
                        f"{summary['q_true'] / summary['q_expected']:.3f}")
    assert lines[3] == "  Q expected        5835      (values included - p (n + m))"
    assert lines[-1].startswith(f"Results in {out}/: profiles.csv")
    progress = done.stderr.splitlines()
    assert progress[-2].startswith("starts: 20/20 done, ")
    assert progress[-1].startswith("pictures: 6 drawn, ")


def test_results_do_not_depend_on_the_number_of_jobs(tmp_path):
    kwargs = dict(factors=3, starts=4, seed=7, progress=False, plots=False)
    one = apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", jobs=1,
                        out=tmp_path / "one", **kwargs)
    four = apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", jobs=4,
                         out=tmp_path / "four", **kwargs)
    for name in ("profiles.csv", "contributions.csv", "residuals.csv", "job.ini"):
        assert (tmp_path / "one" / name).read_bytes() == (tmp_path / "four" / name).read_bytes()
    assert one.summary["starts"] == four.summary["starts"]


@pytest.mark.parametrize("number", ["%.10g", "%.17g"])
def test_tables_are_written_as_pandas_writes_them(tmp_path, number):
    # Labels that need quoting, missing values, signs, extremes, whole numbers.
    index = ["2020-01-01", "a,b", 'say "x"', "semi;colon", " space", "line\nbreak"]
    columns = ["PM2.5", "Pb$\\q$", "with,comma", 'quote"d']
    values = np.array([[1.0, np.nan, -0.0, 1e-300], [np.inf, -np.inf, 0.1 + 0.2, 123456789.125],
                       [np.nan, np.nan, np.nan, np.nan], [5e20, -7.25e-12, 2.0, 3.0],
                       [1 / 3, 2 / 3, -1e5, 0.0], [np.pi, -np.e, 1e-7, 42.0]])
    whole = (values > 1).astype(int)
    for label, table, extra in (("numbers", values, {"na_rep": "", "float_format": number}),
                                ("whole", whole, {})):
        ours, theirs = tmp_path / f"{label}.csv", tmp_path / f"{label}_pandas.csv"
        apportion.write_table(ours, "date", index, columns, table, number)
        pd.DataFrame(table, index=index, columns=columns).to_csv(theirs, index_label="date",
                                                                 **extra)
        assert ours.read_bytes() == theirs.read_bytes()


def test_the_fit_command_does_not_import_pandas_or_matplotlib(tmp_path):
    code = ("import sys; sys.path.insert(0, sys.argv[1]); from tulm.cli import main; "
            "status = main(sys.argv[2:]); "
            "print(sorted(m for m in ('pandas', 'matplotlib') if m in sys.modules)); "
            "sys.exit(status)")
    done = subprocess.run(["/usr/bin/python3", "-c", code, str(ROOT / "python"), "fit",
                           EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", "--factors", "2",
                           "--starts", "2", "-q", "--out", tmp_path / "out"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "[]"
    assert (tmp_path / "out" / "plots" / "profiles.svg").exists()


def test_dataframes_fit_as_their_files(tmp_path):
    conc = pd.read_csv(EXAMPLE / "conc.csv", index_col=0, dtype=str, keep_default_na=False)
    unc = pd.read_csv(EXAMPLE / "unc.csv", index_col=0)
    kwargs = dict(factors=2, starts=2, progress=False, plots=False)
    frames = apportion.fit(conc, unc, out=tmp_path / "frames", **kwargs)
    files = apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", out=tmp_path / "files",
                          **kwargs)
    assert frames.summary["q_true"] == files.summary["q_true"]
    assert isinstance(frames.profiles, pd.DataFrame) and frames.profiles.shape == (25, 2)
    assert list(frames.contributions.index) == list(files.contributions.index)


def test_bad_data_ends_before_anything_is_written(tmp_path):
    text = (EXAMPLE / "conc.csv").read_text().splitlines()
    text[7] = text[7] + ",1.0"
    (tmp_path / "conc.csv").write_text("\n".join(text) + "\n")
    out = tmp_path / "out"
    done = run_command("fit", tmp_path / "conc.csv", EXAMPLE / "unc.csv", "--factors", 3,
                       "--out", out)
    assert done.returncode == 1
    assert done.stderr == (f"tulm-apportion: {tmp_path / 'conc.csv'}, line 8, column 27: 27 "
                           "fields where the header has 26 (separator: comma)\n")
    assert done.stdout == ""
    assert not out.exists()


def test_missing_program_is_a_clear_error(tmp_path):
    env = dict(os.environ, TULM_BIN=str(tmp_path / "no-tulm"))
    done = subprocess.run(["/usr/bin/python3", str(COMMAND), "fit", EXAMPLE / "conc.csv",
                           EXAMPLE / "unc.csv", "--factors", "3", "--out", tmp_path / "out"],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 1
    assert "which is not an executable file" in done.stderr
    assert not (tmp_path / "out").exists()


def test_failing_starts_are_reported_and_kept(tmp_path, monkeypatch):
    fake = tmp_path / "tulm"
    fake.write_text("#!/bin/sh\necho 'ERROR in using TULM: something'\nexit 1\n")
    fake.chmod(0o755)
    monkeypatch.setenv("TULM_BIN", str(fake))
    with pytest.raises(TulmError) as caught:
        apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=2, starts=3,
                      out=tmp_path / "out", progress=False)
    text = str(caught.value)
    assert "every start failed" in text and "exit status 1" in text
    assert "ERROR in using TULM: something" in text
    assert (tmp_path / "out.failed" / "starts" / "01" / "screen.txt").exists()
    assert not (tmp_path / "out").exists()


def test_results_folder_is_replaced_but_other_folders_are_not(tmp_path):
    kwargs = dict(factors=2, starts=1, progress=False, plots=False)
    out = tmp_path / "out"
    apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", out=out, seed=1, **kwargs)
    second = apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", out=out, seed=2, **kwargs)
    assert json.loads((out / "summary.json").read_text())["starts"][0]["seed"] == 2
    assert second.summary["settings"]["seed"] == 2
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    other = tmp_path / "mine"
    other.mkdir()
    (other / "notes.txt").write_text("keep me")
    with pytest.raises(TulmError, match="is a folder with other files in it"):
        apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", out=other, **kwargs)
    assert (other / "notes.txt").read_text() == "keep me"


def test_one_sided_below_detection_values(tmp_path):
    result = apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=5, starts=2,
                           bdl=["one-sided"], out=tmp_path / "out", progress=False, plots=False)
    codes = np.array((tmp_path / "out" / "errmod.txt").read_text().split(), dtype=int)
    below = result.dataset.below.ravel()
    assert (codes[below] == -16).all() and (codes[~below] == -12).all()
    assert below.sum() == (EXAMPLE / "conc.csv").read_text().count("<")
    assert "read 10, ' ', DX.errmod[0,0];" in result.job_script.read_text()
    # such a value counts in Q only while the fit lies above its limit
    summary = result.summary
    assert sum(e["q_true"] for e in summary["species_table"]) == pytest.approx(
        summary["q_true"], rel=1e-6)
    fitted = result.g @ result.f
    assert (below.reshape(fitted.shape) & (fitted < result.dataset.x)).any()
    # the data value of a below-detection value is its limit, not half of it
    species, dates, x, u = example_values()
    assert result.dataset.x[result.dataset.below] == pytest.approx(2 * x[result.dataset.below])


def test_sweep_finds_the_planted_factor_count(tmp_path):
    result = apportion.sweep(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=range(3, 7),
                             starts=4, out=tmp_path / "sweep", progress=False, plots=False)
    table = pd.read_csv(tmp_path / "sweep" / "sweep.csv")
    assert list(table.columns) == ["factors", "q_true", "q_robust", "q_expected",
                                   "q_over_qexp", "q_drop", "q_spread"]
    assert table["factors"].tolist() == [3, 4, 5, 6]
    ratio = dict(zip(table["factors"], table["q_over_qexp"]))
    assert ratio[4] > 1.5 and 0.9 < ratio[5] < 1.15 and ratio[6] < ratio[5]
    drop = dict(zip(table["factors"], table["q_drop"]))
    assert math.isnan(drop[3]) and drop[5] > 10 * drop[6]
    for p in range(3, 7):
        summary = json.loads((tmp_path / "sweep" / f"p{p}" / "summary.json").read_text())
        assert summary["factors"] == p
        assert table.loc[table["factors"] == p, "q_robust"].item() == pytest.approx(summary["q_robust"])
    assert "Sweep over 4 factor counts" in result.screen_summary()


def test_a_problem_in_a_dataframe_is_named_by_it(tmp_path):
    conc = pd.read_csv(EXAMPLE / "conc.csv", index_col=0, dtype=str, keep_default_na=False)
    unc = pd.read_csv(EXAMPLE / "unc.csv", index_col=0)
    conc.iloc[2, 4] = "n.d."
    with pytest.raises(TulmError) as caught:
        apportion.fit(conc, unc, factors=2, out=tmp_path / "out", progress=False)
    assert str(caught.value) == ("the concentrations DataFrame, line 4, column 6: not a number: "
                                 "'n.d.' (species NO3)")
    assert not (tmp_path / "out").exists()


def _start(index, q, f):
    g = np.ones((4, f.shape[0]))
    return apportion.StartResult(index, index, pathlib.Path("runs") / "starts" / f"{index:02d}",
                                 True, q_true=q, q_robust=q, iterations=10, converged=True,
                                 g=g, f=f)


def test_ambiguity_is_found_among_equally_good_starts():
    from tulm.data import Dataset

    x = np.arange(1.0, 13.0).reshape(4, 3)
    dataset = Dataset(["a", "b", "c"], list("wxyz"), x, np.ones_like(x),
                      np.ones_like(x, dtype=bool), np.zeros_like(x, dtype=bool),
                      np.zeros_like(x, dtype=bool), ["strong"] * 3, False)
    base_f = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 1.0]])
    swapped = base_f[::-1].copy()  # the same profiles in the other order: no ambiguity
    mixed = np.array([[1.0, 1.5, 2.0], [0.5, 3.0, 0.0]])  # other profiles at the same Q
    starts = [_start(1, 100.0, base_f), _start(2, 100.5, swapped), _start(3, 100.9, mixed),
              _start(4, 102.0, mixed)]  # start 4 is more than 1 % worse: not compared
    sres = np.zeros_like(x)
    summary = apportion.build_summary(dataset, dataset, starts, starts[0], starts[0].g, base_f,
                                      sres, 2, True, {"robust": True})
    entries = {e["index"]: e for e in summary["ambiguity"]["starts"]}
    assert sorted(entries) == [2, 3]
    assert entries[2]["min_profile_r"] == pytest.approx(1.0)
    assert entries[3]["min_profile_r"] < 0.9
    assert summary["ambiguity"]["warning"] is True
    screen = apportion.screen_summary(summary, "out")
    assert ("WARNING: rotational ambiguity: 2 start(s) within 1 % of the base run's Q; the "
            f"profiles of start 3 correlate only r = {entries[3]['min_profile_r']:.3f}") in screen


def test_command_with_detection_limits_and_species_options(tmp_path):
    mdl = tmp_path / "mdl.csv"
    header, _, _ = read_plain_csv(EXAMPLE / "conc.csv")
    mdl.write_text("species,mdl,ef\n" + "".join(f"{name},0.5,\n" for name in header[1:]))
    out = tmp_path / "out"
    done = run_command("fit", EXAMPLE / "conc.csv", "--mdl", mdl, "--ef", "0.1", "--factors", 5,
                       "--starts", 3, "--weak", "Se,As", "--bad", "Br", "--no-plots",
                       "--out", out)
    assert done.returncode == 0, done.stderr
    summary = json.loads((out / "summary.json").read_text())
    categories = {e["name"]: e["category"] for e in summary["species_table"]}
    assert categories["Se"] == categories["As"] == "weak" and categories["Br"] == "bad"
    assert summary["species"] == 24
    assert "Br" not in pd.read_csv(out / "profiles.csv", index_col=0).index
    assert summary["settings"]["weak"] == ["Se", "As"] and summary["settings"]["ef"] == 0.1
    result = apportion.load_fit(out)
    assert result.dataset.species == [name for name in header[1:] if name != "Br"]
    u = result.dataset.u[:, result.dataset.species.index("Se")]
    x = result.dataset.x[:, result.dataset.species.index("Se")]
    above = x > 0.5
    assert u[above] == pytest.approx(3 * np.sqrt((0.1 * x[above]) ** 2 + 0.25 ** 2))
    assert not (out / "plots").exists()


def test_sweep_command_screen(tmp_path):
    done = run_command("sweep", EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", "--factors", "4:5",
                       "--starts", 2, "--out", tmp_path / "sweep", "-q")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Sweep over 2 factor counts (robust Q, the Q each fit minimised):"
    assert lines[2].split()[0] == "4" and lines[3].split()[0] == "5"
    assert (tmp_path / "sweep" / "plots" / "sweep.svg").exists()
    assert (tmp_path / "sweep" / "p5" / "plots" / "profiles.svg").exists()
    bad = run_command("sweep", EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", "--factors", "5:4")
    assert bad.returncode == 1 and "is not a range of factor counts" in bad.stderr


def test_termination_stops_the_runs_and_leaves_nothing_half_written(tmp_path):
    import signal
    import time

    fake = tmp_path / "tulm"
    fake.write_text("#!/bin/sh\nexec sleep 60\n")
    fake.chmod(0o755)
    env = dict(os.environ, TULM_BIN=str(fake))
    out = tmp_path / "out"
    process = subprocess.Popen(
        ["/usr/bin/python3", str(COMMAND), "fit", EXAMPLE / "conc.csv", EXAMPLE / "unc.csv",
         "--factors", "2", "--starts", "3", "--jobs", "3", "--out", out],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not list(tmp_path.glob(".out.*/starts/03/screen.txt")):
        assert time.monotonic() < deadline, "the starts did not begin"
        time.sleep(0.05)
    time.sleep(0.2)
    # The command's children: the three runs, and the process that draws the pictures.
    children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True,
                              text=True).stdout.split()
    sleepers = [pid for pid in children
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "sleep"]
    assert len(sleepers) == 3 and len(children) == 4
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 130
    assert stderr.endswith("tulm-apportion: interrupted; the running tulm processes were "
                           "stopped and no half-written results folder is left\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tulm"]
    for pid in children:
        assert not pathlib.Path(f"/proc/{pid}").exists() or \
            "zombie" in pathlib.Path(f"/proc/{pid}/status").read_text().lower()


def test_the_current_folder_is_not_a_results_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for out in (".", str(tmp_path.parent)):
        with pytest.raises(TulmError, match="is the current folder or holds it"):
            apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=2, starts=1,
                          out=out, progress=False)
    assert list(tmp_path.iterdir()) == []
