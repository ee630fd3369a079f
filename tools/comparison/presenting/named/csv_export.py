"""--export-csv FILE: hyperfine's CSV (command, mean, stddev, median, user, system, min, max,
in seconds, and a parameter_NAME column for each parameter), the comparison's own columns
after them: ratio, ratio_low, ratio_high, verdict."""

import csv
import io

from ..exports._summary import cell
from ._figures import figures

OPTION = "--export-csv"
DEST = "export_csv"
HELP = "also write the results as CSV, hyperfine's columns with the ratio and verdict"


def text(comparison) -> bytes:
    found = figures(comparison)
    parameters = sorted({name for f in found for name in f.parameters})
    out = io.StringIO()
    rows = csv.writer(out, lineterminator="\n")
    rows.writerow(["command", "mean", "stddev", "median", "user", "system", "min", "max",
                   *(f"parameter_{name}" for name in parameters), "ratio", "ratio_low", "ratio_high", "verdict"])
    for f in found:
        rows.writerow(map(cell, [f.command, f.mean, f.stddev, f.median, f.user, f.system, f.min, f.max,
                                 *(f.parameters.get(name) for name in parameters), f.ratio, f.low, f.high,
                                 f.verdict]))
    return out.getvalue().encode()
