"""chart.png: every program's counted runs on one time axis, fastest at the top; drawn as
text in chart.txt without matplotlib."""

from collections.abc import Sequence

from ... import timing
from .. import escape, report
from ...deciding.analysis import Analysis
from ...deciding.pairing import is_busy
from ...records.model import Run
from ._drawing import MISSING, axis_line, empty, png, pyplot

PLACE = 5
NAMES = ("chart.png", "chart.txt")


def counted_samples(analysis: Analysis, counted: Sequence[Run]) -> list[tuple[str, list[int], float]]:
    """(name, reported milliseconds of its counted runs, median) for each program with
    any, in the results' order."""
    return [(r.name, [run.reported_ms for run in counted if run.program == r.name], r.summary.median)
            for r in analysis.results if r.summary is not None]


def counted_of(comparison) -> list[Run]:
    return [run for run in comparison.runs if comparison.counts(run)]


def text_chart(analysis: Analysis, counted: Sequence[Run], width: int = 60) -> str:
    """One line per program, each run a mark on a shared axis and M at the median."""
    samples = counted_samples(analysis, counted)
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
        lines.append(f"{escape.terminal(name):<{label}}  {''.join(line)}")
    lines.append(axis_line(label, low, high, width, " ms", 0))
    return "\n".join(lines) + "\n"


def png_chart(plt, comparison) -> bytes:
    """Above, each program's counted runs on one time axis; below, the same runs in the order
    they were made, so that a machine that slowed as the comparison went is seen."""
    analysis = comparison.analysis
    samples = counted_samples(analysis, counted_of(comparison))
    names = [name for name, _, _ in samples][::-1]  # matplotlib draws the first row at the bottom
    rows_height = 1.2 + 0.55 * max(len(names), 1)
    fig, (ax, over_time) = plt.subplots(2, 1, figsize=(9, rows_height + 3.6), dpi=120,
                                        gridspec_kw={"height_ratios": [rows_height, 3.0]})
    if not samples:
        fig.delaxes(over_time)
        empty(ax, "no counted runs to chart")
        return png(plt, fig)
    by_row(plt, ax, comparison, names, [v for _, v, _ in samples][::-1])
    in_time_order(over_time, comparison, [name for name, _, _ in samples])
    return png(plt, fig)


def by_row(plt, ax, comparison, names, values):
    """Each program's runs on one row, a box of the middle half, the median marked."""
    runs = counted_of(comparison)
    ax.boxplot(values, vert=False, widths=0.5, showfliers=False, medianprops={"color": "tab:red", "linewidth": 2})
    ax.set_yticks(range(1, len(names) + 1), [escape.plot(name) for name in names])
    kinds = {"quiet": False, "busy": False}
    for row, name in enumerate(names, start=1):
        counted = [run for run in runs if run.program == name]
        # Runs spread a little across their row so that equal times stay visible.
        for busy, colour, marker in ((False, "tab:blue", "o"), (True, "tab:orange", "x")):
            shown = [(i, run) for i, run in enumerate(counted) if is_busy(run) == busy]
            kinds["busy" if busy else "quiet"] |= bool(shown)
            ax.scatter([run.reported_ms for _, run in shown], [row + ((i % 5) - 2) * 0.05 for i, _ in shown],
                       s=14, color=colour, marker=marker, alpha=0.7, zorder=3)
    # The legend names what is drawn, and only that.
    handles = [plt.Line2D([], [], color="tab:red", linewidth=2, label="median")]
    if kinds["quiet"]:
        handles.append(plt.Line2D([], [], color="tab:blue", marker="o", linestyle="", label="a run"))
    if kinds["busy"]:
        handles.append(plt.Line2D([], [], color="tab:orange", marker="x", linestyle="", label="a run on a busy machine"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="x-small", frameon=False)
    ax.set_xlabel(f"{report.times_text(comparison.analysis).lower()} (ms); boxes: middle half of the runs")
    ax.set_title("Each counted run, fastest program at the top", fontsize="medium")
    # Beside the panel, under its legend: above it the line would crowd the title.
    ax.text(1.01, 0.0, f"seed {comparison.settings.seed}\n{report.plural(len(runs), 'counted run')}",
            transform=ax.transAxes, fontsize="x-small", color="dimgray", va="bottom")
    ax.grid(axis="x", alpha=0.3)


def in_time_order(ax, comparison, names):
    """Every counted run in the order it was made: by when it started where the runs say,
    else by its place in the comparison."""
    counted = [run for run in counted_of(comparison) if run.program in names]
    timed = all(run.started is not None for run in counted)
    first = min((run.started for run in counted), default=0) if timed else 0
    for n, name in enumerate(names):
        own = [(i, run) for i, run in enumerate(counted) if run.program == name]
        xs = [(run.started - first) / 60 if timed else i for i, run in own]
        ax.plot(xs, [run.reported_ms for _, run in own], marker="o", markersize=3, linewidth=0.8, alpha=0.8,
                color=f"C{n % 10}", label=escape.plot(name))
    ax.set_xlabel("minutes since the first counted run" if timed else "the runs in the order they were made")
    ax.set_ylabel("ms, as timed" if comparison.analysis.timing.by != timing.BENCHMARK else "reported ms")
    ax.set_title("The same runs in the order they were made: a machine that slowed shows here", fontsize="medium")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="x-small", frameon=False)
    ax.grid(alpha=0.3)


def files(comparison):
    plt = pyplot()
    if plt is None:
        return [("chart.txt", text_chart(comparison.analysis, counted_of(comparison)).encode(), MISSING)]
    return [("chart.png", png_chart(plt, comparison), None)]
