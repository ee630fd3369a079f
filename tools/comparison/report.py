"""The comparison as text, shared by the terminal and the exports: the table's cells, the
lines under it, the failures, and each program's summary record. Every function returns
text or plain data and prints nothing."""

import math

from . import stats
from .analysis import Analysis, ProgramResult
from .checks import shown
from .settings import Settings
from .stats import Verdict

COLUMNS = ("program", "runs", "median ms", "min", "max", "mean ± sd", "CV",
           "ratio (95 % interval)", "verdict", "wall s", "launch ms", "notes")
NUMERIC = {"runs", "median ms", "min", "max", "mean ± sd", "CV", "ratio (95 % interval)", "wall s", "launch ms"}


def ratio_text(result: ProgramResult) -> str:
    if result.verdict == Verdict.REFERENCE:
        return "1 (reference)"
    if result.ratio is None:
        return "-"
    r = result.ratio
    if math.isinf(r.high):
        return f"{r.value:.3f} (no interval yet)"
    return f"{r.value:.3f} ({r.low:.3f}-{r.high:.3f})"


def verdict_text(result: ProgramResult, analysis: Analysis) -> str:
    if result.verdict == Verdict.REFERENCE:
        return "reference"
    if result.ratio is None:
        return "-"
    return stats.verdict_text(result.ratio, analysis.precision)


def notes(result: ProgramResult, analysis: Analysis) -> str:
    found = list(result.warnings)
    if result.busy_runs:
        found.append(f"{result.busy_runs} run{'s' * (result.busy_runs != 1)} on a busy machine")
    if result.set_aside:
        found.append(f"{result.set_aside} round{'s' * (result.set_aside != 1)} set aside")
    found += [f"failed: {f.error}" for f in result.failures[:1]]
    if result.name == analysis.reference and analysis.reference_problem:
        found.append("reference: " + analysis.reference_problem)
    return "; ".join(found)


def table_rows(analysis: Analysis) -> list[list[str]]:
    """One row of cells per program, in the order of COLUMNS."""
    rows = []
    for r in analysis.results:
        s = r.summary
        if s is None:
            rows.append([r.name, "0"] + ["-"] * (len(COLUMNS) - 3) + [notes(r, analysis)])
            continue
        rows.append([
            r.name, str(s.runs), f"{s.median:g}", f"{s.minimum:g}", f"{s.maximum:g}",
            f"{s.mean:.1f} ± {s.stdev:.1f}", f"{s.cv:.1%}", ratio_text(r), verdict_text(r, analysis),
            f"{r.wall_median_s:.2f}", f"{r.launch_overhead_ms:.0f}", notes(r, analysis),
        ])
    return rows


def plain_table(analysis: Analysis) -> str:
    rows = [list(COLUMNS)] + table_rows(analysis)
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS))]
    lines = []
    for row in rows:
        cells = [cell.rjust(w) if COLUMNS[i] in NUMERIC else cell.ljust(w)
                 for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines) + "\n"


def footer_lines(analysis: Analysis) -> list[str]:
    """What goes under the table: what was checked, and what to distrust."""
    lines = [analysis.checked]
    if analysis.reference_problem:
        lines.append(f"no ratios: {analysis.reference_problem}")
    if analysis.busy:
        lines.append(analysis.busy)
    return lines


def failure_lines(analysis: Analysis) -> list[str]:
    """Each failed run with the program's name and what it actually printed, shortened."""
    lines = []
    for r in analysis.results:
        for run in r.failures:
            when = "warm-up round" if run.round == 0 else f"round {run.round}"
            lines.append(f"{r.name} failed in {when}: {run.error}; "
                         f"stdout {shown(run.stdout.kept, run.stdout.size)}, "
                         f"stderr {shown(run.stderr.kept, run.stderr.size)}")
    return lines


def sampling_text(settings: Settings) -> str:
    if settings.rounds is not None:
        how = f"{settings.rounds} counted rounds"
    else:
        budget = f", at most {settings.max_time_s / 60:g} min of runs" if settings.max_time_s else ""
        how = (f"counted rounds until every ratio was settled at ±{settings.precision * 100:g} % "
               f"({settings.min_rounds} to {settings.max_rounds} rounds{budget})")
    pin = f"pinned to processor {settings.pin}" if settings.pin is not None else "not pinned"
    return (f"{how} after {settings.warmup} warm-up, in a {settings.order} order each round "
            f"(seed {settings.seed}), {pin}")


def cell(value) -> str:
    """A CSV cell: empty for a missing figure, numbers without float noise."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def summary_record(result: ProgramResult, analysis: Analysis) -> dict:
    s, ratio = result.summary, result.ratio
    if result.verdict == Verdict.REFERENCE:
        # The reference's ratio to itself is 1 by definition, with no uncertainty.
        ratio = stats.Ratio(1.0, 1.0, 1.0, s.runs)
    return {
        "program": result.name, "reference": result.name == analysis.reference,
        "runs": 0 if s is None else s.runs, "failures": len(result.failures),
        "median_ms": s and s.median, "min_ms": s and s.minimum, "max_ms": s and s.maximum,
        "mean_ms": s and s.mean, "stdev_ms": s and s.stdev, "cv": s and s.cv,
        "outliers_ms": list(s.outliers) if s else [],
        "ratio": None if ratio is None else {"value": ratio.value, "low": ratio.low, "high": ratio.high,
                                             "half_width": ratio.half_width, "rounds": ratio.rounds},
        "verdict": result.verdict, "settled": result.settled,
        "verdict_text": verdict_text(result, analysis) if result.verdict else None,
        "wall_median_s": result.wall_median_s, "launch_overhead_ms": result.launch_overhead_ms,
        "busy_runs": result.busy_runs, "set_aside": result.set_aside, "warnings": list(result.warnings),
    }
