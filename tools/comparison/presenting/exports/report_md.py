"""report.md: the answer first, for a reader or an issue to paste it into: the date, the
machine in a line, a sentence a program and a short table; then, folded away in a
<details> block, how it was measured, the whole table, the notes, the failures, and each
program's path, build and checksum."""

import datetime

from .. import escape, report, table

PLACE = 4
NAMES = ("report.md",)
SHORT = 4  # the columns of the short table: program, median, ratio with interval, verdict


# Prose is wrapped as a terminal's is, so that the file reads as well as it renders; a table
# row is a line however long.
WIDTH = 100


def markdown_table(columns, rows) -> list[str]:
    def line(cells):
        return "| " + " | ".join(escape.cell(cell) for cell in cells) + " |"
    return [line(rows[0]), "|" + "|".join("---:" if c.numeric else "---" for c in columns) + "|",
            *(line(row) for row in rows[1:])]


def prose(text: str, lead: str = "") -> list[str]:
    """A paragraph or a list item of text that is not the report's own, escaped and wrapped."""
    return table.wrap(lead + escape.markdown(text), WIDTH, subsequent_indent=" " * len(lead),
                      break_long_words=False) or [lead]


def head(comparison, rows=None) -> list[str]:
    """The answer: the end, the heading, when and where, a sentence a program and the short
    table; what a CI job's summary shows too."""
    analysis, design, machine = comparison.analysis, comparison.design, comparison.machine
    if rows is None:
        columns, rows, _ = table.layout(analysis, design, 10**6, report.builds_text(comparison.programs))
    else:
        columns, rows = rows
    # When the runs ended, as the comparison recorded it, so that a report drawn again
    # later keeps its date; a comparison with no run gets the time it is drawn.
    ended = comparison.ended
    when = datetime.datetime.fromisoformat(ended) if ended else datetime.datetime.now(datetime.timezone.utc)
    stamp = when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = ["# Benchmark comparison", ""] + prose(f"{stamp}; {report.machine_text(machine)}.") + [""]
    # How it ended comes under the heading, before the answer it qualifies.
    if comparison.incomplete:
        out += [f"**Incomplete: {escape.markdown(comparison.incomplete)}.**", ""]
    elif comparison.why:
        out += prose(report.end_line(comparison)) + [""]
    out += [line for answer in report.answer_lines(analysis, design) for line in prose(answer, "- ")] + [""]
    short = [row[:SHORT] for row in rows]
    out += prose(f"{report.table_title(analysis, design)}.") + [""] + markdown_table(columns[:SHORT], short) + [""]
    return out


def text(comparison) -> str:
    analysis, design = comparison.analysis, comparison.design
    builds = report.builds_text(comparison.programs)
    columns, rows, notes = table.layout(analysis, design, 10**6, builds)
    out = head(comparison, (columns, rows))
    out += ["<details><summary>How it was measured, every figure, and the programs</summary>", ""]
    out += prose(f"{report.times_text(analysis)}, in milliseconds; {report.sampling_text(design)}.") + [""]
    ratios = sum(1 for r in analysis.results if r.name != analysis.reference)
    out += [line for point in report.method_lines(design, ratios) for line in prose(point[2:], "- ")]
    out += prose(report.peak_line(analysis), "- ") + [""]
    out += markdown_table(columns, rows) + [""]
    out += [line for name, (number, parts) in notes.items()
            for line in prose(f"{name}: " + "; ".join(parts), f"{number}. ")]
    out += [""] + [line for footer in report.footer_lines(analysis, comparison.machine)
                   for line in prose(footer, "- ")]
    failures = report.failure_lines(analysis)
    if failures:
        out += ["", "Failed runs:", ""] + [line for failure in failures for line in prose(failure, "- ")]
    out += ["", "Programs:", ""]
    for p in comparison.programs:
        line = f"- {escape.markdown(p.name)}: {escape.code(str(p.path))},"
        checksum = f"SHA-256 {escape.code(str(p.sha256))}"
        # A path and a checksum are never cut: the checksum goes to a line of its own.
        out += [f"{line} {checksum}"] if len(line) + len(checksum) < WIDTH else [line, f"  {checksum}"]
    out += ["", "</details>"]
    return "\n".join(out) + "\n"


def files(comparison):
    return [("report.md", text(comparison).encode(), None)]
