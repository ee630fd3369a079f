"""verdicts.png: each program's ratio to the reference with its interval, against the band
of the precision asked; drawn as text in verdicts.txt without matplotlib."""

import math

from .. import escape, report
from ...deciding.analysis import Analysis
from ..drawing import MISSING, axis_line, empty, png, pyplot

PLACE = 6
NAMES = ("verdicts.png", "verdicts.txt")
COLOURS = {"faster": "tab:green", "slower": "tab:red", "same": "tab:blue", "undecided": "tab:gray",
           "by processor": "tab:purple"}


def drawn(analysis: Analysis) -> list:
    """The results with a bounded ratio to draw."""
    return [r for r in analysis.results if r.judged is not None and not math.isinf(r.judged.high)]


def left_out(analysis: Analysis) -> str | None:
    """The programs with no ratio to draw, and why: a chart that only leaves one out would
    let it pass for not compared."""
    shown = {r.name for r in drawn(analysis)}
    missing = [f"{r.name} ({'failed' if r.failures else 'no interval yet'})" for r in analysis.results
               if r.name not in shown and r.name != analysis.reference]
    return f"not drawn: {', '.join(missing)}" if missing else None


def ratios(analysis: Analysis) -> list[tuple[str, float, float, float, str]]:
    """(name, ratio, low, high, verdict) for each program with a bounded ratio."""
    return [(r.name, r.judged.value, r.judged.low, r.judged.high, r.verdict) for r in drawn(analysis)]


def text_verdicts(analysis: Analysis, design, width: int = 60) -> str:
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
    beside = {r.name: design.columns.secondary(r) for r in drawn(analysis) if design.columns.secondary(r) is not None}
    delivered = {name: ratio.value for name, (_, ratio) in beside.items()}
    lines = []
    for name, value, lo, hi, verdict in found:
        line = [" "] * (width + 1)
        for x in (*band, 1.0):
            line[at(x)] = ":"
        for i in range(at(lo), at(hi) + 1):
            line[i] = "-"
        if name in delivered and low <= delivered[name] <= high:
            line[at(delivered[name])] = "d"
        line[at(value)] = "R"
        lines.append(f"{escape.terminal(name):<{label}}  {''.join(line)}  {verdict}")
    if delivered:
        lines.append(f"R {design.columns.JUDGED}, d {next(iter(beside.values()))[0]}")
    lines.append(axis_line(label, low, high, width, "", 3))
    if left_out(analysis):
        lines.append(escape.terminal(left_out(analysis)))
    return "\n".join(lines) + "\n"


def label(result, analysis) -> str:
    """A verdict with its figure, as short as it can say it."""
    ratio = result.judged
    if result.verdict in ("slower", "faster"):
        return f"{result.verdict} by {report.difference(ratio, result.verdict)[0]} %"
    if result.verdict == "same":
        return f"same within ±{analysis.precision * 100:g} %"
    if result.verdict == "by processor" and result.apart is not None:
        return f"by processor: {result.apart.low:.3f} to {result.apart.high:.3f}"
    return f"undecided, ±{report.pct(ratio.half_width)} %"


# Past this ratio of the highest bound to the lowest, the axis is logarithmic.
LOG_FROM = 1.5


def gate_lines(ax, settings) -> list[float]:
    """The CI gate's thresholds, where the comparison has one, drawn where they fall."""
    found = []
    for share, sign, colour, words in ((settings.fail_slower, 1, "tab:red", "--fail-slower"),
                                       (settings.fail_faster, -1, "tab:green", "--fail-faster")):
        if share is not None:
            at = 1 + sign * share
            ax.axvline(at, color=colour, linestyle="--", linewidth=1, label=f"{words} {share * 100:g} %")
            found.append(at)
    return found


