"""summary.csv: one row a program, its figures, ratio and verdict.

The format's history:
  1: the columns of FIELDS up to warnings.
  2: over_ratio, over_low, over_high and placement_spread added, empty but over placements;
     the verdict is then the one over placements."""

import csv
import io

from ._summary import cell, summary_record

PLACE = 2
NAMES = ("summary.csv",)
FIELDS = ("program", "runs", "failures", "median_ms", "min_ms", "max_ms", "mean_ms", "stdev_ms", "cv",
          "wall_median_s", "launch_overhead_ms", "ratio", "ratio_low", "ratio_high", "half_width",
          "verdict", "reference", "busy_runs", "set_aside", "warnings",
          # A design's own columns, every design's, so that the columns are the same whatever
          # the design; its cells(result) fills those that are its.
          "over_ratio", "over_low", "over_high", "placement_spread")


def text(analysis, design) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FIELDS)
    for result in analysis.results:
        record = summary_record(result, analysis, design)
        ratio = record["ratio"] or {}
        flat = {**record, "ratio": ratio.get("value"), "ratio_low": ratio.get("low"),
                "ratio_high": ratio.get("high"), "half_width": ratio.get("half_width"),
                "warnings": "; ".join(record["warnings"]), **design.columns.cells(result)}
        writer.writerow([cell(flat.get(f)) for f in FIELDS])
    return out.getvalue()


def files(comparison):
    return [("summary.csv", text(comparison.analysis, comparison.design).encode(), None)]
