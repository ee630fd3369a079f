"""Each program's summary record, which results.json holds and summary.csv flattens into a
row, and the cell of a CSV."""

import math

from ...deciding import stats
from ...deciding.analysis import Analysis, ProgramResult
from ...deciding.stats import Verdict
from .. import escape, report


def cell(value) -> str:
    """A CSV cell: empty for a missing figure, numbers without float noise, and a text (a
    name, an error, what a program printed) that a spreadsheet cannot take for a formula."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, str):
        return escape.csv_text(value)
    if isinstance(value, float) and not math.isfinite(value):
        return ""  # no figure: an interval the rounds could not bound
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def summary_record(result: ProgramResult, analysis: Analysis, design) -> dict:
    """A program's figures and verdict. Its history: 1, to the set_aside count; 2, the
    ratio's confidence, the answer and, over placements, the ratio over them and the spread
    (the verdict is then theirs); 3, the design's own fields only where it has them (over
    placements, over_placements), and the verdict's words from the ratio it rests on; 4,
    by_processor, where its ratio differs between processors (the verdict "by processor");
    5, carry_moved, how far what runs carried to the next ones moves its ratio (null where
    the runs could not tell)."""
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
        "ratio": None if ratio is None else ratio.to_record(),
        **design.columns.record(result),
        "verdict": result.verdict, "settled": result.settled,
        "by_processor": None if result.apart is None else {
            "p": result.apart.p, "low": result.apart.low, "high": result.apart.high,
            "processors": result.apart.processors},
        "carry_moved": None if result.moved is None else result.moved.to_record(),
        "verdict_text": report.verdict_text(result, analysis) if result.verdict else None,
        "answer": design.words.answer(result, analysis),
        "wall_median_s": result.wall_median_s, "launch_overhead_ms": result.launch_overhead_ms,
        "busy_runs": result.busy_runs, "set_aside": result.set_aside, "warnings": report.cautions_text(result),
    }
