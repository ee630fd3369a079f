"""The table of results fitted to a width: the columns that fit, in the order they matter,
and whatever else a program has to say as a numbered note under it, so that no cell is
ever folded. Plain text, the same on a terminal, in a pipe and in a log."""

import dataclasses
import re
import textwrap
from collections.abc import Callable, Sequence

from ..deciding.analysis import Analysis, ProgramResult
from ..base.timing import WALL
from . import report

# The width a table is fitted to where the output is not a terminal: a log, a pipe.
PIPED_WIDTH = 80
GAP = "  "


@dataclasses.dataclass(frozen=True)
class Column:
    header: str
    cell: Callable[[ProgramResult, Analysis], str]
    numeric: bool
    note: Callable[[ProgramResult, Analysis], str] | None  # what a note says when the column is left out


def summary_cell(attribute: str, form: str | None = None):
    """A figure of the program's summary: a time (no form) as times are shown."""
    def cell(result, _analysis):
        if result.summary is None:
            return "-"
        value = getattr(result.summary, attribute)
        return report.ms(value) if form is None else format(value, form)
    return cell


def spread(result, _analysis) -> str:
    if result.summary is None:
        return "-"
    return f"{report.ms(result.summary.minimum)}–{report.ms(result.summary.maximum)}"


def judged(result) -> str:
    return "-" if result.ratio is None else str(result.ratio.rounds)


def wall(result, _analysis) -> str:
    return "-" if result.summary is None else f"{result.wall_median_s:.2f}"


def launch(result, _analysis) -> str:
    return "-" if result.summary is None else f"{result.launch_overhead_ms:.0f}"


def peak(result, _analysis) -> str:
    return "-" if result.peak_kib is None else f"{result.peak_kib[1] / 1024:.1f}"


# Shown only where two programs' peak memory differ by more than their runs vary: the
# first column after the four that always fit, since then it is news.
PEAK = Column("peak MiB", peak, True, lambda r, a: f"peak {peak(r, a)} MiB" if r.peak_kib else "")
# What a Wine program's peak leaves out: its Wine server runs outside the run's cgroup.
WINE_PEAK = "its peak memory leaves out its Wine server's"

# The first four always; the others while they fit, in this order. A design may choose
# its own (designs/).
COLUMNS = (
    Column("program", lambda r, a: r.name, False, None),
    Column("median ms", summary_cell("median"), True, None),
    Column("ratio (interval)", lambda r, a: report.ratio_text(r), True, None),
    Column("verdict", lambda r, a: report.verdict_word(r), False, None),
    Column("runs", lambda r, a: str(r.summary.runs if r.summary else 0), True,
           lambda r, a: f"{r.summary.runs if r.summary else 0} runs"),
    # The rounds the ratio rests on, beside the rounds run: fewer where rounds are set
    # aside (a busy machine) or not judged (the runs did not follow alike).
    Column("judged", lambda r, a: judged(r), True,
           lambda r, a: f"its ratio rests on {judged(r)} rounds" if r.ratio is not None else ""),
    Column("CV", summary_cell("cv", ".1%"), True, lambda r, a: f"CV {r.summary.cv:.1%}" if r.summary else ""),
    Column("min–max ms", spread, True, lambda r, a: f"{spread(r, a)} ms" if r.summary else ""),
    WALL_S := Column("wall s", wall, True, lambda r, a: f"wall {wall(r, a)} s" if r.summary else ""),
    LAUNCH := Column("launch ms", launch, True, lambda r, a: f"launch {launch(r, a)} ms" if r.summary else ""),
)
ALWAYS = 4


def widths_of(rows: Sequence[Sequence[str]]) -> list[int]:
    return [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]


def layout(analysis: Analysis, design, width: int, builds: dict[str, str]) -> tuple[list[Column], list[list[str]], dict]:
    """The columns that fit in `width`, the rows, and each note's number and parts: how the
    program was built, the figures of the columns left out, and what to distrust."""
    mark = f" [{len(analysis.results)}]"  # room for any program's note number

    def rows_for(columns, numbered):
        body = [[c.cell(r, analysis) + (f" [{numbered[r.name]}]" if c.header == "program" and r.name in numbered
                                        else "") for c in columns] for r in analysis.results]
        return [[c.header for c in columns], *body]

    def fits(columns):
        rows = rows_for(columns, {})
        return sum(widths_of(rows)) + len(mark) + len(GAP) * (len(columns) - 1) <= width

    every = design.columns.columns
    if analysis.timing.by == WALL:
        # A time of the whole process is its wall time, and leaves no launch outside it.
        every = tuple(c for c in every if c not in (WALL_S, LAUNCH))
    if analysis.peak_differs:
        every = (*every[:ALWAYS], PEAK, *every[ALWAYS:])
    wine = {p.name for p in design.programs if p.uses_wine} if analysis.peak_differs else set()
    chosen = list(every[:ALWAYS])
    for column in every[ALWAYS:]:
        if fits(chosen + [column]):
            chosen.append(column)
    left_out = [c for c in every if c not in chosen]
    notes = {}
    for result in analysis.results:
        parts = [builds.get(result.name, ""), ", ".join(filter(None, (c.note(result, analysis) for c in left_out))),
                 WINE_PEAK if result.name in wine else "", report.notes(result, analysis)]
        if any(parts):
            notes[result.name] = [part for part in parts if part]
    numbered = {name: n for n, name in enumerate(notes, start=1)}
    return chosen, rows_for(chosen, numbered), {name: (numbered[name], parts) for name, parts in notes.items()}


def lines(analysis: Analysis, design, width: int, builds: dict[str, str], prose: int) -> list[str]:
    """The table fitted to `width`, then its numbered notes, each wrapped to `prose`."""
    columns, rows, notes = layout(analysis, design, width, builds)
    widths = widths_of(rows)
    out = []
    for n, row in enumerate(rows):
        cells = [cell.rjust(w) if c.numeric else cell.ljust(w) for c, cell, w in zip(columns, row, widths)]
        out.append(GAP.join(cells).rstrip())
        if n == 0:
            out.append(GAP.join("-" * w for w in widths))
    if notes:
        out.append("")
    for name, (number, said) in notes.items():
        text = f"[{number}] {name}: " + "; ".join(said)
        out += wrap(text, max(prose, 40), subsequent_indent=" " * (len(str(number)) + 3))
    return out


def grid(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    """Plain columns under a ruled header, each as wide as its widest cell."""
    widths = widths_of([header, *rows])
    ruled = [GAP.join(c.ljust(w) for c, w in zip(header, widths)).rstrip(), GAP.join("-" * w for w in widths)]
    return ruled + [GAP.join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in rows]


# A figure and its unit, which a line must never part ("55.0 %" wrapped as "55.0" and "%").
FIGURE_UNIT = re.compile(r"(\d) (%|ms|s|min)(?=[\s),.;:]|$)")


def wrap(text: str, width: int, **options) -> list[str]:
    """The text in lines of at most width, broken between words and never inside a figure."""
    glued = FIGURE_UNIT.sub("\\1\u00a0\\2", text)  # textwrap breaks only at ASCII whitespace
    return [line.replace("\u00a0", " ") for line in
            textwrap.wrap(glued, width=width, break_on_hyphens=False, **options)]
