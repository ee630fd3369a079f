"""verdicts.png: each program's ratio to the reference with its interval, against the band
of the precision asked; drawn as text in verdicts.txt without matplotlib."""

import math

from .. import report
from ...deciding.analysis import Analysis
from ._drawing import MISSING, axis_line, empty, png, pyplot

PLACE = 6
NAMES = ("verdicts.png", "verdicts.txt")
COLOURS = {"faster": "tab:green", "slower": "tab:red", "same": "tab:blue", "undecided": "tab:gray"}


def judged(result):
    """The ratio a program's verdict is drawn from: over placements when it was compared over
    them (the one about its compiler), else as delivered."""
    return result.over.ratio if result.over is not None else result.ratio


def drawn(analysis: Analysis) -> list:
    """The results with a bounded ratio to draw."""
    return [r for r in analysis.results if judged(r) is not None and not math.isinf(judged(r).high)]


def ratios(analysis: Analysis) -> list[tuple[str, float, float, float, str]]:
    """(name, ratio, low, high, verdict) for each program with a bounded ratio."""
    return [(r.name, judged(r).value, judged(r).low, judged(r).high, r.verdict) for r in drawn(analysis)]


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
    delivered = {r.name: r.ratio.value for r in drawn(analysis) if r.over is not None and r.ratio is not None}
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
        lines.append(f"{name:<{label}}  {''.join(line)}  {verdict}")
    if delivered:
        lines.append("R over placements, d as delivered")
    lines.append(axis_line(label, low, high, width, "", 3))
    return "\n".join(lines) + "\n"


def label(result, analysis) -> str:
    """A verdict with its figure, as short as it can say it."""
    ratio = judged(result)
    if result.verdict in ("slower", "faster"):
        return f"{result.verdict} by {report.difference(ratio, result.verdict)[0]} %"
    if result.verdict == "same":
        return f"same within ±{analysis.precision * 100:g} %"
    return f"undecided, ±{report.pct(ratio.half_width)} %"


def png_verdicts(plt, analysis: Analysis) -> bytes:
    found = drawn(analysis)[::-1]
    fig, ax = plt.subplots(figsize=(9, 1.6 + 0.5 * max(len(found), 1)), dpi=120)
    if not found:
        if analysis.reference_problem:
            why = f": {analysis.reference_problem}"
        elif any(r.ratio is not None for r in analysis.results):
            why = ": too few rounds yet for an interval"
        else:
            why = ""
        empty(ax, "no ratios to draw" + why)
        return png(plt, fig)
    ax.axvspan(1 - analysis.precision, 1 + analysis.precision, color="tab:blue", alpha=0.12,
               label=f"±{analysis.precision * 100:g} % asked")
    ax.axvline(1.0, color="black", linewidth=1)
    delivered = [r for r in found if r.over is not None and r.ratio is not None and not math.isinf(r.ratio.high)]
    for row, result in enumerate(found, start=1):
        ratio = judged(result)
        colour = COLOURS.get(result.verdict, "black")
        ax.errorbar(ratio.value, row, xerr=[[ratio.value - ratio.low], [ratio.high - ratio.value]], fmt="o",
                    color=colour, capsize=4)
        ax.annotate(label(result, analysis), (ratio.high, row), xytext=(6, -3), textcoords="offset points",
                    color=colour, fontsize="small")
        if result in delivered:
            # As delivered, under the verdict's own: what placement alone did to the ratio.
            ax.errorbar(result.ratio.value, row - 0.25, xerr=[[result.ratio.value - result.ratio.low],
                                                               [result.ratio.high - result.ratio.value]],
                        fmt="D", color="tab:gray", mfc="none", capsize=2, linewidth=1,
                        label="as delivered" if result is delivered[0] else None)
    lows = [judged(r).low for r in found] + [r.ratio.low for r in delivered] + [1 - analysis.precision]
    highs = [judged(r).high for r in found] + [r.ratio.high for r in delivered] + [1 + analysis.precision]
    span = max(highs) - min(lows)
    # Room on the right for the last label, so that it stays inside the frame.
    ax.set_xlim(min(lows) - 0.05 * span, max(highs) + 0.45 * span)
    ax.set_yticks(range(1, len(found) + 1), [r.name for r in found])
    ax.set_ylim(0.4, len(found) + 0.6)
    ax.set_xlabel(f"time over {analysis.reference}'s, with each ratio's interval")
    over = " over placements" if delivered else ""
    ax.set_title(f"Each program against {analysis.reference}{over}", fontsize="medium")
    ax.grid(axis="x", alpha=0.3)
    ax.legend(loc="lower right", fontsize="small")
    return png(plt, fig)


def files(comparison):
    plt = pyplot()
    if plt is None:
        return [("verdicts.txt", text_verdicts(comparison.analysis).encode(), MISSING)]
    return [("verdicts.png", png_verdicts(plt, comparison.analysis), None)]