def png_verdicts(plt, analysis: Analysis, design) -> bytes:
    found = drawn(analysis)[::-1]
    fig, ax = plt.subplots(figsize=(9, 1.6 + 0.5 * max(len(found), 1)), dpi=120)
    if not found:
        if analysis.reference_problem:
            why = f": {report.reference_problem_text(analysis.reference_problem)}"
        elif any(r.ratio is not None for r in analysis.results):
            why = ": too few rounds yet for an interval"
        else:
            why = ""
        empty(ax, escape.plot("no ratios to draw" + why))
        return png(plt, fig)
    ax.axvspan(1 - analysis.precision, 1 + analysis.precision, color="tab:blue", alpha=0.12,
               label=f"±{analysis.precision * 100:g} % asked")
    ax.axvline(1.0, color="black", linewidth=1)
    secondary = design.columns.secondary
    beside = {r.name: secondary(r) for r in found if secondary(r) is not None and not math.isinf(secondary(r)[1].high)}
    for row, result in enumerate(found, start=1):
        ratio = result.judged
        colour = COLOURS.get(result.verdict, "black")
        ax.errorbar(ratio.value, row, xerr=[[ratio.value - ratio.low], [ratio.high - ratio.value]], fmt="o",
                    color=colour, capsize=4)
        ax.annotate(label(result, analysis), (ratio.high, row), xytext=(6, -3), textcoords="offset points",
                    color=colour, fontsize="small")
        if result.name in beside:
            # The design's other ratio under the verdict's own (over placements, as delivered:
            # what placement alone did to it).
            what, other = beside[result.name]
            ax.errorbar(other.value, row - 0.25, xerr=[[other.value - other.low], [other.high - other.value]],
                        fmt="D", color="tab:gray", mfc="none", capsize=2, linewidth=1,
                        label=what if result.name == next(iter(beside)) else None)
    gates = gate_lines(ax, design.settings)
    lows = [r.judged.low for r in found] + [o.low for _, o in beside.values()] + [1 - analysis.precision, *gates]
    highs = [r.judged.high for r in found] + [o.high for _, o in beside.values()] + [1 + analysis.precision, *gates]
    if max(highs) / min(lows) > LOG_FROM:
        # Ratios far apart on a straight axis shrink an interval near 1 to a dot; on a
        # logarithmic one each keeps its own width, and 1.25 and 0.8 lie as far from 1.
        ax.set_xscale("log")
        ax.xaxis.set_major_locator(plt.MaxNLocator(8))
        ax.xaxis.set_minor_locator(plt.NullLocator())
        ax.xaxis.set_major_formatter(plt.FuncFormatter(lambda x, _: f"{x:g}"))
        span = math.log(max(highs) / min(lows))
        ax.set_xlim(min(lows) * math.exp(-0.05 * span), max(highs) * math.exp(0.45 * span))
    else:
        span = max(highs) - min(lows)
        # Room on the right for the last label, so that it stays inside the frame.
        ax.set_xlim(min(lows) - 0.05 * span, max(highs) + 0.45 * span)
    ax.set_yticks(range(1, len(found) + 1), [escape.plot(r.name) for r in found])
    ax.set_ylim(0.4, len(found) + 0.6)
    ax.set_xlabel(f"time over {escape.plot(analysis.reference)}'s, with each ratio's interval")
    judged = f" {design.columns.JUDGED}" if beside and design.columns.JUDGED else ""
    ax.set_title(f"Each program against {escape.plot(analysis.reference)}{judged}", fontsize="medium")
    ax.grid(axis="x", alpha=0.3)
    ax.legend(loc="lower right", fontsize="small")
    if left_out(analysis):
        fig.text(0.01, 0.0, escape.plot(left_out(analysis)), fontsize="small", color="dimgray", va="top")
    return png(plt, fig)


def files(comparison):
    plt = pyplot()
    if plt is None:
        return [("verdicts.txt", text_verdicts(comparison.analysis, comparison.design).encode(), MISSING)]
    return [("verdicts.png", png_verdicts(plt, comparison.analysis, comparison.design), None)]
