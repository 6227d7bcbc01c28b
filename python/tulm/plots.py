"""The pictures of a fit and of a sweep, as SVG files (matplotlib, no display needed).

Each picture is a matplotlib Figure drawn straight onto the SVG canvas. The panels are placed
by fixed margins in inches, with the room for the species names measured from their text,
rather than by an automatic layout that would draw the whole figure once more to find them:
drawing is most of the time a picture takes, and matplotlib's time goes by the artists it
makes and draws, so the pictures keep them few where many would look the same (ticks, points,
bars and boxes drawn as collections). `fit_plots` draws the pictures of a fit, side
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
from matplotlib import cbook  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402
from matplotlib.ticker import MaxNLocator, NullLocator, ScalarFormatter  # noqa: E402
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
    """One panel per factor over the species, bars to come. The species names stand under
    the last panel; the panels above have only tick marks at the species, drawn as one
    collection (ticks of their own would cost five artists each)."""
    p = factors
    m = len(species)
    panel = height - 0.5
    bottom = _text_width(species, matplotlib.rcParams["xtick.labelsize"] or 10) + SPECIES_LABEL
    figure = _figure(max(8, 0.32 * m + 2),
                     FIGURE_TITLE + p * panel + (p - 1) * PANEL_TITLE + bottom)
    grid = _grid(figure, p, 1, VALUE_AXIS, EDGE, FIGURE_TITLE, bottom, PANEL_TITLE, 0)
    # The limits the bars (0.8 wide at 0 ... m - 1) would be given with the usual margins.
    margin = matplotlib.rcParams["axes.xmargin"] * (m - 0.2)
    limits = (-0.4 - margin, m - 0.6 + margin)
    axes = []
    for k in range(p):
        axis = figure.add_subplot(grid[k, 0])
        axis.set_xlim(limits)
        axis.set_ylabel(ylabel)
        axis.set_title(_factor_name(k), loc="left", fontsize=10, y=1)
        axis.grid(axis="y", alpha=0.3)
        if k < p - 1:
            axis.xaxis.set_major_locator(NullLocator())
        axes.append(axis)
    axis.set_xticks(range(m))
    axis.set_xticklabels(species, rotation=90)
    axis.set_xlabel("species")
    _ticks_ready(axis, m, 8)
    for axis in axes[:-1]:
        _ticks_ready(axis, 0, 8)
    _marks_below(figure, axes[:-1], range(m), limits)
    _title(figure, title, FIGURE_TITLE)
    return Frame(figure, axes)


def _marks_below(figure, axes, positions, limits):
    """Tick marks under panels at the given positions of their horizontal axis, as matplotlib
    draws its own (outward, of the usual length and width), one collection for all."""
    width, height = figure.get_size_inches()
    length = matplotlib.rcParams["xtick.major.size"] / 72
    low, high = limits
    segments = []
    for axis in axes:
        box = axis.get_position()
        x0, x1, y0 = box.x0 * width, box.x1 * width, box.y0 * height
        for v in positions:
            x = x0 + (v - low) / (high - low) * (x1 - x0)
            segments.append(((x, y0), (x, y0 - length)))
    _marks(figure, segments)


def _marks(figure, segments):
    figure.add_artist(LineCollection(segments, colors=matplotlib.rcParams["xtick.color"],
                                     linewidths=matplotlib.rcParams["xtick.major.width"],
                                     capstyle="butt", transform=figure.dpi_scale_trans))


def _factor_name(k):
    return f"Factor {k + 1}"


def _bars(axis, heights, color):
    """Bars 0.8 wide at 0, 1, ... from 0 to the heights (none where a height is NaN), as
    `Axes.bar` draws them, but one collection for the panel instead of a patch a bar: the
    panel's limits take in the same points."""
    x = np.arange(len(heights), dtype=float)
    keep = ~np.isnan(heights)
    x, h = x[keep], heights[keep]
    left, right, zero = x - 0.4, x + 0.4, np.zeros_like(h)
    corners = np.stack([np.stack([left, zero], 1), np.stack([left, h], 1),
                        np.stack([right, h], 1), np.stack([right, zero], 1)], 1)
    bars = PolyCollection(corners, facecolors=color, edgecolors="none", linewidths=0)
    bars.sticky_edges.y.append(0)  # as a bar's: no margin below 0 on a linear axis
    axis.add_collection(bars)
    axis.autoscale_view()


