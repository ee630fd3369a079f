"""verdicts.png: each program's ratio to the reference with its interval, against the band
of the precision asked; drawn as text in verdicts.txt without matplotlib."""

import math

from ..analysis import Analysis
from ._drawing import MISSING, axis_line, png, pyplot

PLACE = 6
NAMES = ("verdicts.png", "verdicts.txt")
COLOURS = {"faster": "tab:green", "slower": "tab:red", "same": "tab:blue", "undecided": "tab:gray"}


def ratios(analysis: Analysis) -> list[tuple[str, float, float, float, str]]:
    """(name, ratio, low, high, verdict) for each program with a bounded ratio."""
    return [(r.name, r.ratio.value, r.ratio.low, r.ratio.high, r.verdict) for r in analysis.results
            if r.ratio is not None and not math.isinf(r.ratio.high)]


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


def png_verdicts(plt, analysis: Analysis, title: str) -> bytes:
    found = ratios(analysis)[::-1]
    fig, ax = plt.subplots(figsize=(9, 1.4 + 0.5 * max(len(found), 1)), dpi=120)
    ax.axvspan(1 - analysis.precision, 1 + analysis.precision, color="tab:blue", alpha=0.12,
               label=f"±{analysis.precision * 100:g} % asked")
    ax.axvline(1.0, color="black", linewidth=1)
    for row, (name, value, lo, hi, verdict) in enumerate(found, start=1):
        colour = COLOURS.get(verdict, "black")
        ax.errorbar(value, row, xerr=[[value - lo], [hi - value]], fmt="o", color=colour, capsize=4)
        ax.annotate(verdict, (hi, row), xytext=(6, -3), textcoords="offset points", color=colour)
    ax.set_yticks(range(1, len(found) + 1), [name for name, *_ in found])
    ax.set_ylim(0.4, len(found) + 0.6)
    ax.set_xlabel(f"time over the reference's ({analysis.reference}), with its 95 % interval")
    ax.set_title(title)
    ax.grid(axis="x", alpha=0.3)
    ax.legend(loc="lower right", fontsize="small")
    return png(plt, fig)


def files(comparison):
    plt = pyplot()
    if plt is None:
        return [("verdicts.txt", text_verdicts(comparison.analysis).encode(), MISSING)]
    return [("verdicts.png", png_verdicts(plt, comparison.analysis, "Each program against the reference"), None)]
