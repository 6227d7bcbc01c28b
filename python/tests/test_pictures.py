"""The pictures of a fit, drawn by processes of their own while the starts run: the same
bytes as one drawing in one process, whether or not they were drawn early and on any number
of jobs; a picture that fails ends the fit with its message and leaves no results folder."""

import os
import pathlib
import subprocess

import pytest

from tulm import apportion, engine, pictures, plots
from tulm.errors import TulmError

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "apportionment"
KWARGS = dict(factors=3, starts=6, seed=4, progress=False)  # the best start changes 4 times


def fit(out, **extra):
    return apportion.fit(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", out=out, **{**KWARGS, **extra})


def svgs(folder):
    return {path.name: path.read_bytes() for path in sorted((folder / "plots").iterdir())}


def children():
    done = subprocess.run(["pgrep", "-P", str(os.getpid())], capture_output=True, text=True)
    return done.stdout.split()


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The pictures of the fit's base run drawn one after the other in this process."""
    out = tmp_path_factory.mktemp("reference") / "out"
    result = fit(out, jobs=1, plots=False)
    base = out / "starts" / f"{result.summary['best_start']:02d}"
    # The folder keeps only the base run's scaled residuals: every picture needs no more.
    source = pictures._StartPictures(result.dataset, KWARGS["factors"], base)
    drawn = out / "drawn here"
    pictures.draw_now(source, drawn, pictures.FIT_PLOTS)
    return {path.name: path.read_bytes() for path in sorted(drawn.iterdir())}


@pytest.mark.parametrize("idle", [6, 0], ids=["cores idle beside the starts",
                                              "no core idle beside the starts"])
@pytest.mark.parametrize("jobs", [1, 3])
def test_pictures_are_those_of_the_base_run_drawn_in_one_process(tmp_path, monkeypatch,
                                                                 reference, idle, jobs):
    # The cores this process may use: the starts' and `idle` more.
    monkeypatch.setattr(engine, "default_jobs", lambda: jobs + idle)
    asked, drawn = [], []
    draw, close = pictures.PictureServer.draw, pictures.PictureServer.close
    monkeypatch.setattr(pictures.PictureServer, "close",
                        lambda self: drawn.extend(self.ended) or close(self))

    def asking(self, start, *rest):
        if start not in self.requested:
            asked.append(start)
        draw(self, start, *rest)

    monkeypatch.setattr(pictures.PictureServer, "draw", asking)
    result = fit(tmp_path / "out", jobs=jobs)
    base = result.summary["best_start"]
    # Each start that is the best so far when it ends is asked for, the base run last.
    key = {s["index"]: (s["q_robust"], s["index"]) for s in result.summary["starts"]}
    assert asked[-1] == base
    assert all(key[a] > key[b] for a, b in zip(asked, asked[1:]))
    if jobs == 1:  # the starts end in their order
        assert asked == [k for k in key if key[k] == min(key[j] for j in key if j <= k)]
        if idle == 0:  # no core to spare while they ran: only the base run was drawn
            assert sorted(drawn) == sorted((base, name) for name in pictures.FIT_PLOTS)
    assert {name for start, name in drawn if start == base} == set(pictures.FIT_PLOTS)
    assert sorted(reference) == [f"{name}.svg" for name in sorted(pictures.FIT_PLOTS)]
    assert svgs(tmp_path / "out") == reference
    # Nothing of the drawing is left: no picture folders of other starts, no processes.
    assert sorted(p.name for p in (tmp_path / "out").iterdir() if p.name.startswith(".")) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert children() == []


def test_a_picture_that_fails_ends_the_fit_and_leaves_the_earlier_results(tmp_path,
                                                                          monkeypatch):
    out = tmp_path / "out"
    fit(out, jobs=2, plots=False)
    before = (out / "summary.json").read_bytes()

    def broken(frame, result, path):
        raise ValueError("no room for the panels")

    monkeypatch.setattr(plots, "gspace_fill", broken)
    with pytest.raises(TulmError) as caught:
        fit(out, jobs=2, seed=11)
    text = str(caught.value)
    assert text.startswith("the picture plots/gspace.svg could not be drawn:\n")
    assert "ValueError: no room for the panels" in text
    # the earlier results stay as they were, and nothing half-written is left beside them
    assert (out / "summary.json").read_bytes() == before and not (out / "plots").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert children() == []


def test_a_picture_process_that_dies_is_reported(tmp_path, monkeypatch):
    def dies(frame, result, path):
        os._exit(3)

    monkeypatch.setattr(plots, "residuals_fill", dies)
    with pytest.raises(TulmError, match="plots/residuals.svg could not be drawn:\n  the "
                                        "process drawing it ended with status 3"):
        fit(tmp_path / "out", jobs=2)
    assert list(tmp_path.iterdir()) == []


def test_without_fork_the_pictures_are_drawn_after_the_starts(tmp_path, monkeypatch,
                                                              reference):
    monkeypatch.setattr(pictures, "server_possible", lambda: False)
    fit(tmp_path / "out", jobs=2)
    assert svgs(tmp_path / "out") == reference


@pytest.mark.parametrize("labels, dates", [
    (["2021-01-01", "2021-01-02"], ["2021-01-01T00:00", "2021-01-02T00:00"]),
    (["2021-01-01 10:00", "2021-01-02T11:30:15"], ["2021-01-01T10:00", "2021-01-02T11:30:15"]),
    (["01/02/2021 10:00", "02/02/2021 10:00"], ["2021-02-01T10:00", "2021-02-02T10:00"]),
    (["1", "2", "3"], None),  # sample numbers, not the years 1 to 3
    (["20210101", "S2"], None),
    (["2021-01-01", "01/02/2021"], ["2021-01-01T00:00", "2021-02-01T00:00"]),
])
def test_sample_labels_read_as_dates(labels, dates):
    import numpy as np

    parsed = plots._dates(labels)
    if dates is None:
        assert parsed is None
    else:
        assert np.array_equal(np.asarray(parsed, dtype="datetime64[s]"),
                              np.array(dates, dtype="datetime64[s]"))


def test_species_names_are_written_letter_for_letter(tmp_path):
    # A "$" pair would be read as mathematical text: "\q" would stop the drawing, and "b"
    # would be set in italics.
    import pandas as pd

    names = {"Pb": "Pb$\\q$", "Se": "a$b$"}
    conc = pd.read_csv(EXAMPLE / "conc.csv", index_col=0).rename(columns=names)
    unc = pd.read_csv(EXAMPLE / "unc.csv", index_col=0).rename(columns=names)
    apportion.fit(conc, unc, out=tmp_path / "out", jobs=2, **KWARGS)
    for picture in ("profiles.svg", "profiles_percent.svg", "residuals.svg",
                    "observed_predicted.svg"):
        text = (tmp_path / "out" / "plots" / picture).read_text()
        assert "Pb$\\q$" in text and "a$b$" in text, picture


# The small panels draw their ticks, and the box plots their lines, as collections of their
# own: they must stand where matplotlib's own axes and boxplot put them.

@pytest.mark.parametrize("low, high", [
    (-2.05, 43.1), (0, 1), (0.0, 0.00042), (-1e-3, 7e-3), (10000.1, 10000.9),
    (1.5e6, 9.5e6), (0, 123456789.0), (-50, -3), (3.0, 3.0000001)])
def test_panel_ticks_are_matplotlibs_ticks(low, high):
    import numpy as np
    from matplotlib.ticker import MaxNLocator

    figure = plots._figure(2, 2)
    axis = figure.add_subplot(1, 1, 1)
    axis.xaxis.set_major_locator(MaxNLocator(5, steps=plots.TICK_STEPS))
    axis.set_xlim(low, high)
    figure.canvas.draw()
    visible = axis.xaxis._update_ticks()  # the ticks it draws: those within the limits
    values, labels, offset = plots._tick_values(low, high)
    assert labels == [tick.label1.get_text() for tick in visible]
    assert np.allclose(values, [tick.get_loc() for tick in visible], rtol=0, atol=1e-12)
    assert offset == axis.xaxis.get_offset_text().get_text()


@pytest.mark.parametrize("count", [1, 2, 25])
def test_boxes_are_those_of_boxplot(count):
    import numpy as np

    rng = np.random.default_rng(count)
    columns = [rng.standard_t(3, size=40 + 7 * j) for j in range(count)]
    columns[0] = columns[0][:0] if count > 1 else columns[0]  # a species without values
    ours = plots._figure(4, 3).add_subplot(1, 1, 1)
    plots._boxes(ours, columns)
    theirs = plots._figure(4, 3).add_subplot(1, 1, 1)
    drawn = theirs.boxplot(columns, whis=(5, 95), sym=".", flierprops={"markersize": 3})

    def segments(lines):
        return sorted(tuple(map(tuple, np.round(line.get_xydata(), 12))) for line in lines
                      if np.isfinite(line.get_xydata()).all())

    collections = [sorted(tuple(map(tuple, np.round(path.vertices, 12)))
                          for path in collection.get_paths()) for collection in ours.collections]
    assert collections == [segments(drawn[kind]) for kind in
                           ("boxes", "whiskers", "caps", "medians")]
    flier_line = ours.lines[0]
    assert sorted(map(tuple, flier_line.get_xydata())) == sorted(
        point for line in drawn["fliers"] for point in map(tuple, line.get_xydata()))
    assert flier_line.get_marker() == drawn["fliers"][0].get_marker() == "."
    assert ours.get_xlim() == theirs.get_xlim()
    assert np.allclose(ours.get_ylim(), theirs.get_ylim())


def test_a_sweep_prepares_matplotlib_once_for_all_its_pictures(tmp_path, monkeypatch):
    warmed = tmp_path / "warmed"  # a line for each process that makes the first drawing
    real = pictures._warm_up

    def counting(mathtext=False):
        if "text" not in pictures._warmed:
            with open(warmed, "a") as stream:
                stream.write(f"{os.getpid()}\n")
        real(mathtext)

    monkeypatch.setattr(pictures, "_warm_up", counting)
    monkeypatch.setattr(pictures, "_warmed", set())
    result = apportion.sweep(EXAMPLE / "conc.csv", EXAMPLE / "unc.csv", factors=[2, 3, 4],
                             starts=2, jobs=2, out=tmp_path / "sweep", progress=False)
    assert warmed.read_text().splitlines() == [str(os.getpid())]
    for p in (2, 3, 4):
        assert sorted(svgs(result.folder / f"p{p}")) == sorted(
            f"{name}.svg" for name in pictures.FIT_PLOTS)


@pytest.mark.parametrize("log", [True, False])
def test_bars_take_the_limits_of_matplotlibs_bars(log):
    import numpy as np

    heights = np.array([3e3, 0.02, np.nan, 7.5, 1e-4, 40.0])
    ours = plots._figure(4, 3).add_subplot(1, 1, 1)
    plots._bars(ours, heights, "C0")
    theirs = plots._figure(4, 3).add_subplot(1, 1, 1)
    patches = theirs.bar(range(len(heights)), heights, color="C0")
    for axis in (ours, theirs):
        if log:
            axis.set_yscale("log")
    assert np.allclose(ours.get_xlim(), theirs.get_xlim())
    assert np.allclose(ours.get_ylim(), theirs.get_ylim())
    drawn = [p.get_bbox().get_points() for p, h in zip(patches, heights) if not np.isnan(h)]
    bars = ours.collections[0].get_paths()
    assert np.allclose([path.get_extents().get_points() for path in bars], drawn)