def _fill_bars(frame, values, heights, scale, path):
    for k, axis in enumerate(frame.axes):
        _bars(axis, heights(values[:, k]), f"C{k}")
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
    # The dates are ticked on the last panel; the panels above, with the same dates, are
    # given its tick marks and grid lines as collections when it is drawn (`_dates_above`).
    for k in range(p):
        axis = figure.add_subplot(grid[k, 0])
        axis.axhline(1.0, color="grey", linewidth=0.6, linestyle=":")
        axis.set_ylabel("contribution\n(mean 1)")
        axis.set_title(_factor_name(k), loc="left", fontsize=10, y=1)
        axis.grid(alpha=0.3)
        if k < p - 1:
            axis.xaxis.set_major_locator(NullLocator())
        _ticks_ready(axis, 12 if k == p - 1 else 0, 8)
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
    _dates_above(frame.figure, frame.axes)
    _save(frame.figure, path)


def _dates_above(figure, axes):
    """The tick marks and vertical grid lines of the last panel's dates on the panels above
    it (their horizontal axes show the same dates, without labels)."""
    last = axes[-1]
    low, high = last.get_xlim()
    ticks = last.xaxis.get_majorticklocs()
    span = abs(high - low)
    ticks = ticks[(ticks >= low - 1e-10 * span) & (ticks <= high + 1e-10 * span)]
    _marks_below(figure, axes[:-1], ticks, (low, high))
    style = matplotlib.rcParams
    for axis in axes[:-1]:
        axis.set_xlim(low, high)
        axis.add_collection(LineCollection(
            [((v, 0), (v, 1)) for v in ticks], colors=style["grid.color"], alpha=0.3,
            linewidths=style["grid.linewidth"], linestyles=style["grid.linestyle"],
            zorder=1.5, transform=axis.get_xaxis_transform()), autolim=False)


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
    _boxes(axis, [column[~np.isnan(column)] for column in columns])
    axis.set_xticks(range(1, len(frame.species) + 1))
    axis.set_xticklabels(frame.species, rotation=90)
    _save(frame.figure, path)


def _boxes(axis, columns):
    """Box plots of the columns at 1, 2, ...: boxes from the quartiles, whiskers to the 5th
    and 95th percentiles, the values beyond as dots, as `Axes.boxplot(columns, whis=(5, 95),
    sym=".")` draws them, but each kind of line one collection (boxplot makes six lines a
    box) and the dots one line."""
    count = len(columns)
    stats = cbook.boxplot_stats(columns, whis=(5, 95))
    width = float(np.clip(0.15 * (count - 1), 0.15, 0.5))
    boxes, whiskers, caps, medians, fliers_x, fliers_y = [], [], [], [], [], []
    for position, stat in enumerate(stats, start=1):
        left, right = position - width / 2, position + width / 2
        q1, q3, low, high = stat["q1"], stat["q3"], stat["whislo"], stat["whishi"]
        boxes.append([(left, q1), (right, q1), (right, q3), (left, q3), (left, q1)])
        whiskers += [[(position, q1), (position, low)], [(position, q3), (position, high)]]
        caps += [[(position - width / 4, y), (position + width / 4, y)] for y in (low, high)]
        medians.append([(left, stat["med"]), (right, stat["med"])])
        fliers_x += [position] * len(stat["fliers"])
        fliers_y += list(stat["fliers"])
    style = matplotlib.rcParams

    def lines(segments, kind, zorder=2):
        segments = [s for s in segments if np.isfinite(s).all()]  # a column without values
        axis.add_collection(LineCollection(
            segments, colors=style[f"boxplot.{kind}props.color"],
            linewidths=style[f"boxplot.{kind}props.linewidth"],
            linestyles=style[f"boxplot.{kind}props.linestyle"], capstyle="projecting",
            joinstyle="round", zorder=zorder))

    lines(boxes, "box")
    lines(whiskers, "whisker")
    lines(caps, "cap")
    axis.plot(fliers_x, fliers_y, linestyle="none", marker=".", markersize=3,
              markerfacecolor=style["boxplot.flierprops.markerfacecolor"],
              markeredgecolor=style["boxplot.flierprops.markeredgecolor"],
              markeredgewidth=style["boxplot.flierprops.markeredgewidth"])
    lines(medians, "median", zorder=2.1)
    axis.set_xlim(0.5, count + 0.5)


