"""The pictures of a fit and of a sweep, as SVG files (matplotlib, no display needed)."""

import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

plt.rcParams["svg.hashsalt"] = "tulm"  # the same picture gives the same file
plt.rcParams["svg.fonttype"] = "none"


def _save(figure, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, format="svg", metadata={"Date": None})
    plt.close(figure)


def _dates(labels):
    """The sample labels as dates when they all read as dates, else None."""
    try:
        parsed = pd.to_datetime(pd.Series(labels), errors="raise", format="mixed")
    except (ValueError, TypeError):
        try:
            parsed = pd.to_datetime(pd.Series(labels), errors="raise", dayfirst=True)
        except (ValueError, TypeError):
            return None
    return parsed


def _species_bars(frame, path, title, ylabel, height, heights, scale):
    """One panel of bars per factor (a column of frame) over the species (its rows); heights
    maps a factor's values to the bars, scale sets up the value axis of a panel."""
    p = frame.shape[1]
    species = list(frame.index)
    figure, axes = plt.subplots(p, 1, figsize=(max(8, 0.32 * len(species) + 2), height * p + 0.8),
                                sharex=True, squeeze=False)
    for k, axis in enumerate(axes[:, 0]):
        axis.bar(range(len(species)), heights(frame.iloc[:, k].to_numpy()), color=f"C{k}")
        scale(axis)
        axis.set_ylabel(ylabel)
        axis.set_title(frame.columns[k], loc="left", fontsize=10)
        axis.grid(axis="y", alpha=0.3)
    axes[-1, 0].set_xticks(range(len(species)))
    axes[-1, 0].set_xticklabels(species, rotation=90)
    axes[-1, 0].set_xlabel("species")
    figure.suptitle(title)
    figure.tight_layout()
    _save(figure, path)


def profiles(result, path):
    frame = result.profiles
    # Six decades below the largest value: trace species show, elements at zero do not
    # stretch the axis to 1e-14.
    top = float(np.nanmax(frame.to_numpy())) if frame.size else 1.0
    low = 10 ** math.floor(math.log10(top * 1e-6)) if top > 0 else 1e-3

    def scale(axis):
        axis.set_yscale("log")
        axis.set_ylim(bottom=low)

    _species_bars(frame, path,
                  "Profiles (concentration each factor gives each species, mean contribution)",
                  "concentration", 2.1, lambda values: np.where(values > 0, values, np.nan), scale)


def profiles_percent(result, path):
    _species_bars(result.profiles_percent, path,
                  "Share of each species' modelled total explained by each factor",
                  "% of species", 1.8, lambda values: values,
                  lambda axis: axis.set_ylim(0, 100))


def contributions(result, path):
    frame = result.contributions
    p = frame.shape[1]
    dates = _dates(list(frame.index))
    x = dates if dates is not None else np.arange(1, len(frame) + 1)
    figure, axes = plt.subplots(p, 1, figsize=(10, 1.9 * p + 0.8), sharex=True, squeeze=False)
    for k, axis in enumerate(axes[:, 0]):
        axis.plot(x, frame.iloc[:, k].to_numpy(), color=f"C{k}", linewidth=0.9)
        axis.axhline(1.0, color="grey", linewidth=0.6, linestyle=":")
        axis.set_ylabel("contribution\n(mean 1)")
        axis.set_title(frame.columns[k], loc="left", fontsize=10)
        axis.grid(alpha=0.3)
    axes[-1, 0].set_xlabel("date" if dates is not None else "sample")
    figure.suptitle("Contributions of the factors against the sample dates")
    figure.autofmt_xdate()
    figure.tight_layout()
    _save(figure, path)


def residuals(result, path):
    frame = result.residuals
    species = list(frame.columns)
    data = [frame[name].dropna().to_numpy() for name in species]
    figure, axis = plt.subplots(figsize=(max(8, 0.32 * len(species) + 2), 4.5))
    axis.boxplot(data, whis=(5, 95), sym=".", flierprops={"markersize": 3})
    for level in (-3, 3):
        axis.axhline(level, color="C3", linewidth=0.8, linestyle="--")
    axis.axhline(0, color="grey", linewidth=0.6)
    axis.set_xticks(range(1, len(species) + 1))
    axis.set_xticklabels(species, rotation=90)
    axis.set_xlabel("species")
    axis.set_ylabel("scaled residual (residual / uncertainty)")
    axis.set_title("Scaled residuals per species (box: quartiles, whiskers: 5-95 %, dashed: ±3)")
    axis.grid(axis="y", alpha=0.3)
    figure.tight_layout()
    _save(figure, path)


