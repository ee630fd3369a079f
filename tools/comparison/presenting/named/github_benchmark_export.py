"""--export-github-benchmark FILE: github-action-benchmark's customSmallerIsBetter JSON, a
list of {name, unit, value, range, extra}: each program's ratio to the reference (the time
over the reference's in the same rounds; smaller is better), its interval as the range, and
in extra the verdict and the build's checksum. The action's own threshold compares each
value with the last one; the runner's gate (--fail-slower) is the one that knows the noise."""

import json

from ._figures import figures

OPTION = "--export-github-benchmark"
DEST = "export_github_benchmark"
HELP = ("also write the results as github-action-benchmark's customSmallerIsBetter JSON: each ratio, its "
        "interval as the range, the verdict and the build's checksum")


def text(comparison) -> bytes:
    sha = {p.name: p.sha256 for p in comparison.programs}
    entries = []
    for f in figures(comparison):
        if f.ratio is None or f.reference:
            continue
        entry = {"name": f"{f.name} over {comparison.analysis.reference}", "unit": "ratio", "value": f.ratio}
        if f.low is not None:
            entry["range"] = f"{f.low:.4f} to {f.high:.4f}"
        entry["extra"] = f"verdict: {f.verdict or '-'}; sha256: {sha.get(f.name) or '-'}"
        entries.append(entry)
    return (json.dumps(entries, indent=2, allow_nan=False) + "\n").encode()
