"""runs.csv: one row a run, in the order they were made.

The format's history:
  1: the columns of FIELDS."""

import csv
import io

from ._summary import cell

PLACE = 3
NAMES = ("runs.csv",)
FIELDS = ("program", "round", "position", "counted", "reported_ms", "wall_s", "status", "machine_busy",
          "stdout_bytes", "stderr_bytes", "error")


def text(runs) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FIELDS)
    for run in runs:
        record = run.to_record()
        record["wall_s"] = f"{run.wall_s:.4f}"
        record["machine_busy"] = None if run.machine_busy is None else f"{run.machine_busy:.3f}"
        writer.writerow([cell(record[f]) for f in FIELDS])
    return out.getvalue()


def files(comparison):
    return [("runs.csv", text(comparison.runs).encode(), None)]
