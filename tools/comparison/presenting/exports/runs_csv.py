"""runs.csv: one row a run, in the order they were made.

The format's history:
  1: the columns of FIELDS up to error.
  2: lane and cpu added; counted is whether the figures count it (a lane's run beyond the
     comparison's end, or a settled program's beyond its look, is kept but not counted).
  3: peak_kib added: the most memory the run's processes held, empty where not measured."""

import csv
import io

from ._summary import cell

PLACE = 3
NAMES = ("runs.csv",)
FIELDS = ("program", "round", "position", "counted", "reported_ms", "wall_s", "status", "machine_busy",
          "stdout_bytes", "stderr_bytes", "error", "lane", "cpu", "peak_kib")


def text(runs, counts=lambda run: run.counted) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FIELDS)
    for run in runs:
        record = {**run.to_record(), "counted": counts(run)}
        record["wall_s"] = f"{run.wall_s:.4f}"
        record["machine_busy"] = None if run.machine_busy is None else f"{run.machine_busy:.3f}"
        writer.writerow([cell(record[f]) for f in FIELDS])
    return out.getvalue()


def files(comparison):
    return [("runs.csv", text(comparison.runs, comparison.counts).encode(), None)]
