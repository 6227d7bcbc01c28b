"""Pictures of the uncertainty estimates: one panel per factor, the species along the axis,
the base value as a dot and the interval of each estimate as bars, on a log scale so that
trace species show."""

from __future__ import annotations

import numpy as np


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _panels(plt, base, title):
    p = base.p
    fig, axes = plt.subplots(p, 1, figsize=(max(8.0, 0.42 * base.m + 2.5), 2.3 * p + 1.0), sharex=True, squeeze=False)
    fig.suptitle(title + f"\na triangle: the value goes below {FLOOR:g} times the factor's largest value (to 0)",
                 fontsize=10, y=0.995)
    return fig, axes[:, 0]


def _finish(fig, axes, base, path, ylabel):
    from .plots import plain_labels

    x = np.arange(base.m)
    for ax in axes:
        ax.set_yscale("log")
        ax.set_ylabel(ylabel)
        ax.grid(True, axis="y", alpha=0.3)
    axes[-1].set_xticks(x)
    axes[-1].set_xticklabels(plain_labels(base.species), rotation=60, ha="right")
    axes[-1].set_xlabel("species")
    fig.tight_layout(rect=(0, 0, 1, 0.91))
    fig.savefig(path, format="svg")


FLOOR = 1e-4  # the lowest value shown in a panel, relative to the factor's largest


def _floor(base, k):
    top = float(base.f[k].max())
    return FLOOR * top if top > 0 else 1e-12


def _shown(values, lo, ax, x, colour):
    """Values clipped to the panel's floor; those below it (0, a limit) get a small triangle."""
    values = np.asarray(values, dtype=float)
    below = np.isfinite(values) & (values < lo)
    if below.any():
        ax.plot(np.asarray(x)[below], np.full(below.sum(), lo), "v", color=colour, ms=3.5)
    return np.maximum(values, lo)


def plot_bs(est, base, folder):
    plt = _pyplot()
    t = est.tables["bs.csv"]
    fig, axes = _panels(plt, base, f"Bootstrap: profiles of {est.summary['runs']} runs "
                        "(box 25-75 %, whiskers 5-95 %, dot the base run)")
    x = np.arange(base.m)
    for k, ax in enumerate(axes):
        lo = _floor(base, k)
        sub = t[t.factor == base.factors[k]].set_index("species").loc[base.species]
        share = est.summary["mapped_share"][base.factors[k]]
        p05 = _shown(sub["p05"], lo, ax, x, "0.4")
        p25, p75, p95 = (np.maximum(sub[c].to_numpy(float), lo) for c in ("p25", "p75", "p95"))
        ax.vlines(x, p05, p95, color="0.4", lw=1)
        ax.bar(x, p75 - p25, bottom=p25, width=0.6, color="tab:blue", alpha=0.5, label="25-75 %")
        ax.plot(x, np.maximum(sub["base"].to_numpy(float), lo), "o", color="black", ms=3.5, label="base run")
        ax.set_title(f"{base.factors[k]} (mapped in {100 * share:.0f} % of runs)", fontsize=9, loc="left")
        ax.set_ylim(bottom=lo / 2)
    fig.legend(*axes[0].get_legend_handles_labels(), fontsize=8, loc="upper center", bbox_to_anchor=(0.5, 0.945),
               ncol=2)
    path = folder / "bs.svg"
    _finish(fig, axes, base, path, "concentration")
    plt.close(fig)
    return path


def _plot_intervals(est, base, folder, name, title, lowcol, highcol):
    plt = _pyplot()
    t = est.tables[name + ".csv"]
    levels = sorted(t.dqmax.unique())
    fig, axes = _panels(plt, base, title)
    x = np.arange(base.m)
    width = 0.8 / max(len(levels), 1)
    colours = plt.cm.viridis(np.linspace(0.1, 0.85, len(levels)))
    for k, ax in enumerate(axes):
        lo = _floor(base, k)
        fk = t[t.factor == base.factors[k]]
        for i, dq in enumerate(levels):
            sub = fk[fk.dqmax == dq].set_index("species").reindex(base.species)
            xi = x - 0.4 + width * (i + 0.5)
            low = _shown(sub[lowcol], lo, ax, xi, colours[i])
            high = np.maximum(sub[highcol].to_numpy(float), lo)
            ax.vlines(xi, low, high, color=colours[i], lw=2.2, label=f"dQmax {dq:g}" if k == 0 else None)
        ax.plot(x, np.maximum(base.f[k], lo), "o", color="black", ms=3.5, label="base run" if k == 0 else None)
        ax.set_title(base.factors[k], fontsize=9, loc="left")
        ax.set_ylim(bottom=lo / 2)
    fig.legend(*axes[0].get_legend_handles_labels(), fontsize=8, loc="upper center", bbox_to_anchor=(0.5, 0.945),
               ncol=len(levels) + 1)
    path = folder / f"{name}.svg"
    _finish(fig, axes, base, path, "concentration")
    plt.close(fig)
    return path


def plot(est, base, folder):
    if est.kind == "bs":
        return plot_bs(est, base, folder)
    if est.kind == "disp":
        return _plot_intervals(est, base, folder, "disp", "Displacement: lowest and highest value of each "
                               "profile element while Q rises by at most dQmax (dot: base run)", "low", "high")
    return _plot_intervals(est, base, folder, "bsdisp", "BS-DISP: 5 % of the lowest to 95 % of the highest "
                           "values over the bootstrap runs, per dQmax (dot: base run)", "low", "high")
