"""What the history says, in words and a picture: a table a series (a program against its
reference on one machine kind), a line a comparison, each step and each unpaired move said
under it, and the machine's own record of false alarms."""

from collections.abc import Sequence

from ..deciding.series import Point, Series, step_of
from ..deciding.stats import Verdict
from ..base.kept import KeptRatio
from . import escape, table
from .drawing import empty, png
from .report import pct, plural

SHORT_SHA = 8


def day(when: str | None) -> str:
    return "-" if when is None else when[:16].replace("T", " ")


def interval(ratio: KeptRatio) -> str:
    if not ratio.bounded:
        return f"{ratio.value:.3f} (no interval)"
    return f"{ratio.value:.3f} ({ratio.low:.3f}–{ratio.high:.3f})"


def toolchain(point: Point) -> str:
    build = point.comparison.build_of(point.ratio.program) or {}
    found = " ".join(str(build[k]) for k in ("compiler_id", "compiler_version") if build.get(k))
    return found or "-"


def by_how_much(ratio: KeptRatio, verdict: Verdict) -> str:
    """A step's size and its interval as per cents, faster or slower."""
    if verdict == Verdict.FASTER:
        return f"faster by {pct(1 - ratio.value)} % ({pct(1 - ratio.high)}–{pct(1 - ratio.low)} %)"
    return f"slower by {pct(ratio.value - 1)} % ({pct(ratio.low - 1)}–{pct(ratio.high - 1)} %)"


def than(point: Point) -> str:
    """The build a step was paired against: by when it last ran, where the history has it."""
    if point.step_from is not None and point.step_from.ended:
        return f"the build of {day(point.step_from.ended)}"
    return f"build {(point.step.against_sha256 or '?')[:SHORT_SHA]}"


def step_cell(point: Point) -> str:
    """The step against the build before it, as the comparison paired them."""
    if point.step is None:
        return "unchanged" if point.unchanged else "-"
    verdict = step_of(point.step, point.comparison.precision)
    if verdict in (Verdict.SLOWER, Verdict.FASTER):
        return by_how_much(point.step, verdict)
    return "the same" if verdict == Verdict.SAME else f"none shown: {interval(point.step)}"


HEADER = ["ended", "toolchain", "build", "ratio (interval)", "verdict", "step against the build before"]
# The columns a narrow terminal goes without, first to last: the step's line below says the
# same of a step.
DROPPED = ("toolchain", "verdict")


def rows(found: Series) -> list[list[str]]:
    return [[day(p.comparison.ended), toolchain(p), (p.ratio.sha256 or "-")[:SHORT_SHA], interval(p.ratio),
             p.ratio.verdict or "-", step_cell(p)] for p in found.points]


def grid(found: Series, width: int) -> list[str]:
    """The series' table, as wide as the terminal allows."""
    header, cells = list(HEADER), rows(found)
    shown = table.grid(header, cells)
    for name in DROPPED:
        if max(map(len, shown)) <= width:
            break
        at = header.index(name)
        header.pop(at)
        cells = [row[:at] + row[at + 1:] for row in cells]
        shown = table.grid(header, cells)
    return shown


def steps_said(found: Series) -> list[str]:
    """Each step the pairs show, and each move between sessions no pair shows."""
    said = []
    for before, point in zip((None, *found.points), found.points):
        verdict = point.step and step_of(point.step, point.comparison.precision)
        if verdict in (Verdict.SLOWER, Verdict.FASTER):
            said.append(f"a step on {day(point.comparison.ended)}: {found.program} "
                        f"{by_how_much(point.step, verdict)} than {than(point)}, paired in one comparison")
        elif point.moved and before is not None:
            said.append(f"moved unpaired on {day(point.comparison.ended)}: from {interval(before.ratio)} to "
                        f"{interval(point.ratio)} against {found.reference}, with no paired step to show it (the "
                        f"reference's session, or the machine's noise, moved); not counted as a step")
    return said


