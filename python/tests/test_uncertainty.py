"""bs, disp, bsdisp and collect on fits of the example's planted data (a smaller draw of it,
so that the tests stay short), checked against computations of their own: the intervals, the
Q rises, the mapping of bootstrap factors, swaps on a case built to have them, planned runs
gathered by collect against the same runs made locally."""

import json
import pathlib
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

from tulm import apportion, uncertainty as U

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "apportionment"
COMMAND = ROOT / "tools" / "tulm-apportion"
SPECIES = "SO4,Na,Al,Fe"
DISP_COLUMNS = ["species", "factor", "dqmax", "base", "low", "high", "q_rise_low", "q_rise_high",
                "at_limit_low", "at_limit_high"]


def run_command(*args, cwd=None):
    return subprocess.run(["/usr/bin/python3", str(COMMAND), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def small_fit(tmp_path_factory):
    """A 5-factor fit of 100 samples drawn as the example's data set is."""
    top = tmp_path_factory.mktemp("uncertainty")
    subprocess.run(["/usr/bin/python3", str(EXAMPLE / "make_data.py"), str(top / "data"), "--samples", "100"],
                   check=True, capture_output=True)
    out = top / "fit"
    done = run_command("fit", top / "data" / "conc.csv", top / "data" / "unc.csv", "--factors", 5,
                       "--starts", 4, "--out", out, "--jobs", 4, "--quiet")
    assert done.returncode == 0, done.stderr
    return out


def copy_fit(fit, target):
    shutil.copytree(fit, target, ignore=shutil.ignore_patterns("runs", "starts"))
    return target


@pytest.fixture(scope="module")
def disp_done(small_fit, tmp_path_factory):
    folder = copy_fit(small_fit, tmp_path_factory.mktemp("disp") / "fit")
    done = run_command("disp", folder, "--dqmax", "4,8", "--species", SPECIES, "--jobs", 3)
    assert done.returncode == 0, done.stderr
    return folder, done


def huber_q(x, sd, em, g, f):
    z = ((x - g @ f) / sd)[em != -15]
    a = np.abs(z)
    return float(np.where(a <= 4, a * a, 4 * a).sum())


def test_disp_intervals_contain_the_base_and_widen(disp_done):
    folder, done = disp_done
    table = pd.read_csv(folder / "disp.csv")
    assert list(table.columns) == DISP_COLUMNS
    assert len(table) == 5 * 4 * 2 and set(table.species) == set(SPECIES.split(","))
    base = apportion.load_fit(folder)
    names = list(base.profiles.columns)
    for row in table.itertuples():
        k, j = names.index(row.factor), list(base.dataset.species).index(row.species)
        assert row.base == pytest.approx(base.f[k, j], rel=1e-5)
        slack = 1e-6 * base.f[k].max()
        assert row.low <= row.base + slack and row.high >= row.base - slack, row
    wide = table.pivot_table(index=["species", "factor"], columns="dqmax", values=["low", "high"])
    slack = 1e-3 * table.base.abs() .max()
    assert (wide[("low", 8.0)] <= wide[("low", 4.0)] + slack).all()
    assert (wide[("high", 8.0)] >= wide[("high", 4.0)] - slack).all()
    assert (wide[("high", 8.0)] - wide[("low", 8.0)] > wide[("high", 4.0)] - wide[("low", 4.0)]).mean() > 0.8


def test_disp_q_rise_reaches_dqmax_or_the_limit(disp_done):
    folder, done = disp_done
    table = pd.read_csv(folder / "disp.csv")
    summary = json.loads((folder / "disp.json").read_text())
    for side in ("low", "high"):
        rise, limit = table[f"q_rise_{side}"], table[f"at_limit_{side}"] == 1
        within = (rise - table.dqmax).abs() <= 0.05 * table.dqmax
        assert (within | limit).all(), table[~(within | limit)]
        # An element at its limit stopped at 0 before Q rose by dQmax.
        assert (table[limit][side] <= 1e-9 * table.base.max()).all()
        assert (rise[limit] < 0.95 * table.dqmax[limit]).all()
    assert ((table.at_limit_low == 1) | (table.at_limit_high == 1)).any()  # the case occurs here
    assert [lv["dqmax"] for lv in summary["levels"]] == [4.0, 8.0]
    for lv in summary["levels"]:
        assert set(lv) >= {"dqmax", "max_q_rise", "swaps", "q_below_base"}
        level = table[table.dqmax == lv["dqmax"]]
        assert lv["max_q_rise"] == pytest.approx(level[["q_rise_low", "q_rise_high"]].to_numpy().max(), abs=1e-5)
        assert lv["at_limit"] == level.at_limit_low.sum() + level.at_limit_high.sum()
        assert lv["rise_outside_tolerance"] == 0 and lv["rise_outside"] == []
        assert lv["q_below_base"] is False
    # the screen, line by line, from the tables
    fit_q = json.loads((folder / "summary.json").read_text())["q_robust"]
    refit_q = np.loadtxt(folder / "runs" / "disp" / "part_001" / "fit_q.txt")[0]
    expected = [f"Displacement: 80 pulled fits of 80, base Q {refit_q:.4f} (refit), {fit_q:.4f} in the fit"]
    for dq in (4.0, 8.0):
        level = table[table.dqmax == dq]
        rise = level[["q_rise_low", "q_rise_high"]].to_numpy().max()
        limits = int(level.at_limit_low.sum() + level.at_limit_high.sum())
        expected.append(f"  dQmax {dq:g}: largest Q rise {rise:.3f}, 0 fits with a swap, {limits} at a limit, "
                        "0 outside 5% of dQmax")
    expected.append(f"Results: {folder}/disp.csv, {folder}/disp.json, {folder}/plots/disp.svg")
    assert done.stdout.splitlines() == expected


def test_the_reference_q_is_the_q_of_the_refitted_solution(disp_done):
    folder, _ = disp_done
    base = U.base_from_fit(apportion.load_fit(folder))
    run = folder / "runs" / "disp" / "part_001"
    g = np.loadtxt(run / "fit_g.txt")
    f = np.loadtxt(run / "fit_f.txt").T
    q = np.loadtxt(run / "fit_q.txt")[0]
    assert huber_q(base.x, base.sd, base.em, g, f) == pytest.approx(q, rel=2e-6)
    # the refit moved the base solution only a little
    assert np.abs(f - base.f).max() < 0.01 * base.f.max()


def test_bootstrap_maps_the_planted_factors(small_fit, tmp_path):
    folder = copy_fit(small_fit, tmp_path / "fit")
    done = run_command("bs", folder, "--runs", 20, "--jobs", 4)
    assert done.returncode == 0, done.stderr
    summary = json.loads((folder / "bs.json").read_text())
    assert summary["runs"] == 20 and len(summary["q"]) == 20
    assert summary["threshold"] == 0.6 and summary["block_length"] >= 1
    assert all(share >= 0.9 for share in summary["mapped_share"].values()), summary["mapped_share"]
    for name in ("bs.csv", "bs_percent.csv"):
        table = pd.read_csv(folder / name)
        assert list(table.columns) == ["species", "factor", "base", "p05", "p25", "p50", "p75", "p95"]
        assert len(table) == 5 * 25
        p = table[["p05", "p25", "p50", "p75", "p95"]].to_numpy()
        assert (np.diff(p, axis=1) >= -1e-9).all()
    table = pd.read_csv(folder / "bs.csv")
    # the base run lies inside the bootstrap's 5-95 % band for most elements
    inside = (table.base >= table.p05 - 1e-6 * table.base.max()) & (table.base <= table.p95 + 1e-6 * table.base.max())
    assert inside.mean() > 0.8
    percent = pd.read_csv(folder / "bs_percent.csv")
    sums = percent.groupby("species").p50.sum()
    assert ((sums > 80) & (sums < 120)).all()
    assert "mapped in   20 of 20 runs" in done.stdout
    assert (folder / "plots" / "bs.svg").read_text().startswith("<?xml")


def test_bsdisp_tables(small_fit, tmp_path):
    folder = copy_fit(small_fit, tmp_path / "fit")
    done = run_command("bsdisp", folder, "--runs", 3, "--dqmax", "0.5,2", "--species", "SO4,Fe", "--jobs", 4)
    assert done.returncode == 0, done.stderr
    table = pd.read_csv(folder / "bsdisp.csv")
    assert list(table.columns[:6]) == DISP_COLUMNS[:6]
    assert len(table) == 2 * 5 * 2
    assert (table.low <= table.high).all()
    assert (table.low == table.low_p05).all() and (table.high == table.high_p95).all()
    summary = json.loads((folder / "bsdisp.json").read_text())
    assert [lv["dqmax"] for lv in summary["levels"]] == [0.5, 2.0]
    assert summary["runs"] + len(summary["unmapped_runs"]) == 3


def test_a_swap_is_counted_when_two_profiles_are_nearly_equal(tmp_path):
    rng = np.random.default_rng(3)
    n, m = 60, 10
    a = rng.uniform(0.5, 3.0, m)
    f = np.vstack([a, a * rng.uniform(0.93, 1.07, m), rng.uniform(0, 1, m) * (rng.random(m) > 0.4) + 0.05])
    g = rng.lognormal(0, 0.6, (n, 3))
    x = g @ f
    u = 0.05 * x + 0.02
    x = x + rng.normal(size=x.shape) * u
    dates = pd.date_range("2021-01-01", periods=n).strftime("%Y-%m-%d")
    cols = [f"S{j + 1}" for j in range(m)]
    pd.DataFrame(x, index=dates, columns=cols).rename_axis("date").to_csv(tmp_path / "conc.csv")
    pd.DataFrame(u, index=dates, columns=cols).rename_axis("date").to_csv(tmp_path / "unc.csv")
    apportion.fit(tmp_path / "conc.csv", tmp_path / "unc.csv", factors=3, starts=3, progress=False,
                  plots=False, out=tmp_path / "fit")
    est = apportion.displace(tmp_path / "fit", dqmax=(4.0,), jobs=4)
    level = est.summary["levels"][0]
    assert level["swap_fits"] > 0
    assert sum(level["swaps"].values()) >= level["swap_fits"]


def test_collect_of_planned_runs_gives_the_local_tables(disp_done, small_fit, tmp_path):
    local, _ = disp_done
    folder = copy_fit(small_fit, tmp_path / "fit")
    plan = tmp_path / "plan.txt"
    done = run_command("disp", folder, "--dqmax", "4,8", "--species", SPECIES, "--plan", plan)
    assert done.returncode == 0, done.stderr
    lines = plan.read_text().splitlines()
    assert len(lines) == 2 and all(line.startswith(f"cd {folder.resolve() / 'runs' / 'disp'}") for line in lines)
    assert not (folder / "disp.csv").exists()
    # a missing run: named, exit status 1, nothing written
    subprocess.run(["bash", "-c", lines[0]], check=True)
    missing = run_command("collect", folder)
    assert missing.returncode == 1
    assert "runs/disp/part_002: not run" in missing.stderr
    assert not (folder / "disp.csv").exists() and not (folder / "disp.json").exists()
    partial = run_command("collect", folder, "--allow-missing")
    assert partial.returncode == 0, partial.stderr
    assert json.loads((folder / "disp.json").read_text())["runs_lacking"] == 1
    # a failed run is named with its exit status
    (folder / "runs" / "disp" / "part_002" / "data.txt").unlink()
    assert subprocess.run(["bash", "-c", lines[1]]).returncode == 1
    failed = run_command("collect", folder)
    assert failed.returncode == 1 and "part_002: failed with exit status 1" in failed.stderr
    # all runs done (again): the same tables as the local run, to the byte
    shutil.copy(local / "runs" / "disp" / "part_002" / "data.txt", folder / "runs" / "disp" / "part_002")
    subprocess.run(["bash", "-c", lines[1]], check=True)
    done = run_command("collect", folder)
    assert done.returncode == 0, done.stderr
    assert (folder / "disp.csv").read_bytes() == (local / "disp.csv").read_bytes()
    mine = json.loads((folder / "disp.json").read_text())
    theirs = json.loads((local / "disp.json").read_text())
    assert mine == theirs


def test_block_length_and_resamples():
    rng = np.random.default_rng(1)
    independent = rng.normal(size=(400, 6)) + 5
    assert U.block_length(independent) == 1
    e = rng.normal(size=(400, 6))
    ar = np.zeros_like(e)
    for i in range(1, 400):
        ar[i] = 0.8 * ar[i - 1] + e[i]
    assert 4 <= U.block_length(ar + 10) <= 40
    rows = U.resample_rows(100, 5, seed=2, run=7)
    assert len(rows) == 100 and rows.min() >= 0 and rows.max() < 100
    assert (U.resample_rows(100, 5, seed=2, run=7) == rows).all()
    assert not (U.resample_rows(100, 5, seed=2, run=8) == rows).all()
    starts = rows[::5]
    assert all((rows[i:i + 5] == np.arange(s, s + 5)).all() for i, s in zip(range(0, 100, 5), starts))


@pytest.mark.parametrize("case", ["permuted", "one_unrelated", "two_claim_one"])
def test_mapping_of_bootstrap_factors(case):
    rng = np.random.default_rng(5)
    base = rng.lognormal(0, 0.7, (80, 3))
    if case == "permuted":
        run, want = base[:, [2, 0, 1]] * [2.0, 0.5, 1.0], [2, 0, 1]
    elif case == "one_unrelated":
        run, want = np.column_stack([base[:, 0], rng.lognormal(0, 0.7, 80), base[:, 2]]), [0, -1, 2]
    else:
        run, want = np.column_stack([base[:, 0], base[:, 0] * 1.01 + 0.3 * base[:, 1], base[:, 2]]), [0, -1, 2]
    mapping, r = U.map_factors(run, base, 0.6)
    assert list(mapping) == want
