"""report.md: the answer first, for a reader or an issue to paste it into: the date, the
machine in a line, a sentence a program and a short table; then, folded away in a
<details> block, how it was measured, the whole table, the notes, the failures, and each
program's path, build and checksum."""

import datetime

from .. import report, table

PLACE = 4
NAMES = ("report.md",)
SHORT = 4  # the columns of the short table: program, median, ratio with interval, verdict


def markdown_table(columns, rows) -> list[str]:
    def line(cells):
        return "| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |"
    return [line(rows[0]), "|" + "|".join("---:" if c.numeric else "---" for c in columns) + "|",
            *(line(row) for row in rows[1:])]


def text(comparison) -> str:
    analysis, design, machine = comparison.analysis, comparison.design, comparison.machine
    builds = report.builds_text(comparison.programs)
    columns, rows, notes = table.layout(analysis, design, 10**6, builds)
    title = report.table_title(analysis, design)
    out = []
    if comparison.incomplete:
        out += [f"**Incomplete: {comparison.incomplete}.**", ""]
    # When the runs ended, as the comparison recorded it, so that a report drawn again
    # later keeps its date; a comparison with no run gets the time it is drawn.
    ended = comparison.ended
    when = datetime.datetime.fromisoformat(ended) if ended else datetime.datetime.now(datetime.timezone.utc)
    stamp = when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out += ["# Benchmark comparison", "", f"{stamp}; {report.machine_text(machine)}.", ""]
    out += [f"- {line}" for line in report.answer_lines(analysis, design)] + [""]
    short = [row[:SHORT] for row in rows]
    out += [f"{title}.", ""] + markdown_table(columns[:SHORT], short) + [""]
    out += ["<details><summary>How it was measured, every figure, and the programs</summary>", ""]
    out += [f"Milliseconds each program reports for {report.passes_text(analysis)}; "
            f"{report.sampling_text(design)}.", ""]
    ratios = sum(1 for r in analysis.results if r.name != analysis.reference)
    out += report.method_lines(design, ratios) + [""]
    out += markdown_table(columns, rows) + [""]
    out += [f"{number}. {name}: " + "; ".join(parts) for name, (number, parts) in notes.items()]
    out += [""] + [f"- {line}" for line in report.footer_lines(analysis)]
    failures = report.failure_lines(analysis)
    if failures:
        out += ["", "Failed runs:", ""] + [f"- {line}" for line in failures]
    out += ["", "Programs:", ""]
    for p in comparison.programs:
        out.append(f"- {p.name}: `{p.path}`, SHA-256 `{p.sha256}`")
    out += ["", "</details>"]
    return "\n".join(out) + "\n"


def files(comparison):
    return [("report.md", text(comparison).encode(), None)]