def false_alarms(series_list: Sequence[Series], paired: tuple[int, int]) -> str:
    """The machine's own record: builds that did not change, and how often they were called
    different."""
    pairs = sum(s.same_build_pairs[0] for s in series_list)
    moved = sum(s.same_build_pairs[1] for s in series_list)
    text = (f"Of {plural(pairs, 'pair')} of sessions of one unchanged build, {moved} moved apart unpaired: that is how "
            f"often comparing two sessions' numbers would have called an unchanged build different here")
    if paired[0]:
        text += f"; of {plural(paired[0], 'paired step')} of one build against itself, {paired[1]} called different"
    return text + "."


def lines(series_list: Sequence[Series], paired: tuple[int, int], width: int, prose: int) -> list[str]:
    prose = min(width, prose)
    out = []
    for found in series_list:
        out += table.wrap(f"{found.program} against {found.reference}, on {found.machine_kind}: "
                          f"{plural(len(found.points), 'comparison')}", prose)
        out += grid(found, width)
        said = steps_said(found)
        out += [line for text in said for line in table.wrap(text, prose, subsequent_indent="  ")]
        if not said:
            out.append("no step, and no unpaired move")
        out.append("")
    out += table.wrap(false_alarms(series_list, paired), prose)
    return out


def picture(plt, series_list: Sequence[Series]) -> bytes:
    """history.png: each series over time with its intervals, its steps marked."""
    count = max(len(series_list), 1)
    fig, axes = plt.subplots(count, 1, figsize=(9, 2.6 * count), dpi=120, squeeze=False)
    if not series_list:
        empty(axes[0][0], "no comparison recorded")
        return png(plt, fig)
    for ax, found in zip((a[0] for a in axes), series_list):
        xs = list(range(len(found.points)))
        for x, point in zip(xs, found.points):
            ratio = point.ratio
            if ratio.bounded:
                ax.errorbar(x, ratio.value, yerr=[[ratio.value - ratio.low], [ratio.high - ratio.value]], fmt="o",
                            color="tab:blue", capsize=3)
            else:
                ax.plot(x, ratio.value, "o", color="tab:gray")
            verdict = point.step and step_of(point.step, point.comparison.precision)
            if verdict in (Verdict.SLOWER, Verdict.FASTER):
                ax.axvline(x - 0.5, color="tab:red", linestyle="--", linewidth=1)
                ax.annotate(f"step: {by_how_much(point.step, verdict).split(' (')[0]}", (x - 0.45, 0.95),
                            xycoords=("data", "axes fraction"), va="top", fontsize="small", color="tab:red")
            elif point.moved:
                ax.annotate("moved, unpaired", (x, ratio.value), textcoords="offset points", xytext=(4, 6),
                            fontsize="x-small", color="dimgray")
        # The reference's own line only where it is near: a series far from 1 would be
        # squeezed flat to show it.
        ends = [v for p in found.points for v in (p.ratio.low, p.ratio.high, p.ratio.value) if v is not None]
        if min(ends) * 0.97 <= 1.0 <= max(ends) * 1.03:
            ax.axhline(1.0, color="black", linewidth=0.8)
        days = [day(p.comparison.ended)[:10] for p in found.points]
        # Two comparisons of one day are told apart by the hour.
        labels = days if len(set(days)) == len(days) else [day(p.comparison.ended) for p in found.points]
        ax.set_xticks(xs, labels, rotation=30, fontsize="small")
        ax.set_xlim(-0.7, len(xs) - 0.3)
        ax.set_ylabel(f"over {escape.plot(found.reference)}", fontsize="small")
        ax.set_title(f"{escape.plot(found.program)} against {escape.plot(found.reference)}, with each interval "
                     f"(red: a step paired against the build before)", fontsize="medium")
        ax.grid(axis="y", alpha=0.3)
    return png(plt, fig)
