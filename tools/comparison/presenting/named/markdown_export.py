"""--export-markdown FILE: hyperfine's table (command, mean ± σ, min, max, relative to the
fastest), the relative column as the comparison has it: each program's ratio to the
reference, paired in rounds, with its interval, and its verdict."""

from .. import escape
from ._figures import figures

OPTION = "--export-markdown"
DEST = "export_markdown"
HELP = "also write the results as a Markdown table, hyperfine's columns with the ratio and verdict"


def milliseconds(value: float | None) -> str:
    return "" if value is None else f"{value * 1000:.1f}"


def relative(f) -> str:
    if f.reference:
        return "1.00 (reference)"
    if f.ratio is None:
        return ""
    interval = f" ({f.low:.3f}–{f.high:.3f})" if f.low is not None else ""
    return f"{f.ratio:.3f}{interval}"


def text(comparison) -> bytes:
    lines = ["| Command | Mean [ms] | Min [ms] | Max [ms] | Relative | Verdict |",
             "|:---|---:|---:|---:|---:|:---|"]
    for f in figures(comparison):
        spread = f" ± {milliseconds(f.stddev)}" if f.stddev is not None else ""
        lines.append(f"| `{escape.cell(f.name)}` | {milliseconds(f.mean)}{spread} | {milliseconds(f.min)} | "
                     f"{milliseconds(f.max)} | {relative(f)} | {f.verdict or ''} |")
    return ("\n".join(lines) + "\n").encode()
