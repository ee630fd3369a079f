"""The files of a merge: results.json (every figure, each machine's record), summary.csv
(a row a program a machine), report.md (the answer, then the machines and the method) and
verdicts.png (each program's ratio on each machine, side by side); verdicts.txt where
matplotlib is missing. A merge's folder holds no journal: its files are made from the
comparisons it names, which stay where they are.

results.json of a merge, the format's history:
  1: format, merge (true), reference, programs, left_out, machines (each machine's
     number, label, folder, Machine record, ended, incomplete, rounds) and answers (a
     program's across kind, verdict, agreeing, machines, low, high, and by_machine: each
     machine's verdict and Ratio record)."""

import csv
import io
import json

from ...deciding.across import Merged
from .. import escape, merged as words
from ..drawing import MISSING, empty, png, pyplot
from .report_md import prose
from .verdicts import COLOURS

NAMES = ("results.json", "summary.csv", "report.md", "verdicts.png", "verdicts.txt")
FORMAT = 1
MARKERS = "osD^vP*X"


def record(merged: Merged) -> dict:
    return {
        "format": FORMAT, "merge": True, "reference": merged.reference, "programs": list(merged.names),
        "left_out": list(merged.left_out),
        "machines": [{"number": n, "label": words.machine_label(merged, n), "folder": m.folder,
                      "machine": m.machine.to_record(), "ended": m.ended, "incomplete": m.incomplete,
                      "rounds": m.rounds} for n, m in enumerate(merged.members, start=1)],
        "answers": [{"program": a.program, "across": str(a.kind), "verdict": a.verdict and str(a.verdict),
                     "agreeing": a.agreeing, "machines": a.machines, "low": a.low, "high": a.high,
                     "line": words.across_line(a, merged),
                     "by_machine": [{"machine": s.machine, "verdict": s.verdict and str(s.verdict),
                                     "ratio": s.ratio and s.ratio.to_record()} for s in a.seen]}
                    for a in merged.answers],
    }


CSV_FIELDS = ("program", "machine", "folder", "ratio", "ratio_low", "ratio_high", "half_width", "verdict",
              "across")


def summary_csv(merged: Merged) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CSV_FIELDS)
    for answer in merged.answers:
        for s in answer.seen:
            ratio = s.ratio.to_record() if s.ratio else {}
            writer.writerow([escape.csv_text(answer.program), escape.csv_text(words.machine_label(merged, s.machine)),
                             escape.csv_text(merged.members[s.machine - 1].folder), ratio.get("value"),
                             ratio.get("low"), ratio.get("high"), ratio.get("half_width"),
                             s.verdict and str(s.verdict), str(answer.kind)])
    return out.getvalue()


def report_md(merged: Merged) -> str:
    out = [f"# Each program against {escape.markdown(merged.reference)}, in {len(merged.members)} "
           f"{words.unit(merged)}", ""]
    out += [line for a in merged.answers for line in prose(words.across_line(a, merged), "- ")] + [""]
    out += ["| program | machine | ratio (interval) | verdict |", "|---|---|---:|---|"]
    out += ["| " + " | ".join(escape.cell(cell) for cell in row) + " |" for row in words.rows(merged)] + [""]
    out += ["## The machines", ""]
    out += [line for n in range(1, len(merged.members) + 1) for line in prose(words.machine_text(merged, n), "- ")]
    out += ["", "## How the answer is made", ""]
    out += [line for text in words.method_lines(merged) for line in [*prose(text), ""]]
    return "\n".join(out).rstrip() + "\n"


def verdicts_png(plt, merged: Merged) -> bytes:
    answers = merged.answers[::-1]
    count = len(merged.members)
    fig, ax = plt.subplots(figsize=(9, 1.6 + 0.35 * max(len(answers), 1) * count), dpi=120)
    drawn = [(row, a, s) for row, a in enumerate(answers, start=1) for s in a.seen
             if s.ratio is not None and s.ratio.bounded]
    if not drawn:
        empty(ax, "no ratios to draw")
        return png(plt, fig)
    asked = words.precision(merged)
    if asked:
        ax.axvspan(1 - asked, 1 + asked, color="tab:blue", alpha=0.12, label=f"±{asked * 100:g} % asked")
    ax.axvline(1.0, color="black", linewidth=1)
    step = 0.7 / count
    for row, answer, s in drawn:
        # Each machine a little lower than the last, in its own marker, so that one program's
        # machines stand side by side.
        at = row + 0.35 - step * (s.machine - 0.5)
        ratio = s.ratio
        ax.errorbar(ratio.value, at, xerr=[[ratio.value - ratio.low], [ratio.high - ratio.value]],
                    fmt=MARKERS[(s.machine - 1) % len(MARKERS)], color=COLOURS.get(s.verdict, "black"), capsize=3)
    for n in range(1, count + 1):
        ax.plot([], [], MARKERS[(n - 1) % len(MARKERS)], color="black",
                label=escape.plot(words.machine_label(merged, n)))
    ax.set_yticks(range(1, len(answers) + 1), [escape.plot(a.program) for a in answers])
    ax.set_ylim(0.4, len(answers) + 0.6)
    ax.set_xlabel(f"time over {escape.plot(merged.reference)}'s on each machine, with its interval "
                  f"(colour: the verdict there)")
    ax.set_title(f"Each program against {escape.plot(merged.reference)}, machine by machine", fontsize="medium")
    ax.grid(axis="x", alpha=0.3)
    # Beside the axis, not under it, where it would cover the axis's label.
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
    return png(plt, fig)


def verdicts_txt(merged: Merged) -> str:
    return "\n".join(f"{row[0] or '':<16} {row[1]:<22} {row[2]:<22} {row[3]}" for row in words.rows(merged)) + "\n"


def files(merged: Merged) -> list[tuple[str, bytes, str | None]]:
    made = [("results.json", (json.dumps(record(merged), indent=2, allow_nan=False) + "\n").encode(), None),
            ("summary.csv", summary_csv(merged).encode(), None), ("report.md", report_md(merged).encode(), None)]
    plt = pyplot()
    if plt is None:
        return made + [("verdicts.txt", verdicts_txt(merged).encode(), MISSING)]
    return made + [("verdicts.png", verdicts_png(plt, merged), None)]

