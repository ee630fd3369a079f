"""--export-bencher FILE: Bencher's metric format (BMF JSON), for a dashboard of the history:
each program a benchmark, its ratio to the reference a measure ("ratio", unitless: the time
over the reference's in the same rounds) with the interval's bounds as lower_value and
upper_value, and its median time a "latency" measure in nanoseconds, Bencher's own unit
for it, with the least and most run."""

import json

from ._figures import figures

OPTION = "--export-bencher"
DEST = "export_bencher"
HELP = "also write the results in Bencher's metric format (BMF JSON): each ratio with its interval, and the latency"


def text(comparison) -> bytes:
    record = {}
    for f in figures(comparison):
        measures = {}
        if f.ratio is not None:
            measures["ratio"] = {"value": f.ratio, **({"lower_value": f.low, "upper_value": f.high}
                                                      if f.low is not None else {})}
        if f.median is not None:
            measures["latency"] = {"value": f.median * 1e9, "lower_value": f.min * 1e9, "upper_value": f.max * 1e9}
        if measures:
            record[f.name] = measures
    return (json.dumps(record, indent=2, allow_nan=False) + "\n").encode()
