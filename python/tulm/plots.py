"""The pictures of a fit and of a sweep, as SVG files (matplotlib, no display needed).

Each picture is a matplotlib Figure drawn straight onto the SVG canvas. The panels are placed
by fixed margins in inches, with the room for the species names measured from their text,
rather than by an automatic layout that would draw the whole figure once more to find them:
drawing is most of the time a picture takes. `fit_plots` draws the pictures of a fit, side
by side in processes of their own; `tulm.pictures` draws them for `fit` while the starts still
run.
"""

import math
import pathlib
import re

import matplotlib

matplotlib.use("Agg")
from matplotlib.backends.backend_agg import RendererAgg  # noqa: E402
from matplotlib.backends.backend_svg import FigureCanvasSVG  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402
import numpy as np  # noqa: E402

matplotlib.rcParams["svg.hashsalt"] = "tulm"  # the same picture gives the same file
matplotlib.rcParams["svg.fonttype"] = "none"

# A panel title is given its height (y=1, just above the panel with the usual pad): no ticks
# stand above a panel, and the automatic placement would measure every tick label to find so.
# Room in inches for what stands around a panel: a value axis with its label, a panel title,
# the figure's title, a horizontal axis label.
VALUE_AXIS = 0.95
PANEL_TITLE = 0.42
FIGURE_TITLE = 0.55
AXIS_LABEL = 0.45
EDGE = 0.2
SPECIES_LABEL = 0.5  # below the species names: their ticks and the axis label
TICK_STEPS = [1, 2, 2.5, 5, 10]  # the steps between ticks of the automatic locator


def _figure(width, height):
    figure = Figure(figsize=(width, height))
    FigureCanvasSVG(figure)
    return figure


def _save(figure, path):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, format="svg", metadata={"Date": None})


def _text_width(texts, size):
    """The widest of texts at a font size, in inches."""
    renderer = RendererAgg(1, 1, 72)
    font = FontProperties(size=size)
    widths = [renderer.get_text_width_height_descent(str(text), font, ismath=False)[0]
              for text in texts]
    return max(widths, default=0.0) / 72.0


def _grid(figure, rows, columns, left, right, top, bottom, hgap, wgap):
    """A grid of panels with margins and gaps in inches."""
    width, height = figure.get_size_inches()
    panel_width = (width - left - right - (columns - 1) * wgap) / columns
    panel_height = (height - top - bottom - (rows - 1) * hgap) / rows
    return figure.add_gridspec(rows, columns, left=left / width, right=1 - right / width,
                               bottom=bottom / height, top=1 - top / height,
                               wspace=wgap / panel_width, hspace=hgap / panel_height)


def _ticks_ready(axis, x, y):
    """Makes the tick marks and labels a panel will draw (x and y of them) now, with its
    frame: the drawing would make them one by one, and that is a good part of its time."""
    axis.xaxis.get_major_ticks(x)
    axis.yaxis.get_major_ticks(y)


def _no_label(axis):
    """An axis without a label is given a place for it, so that the drawing does not measure
    the tick labels to find one."""
    axis.set_label_coords(0.5, 0.5)


def _title(figure, text, top, **style):
    """The figure's title, centred in its top margin."""
    height = figure.get_size_inches()[1]
    figure.suptitle(text, y=1 - 0.5 * top / height, va="center", **style)


ISO_DATE = re.compile(r"\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?")


def _dates(labels):
    """The sample labels as dates when they all read as dates, else None. ISO dates and
    date-times are read by numpy; pandas, imported only then, reads the other ways of writing
    them."""
    if all(ISO_DATE.fullmatch(label) for label in labels):
        try:
            return np.array(labels, dtype="datetime64")
        except ValueError:
            pass  # such as a 13th month: pandas says whether they are dates
    import pandas as pd

    try:
        parsed = pd.to_datetime(pd.Series(labels), errors="raise", format="mixed")
    except (ValueError, TypeError):
        try:
            parsed = pd.to_datetime(pd.Series(labels), errors="raise", dayfirst=True)
        except (ValueError, TypeError):
            return None
    return parsed


class Frame:
    """What a picture stands on before the numbers of a fit are known: the figure and its
    panels, labelled (`frame`); `fill` draws the numbers into it and writes the file."""

    def __init__(self, figure, axes, **extra):
        self.figure = figure
        self.axes = axes
        self.__dict__.update(extra)