def observed_predicted(result, path):
    dataset = result.dataset
    predicted = result.g @ result.f
    m = len(dataset.species)
    columns = min(6, m)
    rows = math.ceil(m / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(2.4 * columns, 2.3 * rows + 0.6),
                                squeeze=False)
    for j in range(rows * columns):
        axis = axes[j // columns, j % columns]
        if j >= m:
            axis.axis("off")
            continue
        mask = dataset.included[:, j]
        obs, pred = dataset.x[mask, j], predicted[mask, j]
        axis.scatter(pred, obs, s=4, alpha=0.6, color="C0", rasterized=True)
        top = max(obs.max(initial=0), pred.max(initial=0)) * 1.05 or 1.0
        axis.plot([0, top], [0, top], color="grey", linewidth=0.7)
        if mask.sum() > 2 and pred.std() > 0:
            slope = float(np.polyfit(pred, obs, 1)[0])
            r2 = float(np.corrcoef(pred, obs)[0, 1] ** 2)
            axis.set_title(f"{dataset.species[j]}  slope {slope:.2f}  r² {r2:.2f}", fontsize=8)
        else:
            axis.set_title(dataset.species[j], fontsize=8)
        axis.tick_params(labelsize=6)
        if j % columns == 0:
            axis.set_ylabel("observed", fontsize=7)
        if j // columns == rows - 1 or j + columns >= m:
            axis.set_xlabel("predicted", fontsize=7)
    figure.suptitle("Observed against predicted, per species (line: 1:1)")
    figure.tight_layout()
    _save(figure, path)


def gspace(result, path):
    frame = result.contributions
    p = frame.shape[1]
    if p < 2:
        return False
    pairs = [(a, b) for a in range(p) for b in range(a + 1, p)]
    columns = min(4, len(pairs))
    rows = math.ceil(len(pairs) / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(3 * columns, 3 * rows + 0.5),
                                squeeze=False)
    for index in range(rows * columns):
        axis = axes[index // columns, index % columns]
        if index >= len(pairs):
            axis.axis("off")
            continue
        a, b = pairs[index]
        axis.scatter(frame.iloc[:, a], frame.iloc[:, b], s=4, alpha=0.6, rasterized=True)
        axis.set_xlabel(frame.columns[a], fontsize=8)
        axis.set_ylabel(frame.columns[b], fontsize=8)
        axis.set_xlim(left=0)
        axis.set_ylim(bottom=0)
        axis.tick_params(labelsize=7)
    figure.suptitle("G-space: contributions of one factor against another (edges along the "
                    "axes: a well-rotated solution)", fontsize=10)
    figure.tight_layout()
    _save(figure, path)
    return True


FIT_PLOTS = ("profiles", "profiles_percent", "contributions", "residuals",
             "observed_predicted", "gspace")


def _draw(name, result, folder):
    globals()[name](result, folder / f"{name}.svg")


def fit_plots(result, folder, jobs=None):
    """Draws the pictures of a fit into folder, side by side in processes of their own when
    more than one core may be used (each picture takes a few tenths of a second)."""
    import concurrent.futures
    import multiprocessing

    from .engine import default_jobs

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    jobs = default_jobs() if jobs is None else jobs
    if jobs < 2 or "fork" not in multiprocessing.get_all_start_methods():
        for name in FIT_PLOTS:
            _draw(name, result, folder)
        return
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(min(jobs, len(FIT_PLOTS)), mp_context=context) as pool:
        for future in [pool.submit(_draw, name, result, folder) for name in FIT_PLOTS]:
            future.result()


def sweep_plot(table, robust, path):
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    left.plot(table["factors"], table["q_over_qexp"], marker="o")
    left.axhline(1.0, color="grey", linestyle=":")
    left.set_xlabel("factors p")
    left.set_ylabel(f"Q {'robust' if robust else 'true'} / Q expected")
    left.set_title("Q / Q expected")
    left.grid(alpha=0.3)
    right.bar(table["factors"], table["q_drop"].fillna(0))
    right.set_xlabel("factors p")
    right.set_ylabel("drop of Q from p - 1")
    right.set_title("What one more factor gains")
    right.grid(axis="y", alpha=0.3)
    for axis in (left, right):
        axis.set_xticks(list(table["factors"]))
    figure.tight_layout()
    _save(figure, path)
