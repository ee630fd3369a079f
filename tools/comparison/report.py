"""The comparison as text: the table for a terminal or Markdown, CSV, and the JSON record.
Every function returns text or plain data and prints nothing."""

import csv
import io
from collections.abc import Sequence

from .results import ProgramResult
from .runner import Run

COLUMNS = ("program", "runs", "median ms", "min", "max", "mean ± sd", "CV",
           "vs reference", "wall s", "launch ms", "notes")


def ratio_text(result: ProgramResult, reference: str | None) -> str:
    if result.name == reference:
        return "1 (reference)"
    if result.ratio is None:
        return "-"
    r = result.ratio
    return f"{r.value:.3f} ({r.low:.3f}-{r.high:.3f})"


def table_rows(results: Sequence[ProgramResult], reference: str | None) -> list[list[str]]:
    """One row of cells per program, in the order of COLUMNS."""
    rows = []
    for r in results:
        s = r.summary
        notes = "; ".join(r.warnings + tuple(f"failed: {f.error}" for f in r.failures[:1]))
        if s is None:
            rows.append([r.name, "0"] + ["-"] * (len(COLUMNS) - 3) + [notes])
            continue
        rows.append([
            r.name, str(s.runs), f"{s.median:g}", f"{s.minimum:g}", f"{s.maximum:g}",
            f"{s.mean:.1f} ± {s.stdev:.1f}", f"{s.cv:.1%}", ratio_text(r, reference),
            f"{r.wall_median_s:.2f}", f"{r.launch_overhead_ms:.0f}", notes,
        ])
    return rows


def plain_table(results: Sequence[ProgramResult], reference: str | None) -> str:
    rows = [list(COLUMNS)] + table_rows(results, reference)
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS))]
    numeric = range(1, len(COLUMNS) - 1)
    lines = []
    for row in rows:
        cells = [cell.rjust(w) if i in numeric else cell.ljust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines) + "\n"


def relative_text(result: ProgramResult, reference: str | None) -> str:
    if result.name == reference:
        return "reference"
    if result.ratio is None:
        return "-"
    return f"{(result.ratio.value - 1) * 100:+.1f} %"


def failure_lines(results: Sequence[ProgramResult]) -> list[str]:
    """Each failed run with the program's name and what it actually printed."""
    lines = []
    for r in results:
        for run in r.failures:
            when = "warm-up round" if run.round == 0 else f"round {run.round}"
            lines.append(f"{r.name} failed in {when}: {run.error}; "
                         f"stdout {run.stdout!r}, stderr {run.stderr!r}")
    return lines


def markdown(results: Sequence[ProgramResult], reference: str | None, record: dict) -> str:
    """report.md: the table with a relative column, the failures and how it was measured."""
    header = list(COLUMNS[:8]) + ["relative"] + list(COLUMNS[8:])
    out = ["# Benchmark comparison", "",
           f"Milliseconds each program reports for the whole workload; {record['rounds']} counted "
           f"rounds after {record['warmup']} warm-up, in a shuffled order each round (seed {record['seed']}). "
           f"Ratios are medians over the reference's median, with a 95 % bootstrap interval that resamples whole rounds; "
           f"wall s is the whole process, launch ms what it adds to the reported time.", "",
           "| " + " | ".join(header) + " |",
           "|" + "|".join("---" if i in (0, len(header) - 1) else "---:" for i in range(len(header))) + "|"]
    for result, row in zip(results, table_rows(results, reference)):
        cells = row[:8] + [relative_text(result, reference)] + row[8:]
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    failures = failure_lines(results)
    if failures:
        out += ["", "## Failed runs", ""] + [f"- {line}" for line in failures]
    meta = record["metadata"]
    out += ["", "## Machine", "",
            f"- CPU: {meta['cpu_model']} ({meta['cpu_count']} logical cores)",
            f"- OS: {meta['os']}",
            f"- Wine: {meta['wine'] or 'not used'}", "",
            "## Programs", ""]
    for p in record["programs"]:
        build = p.get("build") or {}
        built = (f"; {build['compiler_id']} {build['compiler_version']} for {build['target']}, "
                 f"`{build['cxx_flags']}`" if build else "")
        out.append(f"- {p['name']}: `{p['path']}`, SHA-256 `{p['sha256']}`{built}")
    return "\n".join(out) + "\n"


SUMMARY_FIELDS = ("runs", "median_ms", "min_ms", "max_ms", "mean_ms", "stdev_ms", "cv",
                  "wall_median_s", "launch_overhead_ms")


def cell(value) -> str:
    """A CSV cell: empty for a missing figure, numbers without float noise."""
    if value is None:
        return ""
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def summary_csv(results: Sequence[ProgramResult], reference: str | None) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["program", *SUMMARY_FIELDS, "ratio", "ratio_low", "ratio_high", "reference", "warnings"])
    for result in results:
        record = summary_record(result, reference)
        ratio = record["ratio"] or {}
        writer.writerow([record["program"], *(cell(record[f]) for f in SUMMARY_FIELDS),
                         *(cell(ratio.get(k)) for k in ("value", "low", "high")),
                         int(record["reference"]), "; ".join(record["warnings"])])
    return out.getvalue()


def runs_csv(runs: Sequence[Run]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["program", "round", "position", "counted", "reported_ms", "wall_s", "status", "error"])
    for r in runs:
        writer.writerow([r.program, r.round, r.position, int(r.counted),
                         "" if r.reported_ms is None else r.reported_ms, f"{r.wall_s:.4f}",
                         "" if r.status is None else r.status, r.error or ""])
    return out.getvalue()


def run_record(run: Run) -> dict:
    return {"program": run.program, "round": run.round, "position": run.position, "counted": run.counted,
            "reported_ms": run.reported_ms, "wall_s": run.wall_s, "status": run.status, "error": run.error,
            "stdout": run.stdout.decode("latin-1"), "stderr": run.stderr.decode("latin-1")}


def summary_record(result: ProgramResult, reference: str | None) -> dict:
    s = result.summary
    return {
        "program": result.name, "reference": result.name == reference,
        "runs": 0 if s is None else s.runs,
        "median_ms": s and s.median, "min_ms": s and s.minimum, "max_ms": s and s.maximum,
        "mean_ms": s and s.mean, "stdev_ms": s and s.stdev, "cv": s and s.cv,
        "outliers_ms": list(s.outliers) if s else [],
        # The reference's ratio to itself is 1 by definition, with no uncertainty.
        "ratio": ({"value": 1.0, "low": 1.0, "high": 1.0} if result.name == reference and s else
                  None if result.ratio is None else
                  {"value": result.ratio.value, "low": result.ratio.low, "high": result.ratio.high}),
        "wall_median_s": result.wall_median_s, "launch_overhead_ms": result.launch_overhead_ms,
        "warnings": list(result.warnings),
    }