def _scatter_panels(count, columns, panel, left, wgap, hgap, bottom, top, fontsizes):
    """A figure with `count` square scatter panels in rows of `columns` (only the panels
    needed are made); the axes in reading order. Their ticks are drawn by `_panel_ticks`."""
    rows = math.ceil(count / columns)
    width = left + columns * panel + (columns - 1) * wgap + EDGE
    height = top + rows * panel + (rows - 1) * hgap + bottom
    figure = _figure(width, height)
    grid = _grid(figure, rows, columns, left, EDGE, top, bottom, hgap, wgap)
    axes = []
    for index in range(count):
        axis = figure.add_subplot(grid[index // columns, index % columns])
        axis.xaxis.set_major_locator(NullLocator())
        axis.yaxis.set_major_locator(NullLocator())
        axis.set_facecolor("none")  # the points lie under the panels (`_points`)
        axis.set_zorder(POINTS_ZORDER + 1)
        axes.append(axis)
    return figure, axes, rows


POINTS_ZORDER = 1  # the figure's scatter points: under the panels, over the background
PANEL_TICK = 2.5  # points: the length of a panel's tick marks
PANEL_TICK_PAD = 3.5  # points between a tick mark and its label
PANEL_LABEL_PAD = 4.0  # points between the tick labels and the axis label


def _panel_ticks(figure, axes, fontsize):
    """The ticks of many small panels, drawn as one collection of tick marks and the labels
    as texts of the figure, where matplotlib's own ticks would make and draw five artists for
    every tick of every panel (most of the time such a picture takes). They stand where
    matplotlib puts them: at most 5 round steps a side (`TICK_STEPS`), the marks outward, the
    labels as its ScalarFormatter writes them, the axis labels beyond them. Called when the
    panels' limits are final."""
    marks, texts = [], []
    tick, pad = PANEL_TICK / 72, (PANEL_TICK + PANEL_TICK_PAD) / 72
    width, height = figure.get_size_inches()
    font = FontProperties(size=fontsize)
    label_height = _text_height(fontsize)
    for axis in axes:
        box = axis.get_position()
        x0, x1, y0, y1 = box.x0 * width, box.x1 * width, box.y0 * height, box.y1 * height
        widest = 0.0
        for which in "xy":
            low, high = axis.get_xlim() if which == "x" else axis.get_ylim()
            values, labels, offset = _tick_values(low, high)
            if which == "x":
                places = x0 + (values - low) / (high - low) * (x1 - x0)
                marks += [((v, y0), (v, y0 - tick)) for v in places]
                texts += [(v, y0 - pad, label, "center", "top") for v, label in zip(places, labels)]
                if offset:
                    texts.append((x1, y0 - pad - label_height, offset, "right", "top"))
                axis.xaxis.set_label_coords(
                    0.5, -(pad + label_height * (2 if offset else 1) + PANEL_LABEL_PAD / 72)
                    / (y1 - y0))
            else:
                places = y0 + (values - low) / (high - low) * (y1 - y0)
                marks += [((x0, v), (x0 - tick, v)) for v in places]
                texts += [(x0 - pad, v, label, "right", "center_baseline")
                          for v, label in zip(places, labels)]
                widest = _text_width(labels, fontsize)
                if offset:
                    texts.append((x0, y1 + 2 / 72, offset, "left", "bottom"))
        axis.yaxis.set_label_coords(-(pad + widest + PANEL_LABEL_PAD / 72) / (x1 - x0), 0.5)
    _marks(figure, marks)
    for x, y, text, ha, va in texts:
        figure.text(x, y, text, fontproperties=font, ha=ha, va=va,
                    transform=figure.dpi_scale_trans)


def _tick_values(low, high):
    """The ticks of a panel's axis from low to high: values, labels and the offset (or
    scale) matplotlib writes at the end of the axis, "" when none."""
    values = MaxNLocator(5, steps=TICK_STEPS).tick_values(low, high)
    span = abs(high - low)
    values = values[(values >= min(low, high) - 1e-10 * span)
                    & (values <= max(low, high) + 1e-10 * span)]
    formatter = ScalarFormatter()
    formatter.create_dummy_axis()
    formatter.axis.set_view_interval(low, high)
    formatter.axis.set_data_interval(low, high)
    labels = formatter.format_ticks(list(values))
    return values, labels, formatter.get_offset()


def _text_height(size):
    """The height of a line of digits at a font size, in inches."""
    renderer = RendererAgg(1, 1, 72)
    _, height, _ = renderer.get_text_width_height_descent("0123456789", FontProperties(size=size),
                                                          ismath=False)
    return height / 72.0


def _points(axis, x, y, color):
    """A panel's scatter of points, drawn as one picture with the points of every other
    panel: the points of a figure's panels are figure artists, one after the other, and
    matplotlib makes one raster image of such a run of rasterized artists (one image a panel
    costs a raster of the whole figure each). The panels stand above them with a transparent
    background (`_scatter_panels`), so that the lines and spines still lie over the points,
    and each panel's points are clipped to it; the panel's limits take in its points."""
    points, = axis.plot(x, y, linestyle="none", marker="o", markersize=2,
                        markeredgewidth=matplotlib.rcParams["lines.linewidth"], color=color,
                        alpha=0.6)
    points.remove()  # from the panel, whose data limits keep its points
    points.set_rasterized(True)
    points.set_zorder(POINTS_ZORDER)
    axis.figure.add_artist(points)
    points.set_clip_path(axis.patch)


def observed_predicted_frame(species, samples, factors):
    m = len(species)
    columns = min(6, m)
    figure, axes, rows = _scatter_panels(m, columns, 1.75, 0.6, 0.5, 0.5, 0.5, 0.7, 6)
    for j, axis in enumerate(axes):  # the labels' places are set with the ticks
        if j % columns == 0:
            axis.set_ylabel("observed", fontsize=7)
        if j // columns == rows - 1 or j + columns >= m:
            axis.set_xlabel("predicted", fontsize=7)
    _title(figure, "Observed against predicted, per species (line: 1:1)", 0.7)
    return Frame(figure, axes, species=list(species))


def observed_predicted_fill(frame, result, path):
    dataset = result.dataset
    predicted = result.g @ result.f
    for j, axis in enumerate(frame.axes):
        mask = dataset.included[:, j]
        obs, pred = dataset.x[mask, j], predicted[mask, j]
        _points(axis, pred, obs, color="C0")
        top = max(obs.max(initial=0), pred.max(initial=0)) * 1.05 or 1.0
        axis.plot([0, top], [0, top], color="grey", linewidth=0.7)
        if mask.sum() > 2 and pred.std() > 0:
            slope = float(np.polyfit(pred, obs, 1)[0])
            r2 = float(np.corrcoef(pred, obs)[0, 1] ** 2)
            axis.set_title(f"{frame.species[j]}  slope {slope:.2f}  r² {r2:.2f}", fontsize=8,
                           y=1)
        else:
            axis.set_title(frame.species[j], fontsize=8, y=1)
    _panel_ticks(frame.figure, frame.axes, 6)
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
        _points(axis, values[:, a], values[:, b], color="C0")
        axis.set_xlim(left=0)
        axis.set_ylim(bottom=0)
    _panel_ticks(frame.figure, frame.axes, 7)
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
