"""chart.png: every program's counted runs on one time axis, fastest at the top; drawn as
text in chart.txt without matplotlib."""

from collections.abc import Sequence

from .. import report
from ..analysis import Analysis
from ..model import Run
from ._drawing import MISSING, axis_line, png, pyplot

PLACE = 5
NAMES = ("chart.png", "chart.txt")


def counted_samples(analysis: Analysis, runs: Sequence[Run]) -> list[tuple[str, list[int], float]]:
    """(name, reported milliseconds of its counted runs, median) for each program with
    any, in the results' order."""
    return [(r.name, [run.reported_ms for run in runs if run.program == r.name and run.counted], r.summary.median)
            for r in analysis.results if r.summary is not None]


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


def png_chart(plt, analysis: Analysis, runs: Sequence[Run], title: str) -> bytes:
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
    return png(plt, fig)


def files(comparison):
    plt = pyplot()
    if plt is None:
        return [("chart.txt", text_chart(comparison.analysis, comparison.runs).encode(), MISSING)]
    title = f"Reported time of each counted run\n{report.sampling_text(comparison.settings)}; red line: median"
    return [("chart.png", png_chart(plt, comparison.analysis, comparison.runs, title), None)]