def _species_frame(species, factors, title, ylabel, height):
    """One panel per factor over the species, bars to come."""
    p = factors
    panel = height - 0.5
    bottom = _text_width(species, matplotlib.rcParams["xtick.labelsize"] or 10) + SPECIES_LABEL
    figure = _figure(max(8, 0.32 * len(species) + 2),
                     FIGURE_TITLE + p * panel + (p - 1) * PANEL_TITLE + bottom)
    grid = _grid(figure, p, 1, VALUE_AXIS, EDGE, FIGURE_TITLE, bottom, PANEL_TITLE, 0)
    axes = []
    for k in range(p):
        axis = figure.add_subplot(grid[k, 0], sharex=axes[0] if axes else None)
        axis.set_ylabel(ylabel)
        axis.set_title(_factor_name(k), loc="left", fontsize=10, y=1)
        axis.grid(axis="y", alpha=0.3)
        if k < p - 1:
            axis.tick_params(labelbottom=False)
        axes.append(axis)
    axis.set_xticks(range(len(species)))
    axis.set_xticklabels(species, rotation=90)
    axis.set_xlabel("species")
    for axis in axes:
        _ticks_ready(axis, len(species), 8)
    _title(figure, title, FIGURE_TITLE)
    return Frame(figure, axes)


def _factor_name(k):
    return f"Factor {k + 1}"


def _fill_bars(frame, values, heights, scale, path):
    for k, axis in enumerate(frame.axes):
        axis.bar(range(values.shape[0]), heights(values[:, k]), color=f"C{k}")
        scale(axis)
    _save(frame.figure, path)


def profiles_frame(species, samples, factors):
    return _species_frame(species, factors, "Profiles (concentration each factor gives each "
                          "species, mean contribution)", "concentration", 2.1)


def profiles_fill(frame, result, path):
    values = np.asarray(result.profiles, dtype=float)
    # Six decades below the largest value: trace species show, elements at zero do not
    # stretch the axis to 1e-14.
    top = float(np.nanmax(values)) if values.size else 1.0
    low = 10 ** math.floor(math.log10(top * 1e-6)) if top > 0 else 1e-3

    def scale(axis):
        axis.set_yscale("log")
        axis.set_ylim(bottom=low)

    _fill_bars(frame, values, lambda column: np.where(column > 0, column, np.nan), scale, path)


def profiles_percent_frame(species, samples, factors):
    return _species_frame(species, factors, "Share of each species' modelled total explained "
                          "by each factor", "% of species", 1.8)


def profiles_percent_fill(frame, result, path):
    _fill_bars(frame, np.asarray(result.profiles_percent, dtype=float), lambda column: column,
               lambda axis: axis.set_ylim(0, 100), path)


def contributions_frame(species, samples, factors):
    p = factors
    dates = _dates(list(samples))
    panel = 1.45
    # Dates are written slanted below the last panel.
    bottom = AXIS_LABEL + (0.55 if dates is not None else 0.25)
    figure = _figure(10, FIGURE_TITLE + p * panel + (p - 1) * PANEL_TITLE + bottom)
    grid = _grid(figure, p, 1, 1.05, EDGE, FIGURE_TITLE, bottom, PANEL_TITLE, 0)
    axes = []
    for k in range(p):
        axis = figure.add_subplot(grid[k, 0], sharex=axes[0] if axes else None)
        axis.axhline(1.0, color="grey", linewidth=0.6, linestyle=":")
        axis.set_ylabel("contribution\n(mean 1)")
        axis.set_title(_factor_name(k), loc="left", fontsize=10, y=1)
        axis.grid(alpha=0.3)
        if k < p - 1:
            axis.tick_params(labelbottom=False)
        _ticks_ready(axis, 12, 8)
        axes.append(axis)
    axis.set_xlabel("date" if dates is not None else "sample")
    _title(figure, "Contributions of the factors against the sample dates", FIGURE_TITLE)
    x = dates if dates is not None else np.arange(1, len(samples) + 1)
    return Frame(figure, axes, x=x, dates=dates is not None)


