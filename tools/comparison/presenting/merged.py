"""What a merge of saved comparisons says, in words: the table of each program's verdict on
each machine, the line across the machines, the machines, and how the answer is made."""

from pathlib import Path

from ..deciding.across import Across, Kind, Merged
from ..deciding.stats import Verdict
from . import report, table

PRECISIONS_DIFFER = "each machine's verdict at the precision its comparison asked"


def one_machine_twice(merged: Merged) -> bool:
    """Whether two of the comparisons were made on one machine (at two times, say)."""
    identities = [m.machine.identity() for m in merged.members]
    return len(set(identities)) < len(identities)


def unit(merged: Merged) -> str:
    return "comparisons" if one_machine_twice(merged) else "machines"


def machine_label(merged: Merged, number: int) -> str:
    """A comparison as the lines name it: its number, and what tells it from the others:
    the processor's family, where the families differ; its model too, where not; its
    folder's name, where the machines are one."""
    def field(member, name):
        return member.machine.cpu_field(name)
    member = merged.members[number - 1]
    family = field(member, "family")
    if one_machine_twice(merged):
        return f"[{number}] {Path(member.folder).name[:24]}"
    if family is None:
        return f"[{number}] {member.machine.cpu_model}"
    if len({field(m, "family") for m in merged.members}) > 1:
        return f"[{number}] family {family}"
    return f"[{number}] family {family} model {field(member, 'model_number')}"


def precision(merged: Merged) -> float | None:
    """The precision every comparison asked, where they asked one."""
    asked = {m.analysis.precision for m in merged.members}
    return asked.pop() if len(asked) == 1 else None


def spread(answer: Across) -> str:
    """How far the agreeing machines' ratios put it from the reference, least to most."""
    if answer.verdict == Verdict.FASTER:
        ends = (report.pct(1 - answer.high), report.pct(1 - answer.low))
    else:
        ends = (report.pct(answer.low - 1), report.pct(answer.high - 1))
    return f"{ends[0]} %" if ends[0] == ends[1] else f"{ends[0]}–{ends[1]} %"


def said(verdict: Verdict) -> str:
    return "the same" if verdict == Verdict.SAME else str(verdict)


def across_line(answer: Across, merged: Merged) -> str:
    """One line a program across the machines: a count of their verdicts with the spread of
    their ratios, or each machine's where they differ."""
    name, n = answer.program, answer.machines
    if answer.kind in (Kind.ALIKE, Kind.PARTLY):
        figure = (f", by {spread(answer)}" if answer.verdict != Verdict.SAME
                  else f", within ±{precision(merged) * 100:g} %" if precision(merged) else "")
        where = "in" if one_machine_twice(merged) else "on"
        line = f"{name} is {said(answer.verdict)} {where} {answer.agreeing} of {n} {unit(merged)}{figure}"
        if answer.kind == Kind.PARTLY:
            others = [s for s in answer.seen if s.verdict != answer.verdict]
            line += f"; {by_machine(others, merged)}"
        return line
    if answer.kind == Kind.DIFFERS:
        return f"{name} differs by {unit(merged)[:-1]}: {by_machine(answer.seen, merged)}"
    return f"{name} is undecided in every comparison: {by_machine(answer.seen, merged)}"


def by_machine(seen, merged: Merged) -> str:
    parts, where = [], "in" if one_machine_twice(merged) else "on"
    for s in seen:
        label = f"{where} {machine_label(merged, s.machine)}"
        if s.verdict is None:
            parts.append(f"no ratio {label}")
        elif s.verdict == Verdict.UNDECIDED:
            parts.append(f"undecided {label} (±{report.pct(s.ratio.half_width)} %)")
        else:
            parts.append(f"{said(s.verdict)} {label}")
    return ", ".join(parts)


def title(merged: Merged) -> str:
    some = "" if one_machine_twice(merged) else ", one a machine"
    return (f"Merged: {len(merged.members)} comparisons against {merged.reference}{some}; each ratio is the time "
            f"over {merged.reference}'s in its own comparison, with its own interval")


def rows(merged: Merged) -> list[list[str]]:
    found = []
    for answer in merged.answers:
        for s in answer.seen:
            cell = report.ratio_cell(s.ratio, s.verdict)
            found.append([answer.program if s is answer.seen[0] else "", machine_label(merged, s.machine), cell,
                          "-" if s.verdict is None else str(s.verdict)])
    return found


def machine_text(merged: Merged, number: int) -> str:
    member = merged.members[number - 1]
    state = f"; incomplete: {member.incomplete}" if member.incomplete else ""
    ended = f", its runs ended {member.ended}" if member.ended else ""
    return (f"{machine_label(merged, number)}: {member.folder}: {report.machine_text(member.machine)}; "
            f"{report.plural(member.rounds, 'counted round')}{ended}{state}")


def method_lines(merged: Merged) -> list[str]:
    """How the line across machines is made, and what it claims."""
    asked = precision(merged)
    lines = [("Each machine's ratio and verdict are its comparison's own, from its own rounds (95 % each, "
              + (f"±{asked * 100:g} % asked" if asked else PRECISIONS_DIFFER) + "); the line across machines "
              "counts their verdicts and gives the least and most of their ratios. No runs are pooled: runs of "
              "two processors are not one sample."),
             (f"With {len(merged.members)} machines the line says what held on each of them, not what another "
              "processor would show; where they differ, the processor is a factor of the answer."
              if not one_machine_twice(merged) else
              "Some of these comparisons were made on one machine: the line says how often a verdict held "
              "there, and nothing of other processors.")]
    if merged.left_out:
        lines.append(f"left out, not in every comparison: {', '.join(merged.left_out)}")
    return lines


def lines(merged: Merged, width: int, prose: int) -> list[str]:
    """The whole answer: `width` the terminal's, `prose` the most a sentence's line takes."""
    prose = min(width, prose)

    def wrapped(texts, indent=""):
        return [line for text in texts for line in table.wrap(text, prose, subsequent_indent=indent)]
    grid = table.grid(["program", unit(merged)[:-1], "ratio (interval)", "verdict"], rows(merged))
    out = wrapped([title(merged)]) + grid + [""]
    out += wrapped([across_line(a, merged) for a in merged.answers], "  ") + [""]
    out += wrapped([machine_text(merged, n) for n in range(1, len(merged.members) + 1)], "    ") + [""]
    out += wrapped(method_lines(merged))
    return out
