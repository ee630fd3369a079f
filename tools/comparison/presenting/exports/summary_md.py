"""What a CI job's page shows of a comparison (GitHub Actions' step summary, Markdown): the
answer and the short table as report.md opens, and the gate's lines where it has one."""

from . import report_md


def text(comparison, gate_lines: list[str]) -> str:
    out = report_md.head(comparison)
    out += [line for answer in gate_lines for line in report_md.prose(answer, "- ")]
    return "\n".join(out).rstrip("\n") + "\n\n"