def contributions_fill(frame, result, path):
    values = np.asarray(result.contributions, dtype=float)
    for k, axis in enumerate(frame.axes):
        axis.plot(frame.x, values[:, k], color=f"C{k}", linewidth=0.9)
    if frame.dates:
        for label in frame.axes[-1].get_xticklabels():
            label.set(rotation=30, horizontalalignment="right")
    _save(frame.figure, path)


def residuals_frame(species, samples, factors):
    top = 0.45
    bottom = _text_width(species, matplotlib.rcParams["xtick.labelsize"] or 10) + SPECIES_LABEL
    figure = _figure(max(8, 0.32 * len(species) + 2), top + 3.2 + bottom)
    axis = figure.add_subplot(_grid(figure, 1, 1, VALUE_AXIS, EDGE, top, bottom, 0, 0)[0, 0])
    for level in (-3, 3):
        axis.axhline(level, color="C3", linewidth=0.8, linestyle="--")
    axis.axhline(0, color="grey", linewidth=0.6)
    axis.set_xlabel("species")
    axis.set_ylabel("scaled residual (residual / uncertainty)")
    axis.set_title("Scaled residuals per species (box: quartiles, whiskers: 5-95 %, dashed: ±3)",
                   y=1)
    axis.grid(axis="y", alpha=0.3)
    return Frame(figure, [axis], species=list(species))


def residuals_fill(frame, result, path):
    axis = frame.axes[0]
    table = np.asarray(result.residuals, dtype=float)
    columns = [table[:, j] for j in range(table.shape[1])]
    axis.boxplot([column[~np.isnan(column)] for column in columns], whis=(5, 95),
                 sym=".", flierprops={"markersize": 3})
    # The boxes set ticks of their own: the species names go on after them.
    axis.set_xticks(range(1, len(frame.species) + 1))
    axis.set_xticklabels(frame.species, rotation=90)
    _save(frame.figure, path)


