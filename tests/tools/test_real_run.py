"""The real comparison, once, over the programs tools/bench compares, for the fewest rounds
that can give an interval: it must succeed and its exports must parse and agree. Needs
them built (tools/build): run on its own without them it is skipped and says why; where
the build that registers it says they are there (BUILDS_REQUIRED), a missing one fails it."""

import csv
import json
import os
import statistics
import subprocess
import sys

import pytest

from conftest import TOOLS
import programs

BUILDS_REQUIRED = "SIEVE_BENCH_BUILDS_REQUIRED"


def test_one_round_over_the_real_builds(tmp_path):
    compared = programs.compared(TOOLS.parent)
    missing = [str(entry.program(TOOLS.parent)) for entry in compared if not entry.program(TOOLS.parent).is_file()]
    if missing and not os.environ.get(BUILDS_REQUIRED):
        pytest.skip(f"the programs are not built (tools/build builds them); missing: {', '.join(missing)}")
    assert not missing, f"build every program first (tools/build); missing: {', '.join(missing)}"
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--rounds", "6", "--warmup", "0",
                           "--out", str(out), "--wine-prefix", str(tmp_path / "prefix")],
                          capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stdout + done.stderr

    record = json.loads((out / "results.json").read_text())
    summary = {row["program"]: row for row in csv.DictReader((out / "summary.csv").open())}
    runs = list(csv.DictReader((out / "runs.csv").open()))
    names = {entry.name for entry in compared}
    assert set(summary) == {p["name"] for p in record["programs"]} == names
    assert {r["program"] for r in runs} == names and all(r["error"] == "" for r in runs)
    for name, row in summary.items():
        times = sorted(r["reported_ms"] for r in record["runs"] if r["program"] == name and r["counted"])
        assert float(row["median_ms"]) == statistics.median(times)
    assert statistics.median(float(s["median_ms"]) for s in summary.values()) > 0
    assert record["machine"]["wine"].startswith("wine-")
    assert all(p["build"]["compiler_version"] for p in record["programs"])
    assert (out / "chart.png").stat().st_size > 0 and (out / "report.md").stat().st_size > 0
