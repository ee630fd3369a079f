"""The charts: chart.png, every program's runs on one time axis, fastest at the top; and
verdicts.png, each program's ratio to the reference with its interval against the band
of the precision asked. Without matplotlib the same pictures are drawn as text."""

import math
from collections.abc import Sequence
from pathlib import Path

from .model import Run
from .results import Analysis


def counted_samples(analysis: Analysis, runs: Sequence[Run]) -> list[tuple[str, list[int], float]]:
    """(name, reported milliseconds of its counted runs, median) for each program with
    any, in the results' order."""
    return [(r.name, [run.reported_ms for run in runs if run.program == r.name and run.counted], r.summary.median)
            for r in analysis.results if r.summary is not None]


def ratios(analysis: Analysis) -> list[tuple[str, float, float, float, str]]:
    """(name, ratio, low, high, verdict) for each program with a bounded ratio."""
    return [(r.name, r.ratio.value, r.ratio.low, r.ratio.high, r.verdict) for r in analysis.results
            if r.ratio is not None and not math.isinf(r.ratio.high)]


def axis_line(label: int, low: float, high: float, width: int, unit: str, digits: int) -> str:
    left, right = f"{low:.{digits}f}{unit}", f"{high:.{digits}f}{unit}"
    return f"{'':<{label}}  {left}{'':>{max(width - len(left) - len(right) + 1, 1)}}{right}"


def text_chart(analysis: Analysis, runs: Sequence[Run], width: int = 60) -> str:
    """One line per program, each run a mark on a shared axis and M at the median."""
    samples = counted_samples(analysis, runs)
    if not samples:
        return "no counted runs to chart\n"
    low = min(min(v) for _, v, _ in samples)
    high = max(max(v) for _, v, _ in samples)
    span = max(high - low, 1)
    label = max(len(name) for name, _, _ in samples)
    lines = []
    for name, values, median in samples:
        line = [" "] * (width + 1)
        for v in values:
            line[round((v - low) / span * width)] = "|"
        line[round((median - low) / span * width)] = "M"
        lines.append(f"{name:<{label}}  {''.join(line)}")
    lines.append(axis_line(label, low, high, width, " ms", 0))
    return "\n".join(lines) + "\n"


def text_verdicts(analysis: Analysis, width: int = 60) -> str:
    """One line per ratio: its interval as dashes, R at the estimate, on an axis that
    shows 1 and the precision band as : marks."""
    found = ratios(analysis)
    if not found:
        return "no ratios to chart\n"
    band = (1 - analysis.precision, 1 + analysis.precision)
    low = min([lo for _, _, lo, _, _ in found] + [band[0]])
    high = max([hi for _, _, _, hi, _ in found] + [band[1]])
    span = high - low
    label = max(len(name) for name, *_ in found)

    def at(x):
        return round((x - low) / span * width)
    lines = []
    for name, value, lo, hi, verdict in found:
        line = [" "] * (width + 1)
        for x in (*band, 1.0):
            line[at(x)] = ":"
        for i in range(at(lo), at(hi) + 1):
            line[i] = "-"
        line[at(value)] = "R"
        lines.append(f"{name:<{label}}  {''.join(line)}  {verdict}")
    lines.append(axis_line(label, low, high, width, "", 3))
    return "\n".join(lines) + "\n"


def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")  # no display: the charts only go to files
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


def write_png(analysis: Analysis, runs: Sequence[Run], path: Path, title: str) -> bool:
    """Draws the run chart into path; False, having written nothing, without matplotlib."""
    plt = pyplot()
    if plt is None:
        return False
    samples = counted_samples(analysis, runs)
    names = [name for name, _, _ in samples][::-1]  # matplotlib draws the first row at the bottom
    values = [v for _, v, _ in samples][::-1]
    fig, ax = plt.subplots(figsize=(9, 1.2 + 0.6 * max(len(names), 1)), dpi=120)
    if samples:
        ax.boxplot(values, vert=False, widths=0.5, showfliers=False,
                   medianprops={"color": "tab:red", "linewidth": 2})
        ax.set_yticks(range(1, len(names) + 1), names)
        for row, v in enumerate(values, start=1):
            # Runs spread a little across their row so that equal times stay visible.
            offsets = [row + ((i % 5) - 2) * 0.05 for i in range(len(v))]
            ax.scatter(v, offsets, s=14, color="tab:blue", alpha=0.7, zorder=3)
    ax.set_xlabel("reported time for 50000 passes (ms)")
    ax.set_title(title)
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


VERDICT_COLOURS = {"faster": "tab:green", "slower": "tab:red", "same": "tab:blue", "undecided": "tab:gray"}


def write_verdicts_png(analysis: Analysis, path: Path, title: str) -> bool:
    """Draws the verdict chart into path; False, having written nothing, without matplotlib."""
    plt = pyplot()
    if plt is None:
        return False
    found = ratios(analysis)[::-1]
    fig, ax = plt.subplots(figsize=(9, 1.4 + 0.5 * max(len(found), 1)), dpi=120)
    ax.axvspan(1 - analysis.precision, 1 + analysis.precision, color="tab:blue", alpha=0.12,
               label=f"±{analysis.precision * 100:g} % asked")
    ax.axvline(1.0, color="black", linewidth=1)
    for row, (name, value, lo, hi, verdict) in enumerate(found, start=1):
        colour = VERDICT_COLOURS.get(verdict, "black")
        ax.errorbar(value, row, xerr=[[value - lo], [hi - value]], fmt="o", color=colour, capsize=4)
        ax.annotate(verdict, (hi, row), xytext=(6, -3), textcoords="offset points", color=colour)
    ax.set_yticks(range(1, len(found) + 1), [name for name, *_ in found])
    ax.set_ylim(0.4, len(found) + 0.6)
    ax.set_xlabel(f"time over the reference's ({analysis.reference}), with its 95 % interval")
    ax.set_title(title)
    ax.grid(axis="x", alpha=0.3)
    ax.legend(loc="lower right", fontsize="small")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True