def _scatter_panels(count, columns, panel, left, wgap, hgap, bottom, top, fontsizes):
    """A figure with `count` square scatter panels in rows of `columns` (only the panels
    needed are made); the axes in reading order."""
    rows = math.ceil(count / columns)
    width = left + columns * panel + (columns - 1) * wgap + EDGE
    height = top + rows * panel + (rows - 1) * hgap + bottom
    with matplotlib.rc_context({"xtick.labelsize": fontsizes, "ytick.labelsize": fontsizes,
                                "xtick.major.size": 2.5, "ytick.major.size": 2.5}):
        figure = _figure(width, height)
        grid = _grid(figure, rows, columns, left, EDGE, top, bottom, hgap, wgap)
        axes = []
        for index in range(count):
            axis = figure.add_subplot(grid[index // columns, index % columns])
            axis.xaxis.set_major_locator(MaxNLocator(5, steps=TICK_STEPS))
            axis.yaxis.set_major_locator(MaxNLocator(5, steps=TICK_STEPS))
            _ticks_ready(axis, 8, 8)
            axes.append(axis)
    return figure, axes, rows


def observed_predicted_frame(species, samples, factors):
    m = len(species)
    columns = min(6, m)
    figure, axes, rows = _scatter_panels(m, columns, 1.75, 0.6, 0.5, 0.5, 0.5, 0.7, 6)
    for j, axis in enumerate(axes):
        if j % columns == 0:
            axis.set_ylabel("observed", fontsize=7)
        else:
            _no_label(axis.yaxis)
        if j // columns == rows - 1 or j + columns >= m:
            axis.set_xlabel("predicted", fontsize=7)
        else:
            _no_label(axis.xaxis)
    _title(figure, "Observed against predicted, per species (line: 1:1)", 0.7)
    return Frame(figure, axes, species=list(species))


def observed_predicted_fill(frame, result, path):
    dataset = result.dataset
    predicted = result.g @ result.f
    for j, axis in enumerate(frame.axes):
        mask = dataset.included[:, j]
        obs, pred = dataset.x[mask, j], predicted[mask, j]
        axis.scatter(pred, obs, s=4, alpha=0.6, color="C0", rasterized=True)
        top = max(obs.max(initial=0), pred.max(initial=0)) * 1.05 or 1.0
        axis.plot([0, top], [0, top], color="grey", linewidth=0.7)
        if mask.sum() > 2 and pred.std() > 0:
            slope = float(np.polyfit(pred, obs, 1)[0])
            r2 = float(np.corrcoef(pred, obs)[0, 1] ** 2)
            axis.set_title(f"{frame.species[j]}  slope {slope:.2f}  r² {r2:.2f}", fontsize=8,
                           y=1)
        else:
            axis.set_title(frame.species[j], fontsize=8, y=1)
    _save(frame.figure, path)


def gspace_frame(species, samples, factors):
    if factors < 2:
        return None
    pairs = [(a, b) for a in range(factors) for b in range(a + 1, factors)]
    columns = min(4, len(pairs))
    figure, axes, _ = _scatter_panels(len(pairs), columns, 2.3, 0.6, 0.55, 0.6, 0.5, 0.55, 7)
    for axis, (a, b) in zip(axes, pairs):
        axis.set_xlabel(_factor_name(a), fontsize=8)
        axis.set_ylabel(_factor_name(b), fontsize=8)
    _title(figure, "G-space: contributions of one factor against another (edges along the "
                   "axes: a well-rotated solution)", 0.55, fontsize=10)
    return Frame(figure, axes, pairs=pairs)


def gspace_fill(frame, result, path):
    values = np.asarray(result.contributions, dtype=float)
    for axis, (a, b) in zip(frame.axes, frame.pairs):
        axis.scatter(values[:, a], values[:, b], s=4, alpha=0.6, rasterized=True)
        axis.set_xlim(left=0)
        axis.set_ylim(bottom=0)
    _save(frame.figure, path)


def plain_labels(names):
    """Names as matplotlib writes them letter for letter: a "$" would open mathematical text,
    and a name such as "Pb$\\q$" would stop the drawing."""
    return [str(name).replace("$", r"\$") for name in names]


def frame(name, dataset, factors):
    """The frame of the picture `name` for a fit of `factors` to the dataset (None when the
    picture has nothing to show, as G-space with one factor)."""
    return globals()[name + "_frame"](plain_labels(dataset.species), list(dataset.samples),
                                      factors)


def fill(name, frame, result, folder):
    """Draws a fit result into the frame of its picture `name`, written to folder/name.svg."""
    if frame is not None:
        globals()[name + "_fill"](frame, result, pathlib.Path(folder) / f"{name}.svg")


from .pictures import FIT_PLOTS  # noqa: E402,F401 - the pictures of a fit, by name


def draw(name, result, folder):
    """Draws the picture `name` of a fit result into folder/name.svg."""
    fill(name, frame(name, result.dataset, result.f.shape[0]), result, folder)


def fit_plots(result, folder, jobs=None):
    """Draws the pictures of a fit result into folder, side by side in processes of their own
    when more than one core may be used (`fit` itself draws through `tulm.pictures`)."""
    import concurrent.futures
    import multiprocessing

    from .engine import default_jobs

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    jobs = default_jobs() if jobs is None else jobs
    if jobs < 2 or "fork" not in multiprocessing.get_all_start_methods():
        for name in FIT_PLOTS:
            draw(name, result, folder)
        return
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(min(jobs, len(FIT_PLOTS)), mp_context=context) as pool:
        for future in [pool.submit(draw, name, result, folder) for name in FIT_PLOTS]:
            future.result()


def sweep_plot(table, robust, path):
    figure = _figure(10, 4)
    grid = _grid(figure, 1, 2, 0.9, EDGE, 0.4, 0.6, 0, 0.9)
    left, right = figure.add_subplot(grid[0, 0]), figure.add_subplot(grid[0, 1])
    left.plot(table["factors"], table["q_over_qexp"], marker="o")
    left.axhline(1.0, color="grey", linestyle=":")
    left.set_xlabel("factors p")
    left.set_ylabel(f"Q {'robust' if robust else 'true'} / Q expected")
    left.set_title("Q / Q expected", y=1)
    left.grid(alpha=0.3)
    right.bar(table["factors"], table["q_drop"].fillna(0))
    right.set_xlabel("factors p")
    right.set_ylabel("drop of Q from p - 1")
    right.set_title("What one more factor gains", y=1)
    right.grid(axis="y", alpha=0.3)
    for axis in (left, right):
        axis.set_xticks(list(table["factors"]))
    _save(figure, path)
