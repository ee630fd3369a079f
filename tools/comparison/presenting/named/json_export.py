"""--export-json FILE: hyperfine's JSON, each program a record of "results" with its command,
mean, stddev, median, user, system, min, max and times in seconds, its exit codes and
parameters; and, beside those, the comparison's own: its name, its ratio to the reference
with the interval's bounds, its verdict, and at the top how the runs were timed, the
precision asked and the comparison's folder (whose results.json has everything)."""

import json

from ._figures import figures

OPTION = "--export-json"
DEST = "export_json"
HELP = "also write the results as JSON, hyperfine's fields and the comparison's own beside them"


def text(comparison) -> bytes:
    settings = comparison.settings
    results = [{"command": f.command, "mean": f.mean, "stddev": f.stddev, "median": f.median, "user": f.user,
                "system": f.system, "min": f.min, "max": f.max, "times": list(f.times),
                "exit_codes": list(f.exit_codes), **({"parameters": f.parameters} if f.parameters else {}),
                "name": f.name, "reference": f.reference, "ratio": f.ratio, "ratio_low": f.low,
                "ratio_high": f.high, "verdict": f.verdict} for f in figures(comparison)]
    record = {"results": results, "timed_by": settings.timing.by, "precision": settings.precision,
              "complete": comparison.incomplete is None}
    return (json.dumps(record, indent=2, allow_nan=False) + "\n").encode()
