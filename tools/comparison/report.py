"""The comparison as text: the table for a terminal or Markdown, CSV, and the records of
results.json. Every function returns text or plain data and prints nothing."""

import csv
import dataclasses
import io
import math
from collections.abc import Sequence

from . import stats
from .journal import run_record
from .model import Run, Settings
from .parse import shown
from .results import Analysis, ProgramResult

COLUMNS = ("program", "runs", "median ms", "min", "max", "mean ± sd", "CV",
           "ratio (95 % interval)", "verdict", "wall s", "launch ms", "notes")
NUMERIC = {"runs", "median ms", "min", "max", "mean ± sd", "CV", "ratio (95 % interval)", "wall s", "launch ms"}


def ratio_text(result: ProgramResult) -> str:
    if result.verdict == "reference":
        return "1 (reference)"
    if result.ratio is None:
        return "-"
    r = result.ratio
    if math.isinf(r.high):
        return f"{r.value:.3f} (no interval yet)"
    return f"{r.value:.3f} ({r.low:.3f}-{r.high:.3f})"


def verdict_text(result: ProgramResult, analysis: Analysis) -> str:
    if result.verdict == "reference":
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


def markdown(analysis: Analysis, settings: Settings, machine: dict, programs: Sequence[dict],
             incomplete: str | None) -> str:
    """report.md: the verdicts, the table, the failures and how it was measured."""
    header = list(COLUMNS)
    out = []
    if incomplete:
        out += [f"**Incomplete: {incomplete}.**", ""]
    out += ["# Benchmark comparison", "",
            f"Milliseconds each program reports for the whole workload; {sampling_text(settings)}. "
            f"Each ratio is the program's time over the reference's, paired round by round: the median "
            f"of the rounds' log ratios, with the sign test's 95 % interval. A verdict of faster or "
            f"slower means the interval leaves out 1; same, that it holds 1 and lies within "
            f"±{settings.precision * 100:g} %. wall s is the whole process, launch ms what it adds to "
            f"the reported time.", "",
            "| " + " | ".join(header) + " |",
            "|" + "|".join("---:" if c in NUMERIC else "---" for c in header) + "|"]
    for row in table_rows(analysis):
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |")
    out += [""] + footer_lines(analysis)
    failures = failure_lines(analysis)
    if failures:
        out += ["", "## Failed runs", ""] + [f"- {line}" for line in failures]
    out += ["", "## Machine", "",
            f"- CPU: {machine['cpu_model']} ({machine['cpu_count']} logical cores)",
            f"- OS: {machine['os']}",
            f"- Wine: {machine['wine'] or 'not used'}", "",
            "## Programs", ""]
    for p in programs:
        build = p.get("build") or {}
        built = (f"; {build['compiler_id']} {build['compiler_version']} for {build['target']}, "
                 f"`{build['cxx_flags']}`" if build else "")
        out.append(f"- {p['name']}: `{p['path']}`, SHA-256 `{p['sha256']}`{built}")
    return "\n".join(out) + "\n"


def cell(value) -> str:
    """A CSV cell: empty for a missing figure, numbers without float noise."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


SUMMARY_FIELDS = ("program", "runs", "failures", "median_ms", "min_ms", "max_ms", "mean_ms", "stdev_ms", "cv",
                  "wall_median_s", "launch_overhead_ms", "ratio", "ratio_low", "ratio_high", "half_width",
                  "verdict", "reference", "busy_runs", "set_aside", "warnings")


def summary_record(result: ProgramResult, analysis: Analysis) -> dict:
    s, ratio = result.summary, result.ratio
    if result.verdict == "reference":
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


def summary_csv(analysis: Analysis) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(SUMMARY_FIELDS)
    for result in analysis.results:
        record = summary_record(result, analysis)
        ratio = record["ratio"] or {}
        flat = {**record, "ratio": ratio.get("value"), "ratio_low": ratio.get("low"),
                "ratio_high": ratio.get("high"), "half_width": ratio.get("half_width"),
                "warnings": "; ".join(record["warnings"])}
        writer.writerow([cell(flat[f]) for f in SUMMARY_FIELDS])
    return out.getvalue()


RUN_FIELDS = ("program", "round", "position", "counted", "reported_ms", "wall_s", "status", "machine_busy",
              "stdout_bytes", "stderr_bytes", "error")


def runs_csv(runs: Sequence[Run]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(RUN_FIELDS)
    for run in runs:
        record = run_record(run)
        record["wall_s"] = f"{run.wall_s:.4f}"
        record["machine_busy"] = None if run.machine_busy is None else f"{run.machine_busy:.3f}"
        writer.writerow([cell(record[f]) for f in RUN_FIELDS])
    return out.getvalue()


def results_record(settings: Settings, analysis: Analysis, runs: Sequence[Run], machine: dict,
                   programs: Sequence[dict], incomplete: str | None) -> dict:
    """results.json: everything the comparison knows, in the one place it is put together."""
    counted_rounds = sorted({r.round for r in runs if r.round > 0})
    return {
        "complete": incomplete is None, "incomplete": incomplete,
        "seed": settings.seed, "warmup": settings.warmup, "rounds": len(counted_rounds),
        "settings": dataclasses.asdict(settings), "reference": analysis.reference,
        "reference_problem": analysis.reference_problem, "checked": analysis.checked, "busy": analysis.busy,
        "metadata": machine, "programs": list(programs),
        "summary": [summary_record(r, analysis) for r in analysis.results],
        "runs": [run_record(r) for r in runs],
    }
