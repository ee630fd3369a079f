"""chart.png: every program's counted runs on one time axis, fastest at the top; drawn as
text in chart.txt without matplotlib."""

import statistics
from collections.abc import Sequence

from ...base import timing
from .. import escape, report
from ...deciding.analysis import Analysis
from ...deciding.pairing import is_busy
from ...base.model import Run
from ..drawing import MISSING, axis_line, empty, png, pyplot

PLACE = 5
NAMES = ("chart.png", "chart.txt")


def counted_samples(analysis: Analysis, counted: Sequence[Run]) -> list[tuple[str, list[int], float]]:
    """(name, reported milliseconds of its counted runs, median) for each program with
    any, in the results' order."""
    return [(r.name, [run.reported_ms for run in counted if run.program == r.name], r.summary.median)
            for r in analysis.results if r.summary is not None]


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
    samples = counted_samples(analysis, comparison.counted())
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
    runs = comparison.counted()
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


# The programs' colours in the panel of the runs in time: none of them the colours the
# panel above gives a run (blue) or a busy run (orange), so that no colour means two things.
PROGRAM_COLOURS = ("tab:green", "tab:purple", "tab:brown", "tab:pink", "tab:olive", "tab:cyan", "tab:red",
                   "tab:gray", "black", "gold")
# A stretch this long with no run begun is a comparison stopped and resumed (or held up).
PAUSE_S = 60.0


def rolling_median(values: Sequence[float], width: int) -> list[float]:
    """Each value's median with its neighbours, `width` of them in all where there are."""
    half = width // 2
    return [statistics.median(values[max(0, i - half):i + half + 1]) for i in range(len(values))]


def pauses(starts: Sequence[float]) -> list[tuple[float, float]]:
    """Each stretch with no run begun for PAUSE_S or more: (its start, its end)."""
    ordered = sorted(starts)
    return [(a, b) for a, b in zip(ordered, ordered[1:]) if b - a >= PAUSE_S]


def stretches(times: Sequence[float], gaps: Sequence[tuple[float, float]]) -> list[tuple[int, int]]:
    """The (start, end) slices of the ordered times that no gap falls inside."""
    cuts = [i for i in range(1, len(times)) if any(times[i - 1] <= a and b <= times[i] for a, b in gaps)]
    bounds = [0, *cuts, len(times)]
    return [(a, b) for a, b in zip(bounds, bounds[1:]) if b > a]


def in_time_order(ax, comparison, names):
    """Every counted run in the order it was made, a point each (the lanes' runs interleave,
    and a line through them would zigzag from lane to lane), with each program's rolling
    median through them; by when each started where the runs say, else by its place in the
    comparison. A stretch with no run (a stop and a resume) is marked."""
    counted = [run for run in comparison.counted() if run.program in names]
    timed = all(run.started is not None for run in counted)
    first = min((run.started for run in counted), default=0) if timed else 0
    gaps = pauses([run.started for run in counted]) if timed else []
    for n, name in enumerate(names):
        own = sorted(((run.started if timed else i, run) for i, run in enumerate(counted) if run.program == name),
                     key=lambda pair: pair[0])
        xs = [(at - first) / 60 if timed else at for at, _ in own]
        ys = [run.reported_ms for _, run in own]
        colour = PROGRAM_COLOURS[n % len(PROGRAM_COLOURS)]
        ax.scatter(xs, ys, s=6, color=colour, alpha=0.45, linewidths=0)
        medians = rolling_median(ys, max(5, len(ys) // 20))
        # The line is broken across a stretch with no run: nothing was measured there.
        for part, (start, end) in enumerate(stretches([at for at, _ in own], gaps)):
            ax.plot(xs[start:end], medians[start:end], linewidth=1.4, color=colour,
                    label=escape.plot(name) if part == 0 else None)
    if timed:
        for n, (a, b) in enumerate(gaps):
            ax.axvspan((a - first) / 60, (b - first) / 60, color="dimgray", alpha=0.15,
                       label="no run: stopped, then resumed" if n == 0 else None)
    ax.set_xlabel("minutes since the first counted run; lines: each program's rolling median" if timed
                  else "the runs in the order they were made; lines: each program's rolling median")
    ax.set_ylabel("ms, as timed" if comparison.analysis.timing.by != timing.BENCHMARK else "reported ms")
    ax.set_title("The same runs in the order they were made: a machine that slowed shows here", fontsize="medium")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="x-small", frameon=False)
    ax.grid(alpha=0.3)


def files(comparison):
    plt = pyplot()
    if plt is None:
        return [("chart.txt", text_chart(comparison.analysis, comparison.counted()).encode(), MISSING)]
    return [("chart.png", png_chart(plt, comparison), None)]
