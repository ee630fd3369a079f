"""The command line over fake programs: its exit status, its messages and the files it
writes, which must agree with each other."""

import csv
import json
import shlex
import statistics

import pytest

from conftest import FAKE_LAUNCHER, good_output
from comparison import cli


def compare(tmp_path, *args):
    return cli.main([*map(str, args), "--launcher", shlex.join(FAKE_LAUNCHER), "--out", str(tmp_path / "out"),
                     "--wine-prefix", str(tmp_path / "prefix")])


def read_exports(out):
    record = json.loads((out / "results.json").read_text())
    summary = {row["program"]: row for row in csv.DictReader((out / "summary.csv").open())}
    runs = list(csv.DictReader((out / "runs.csv").open()))
    return record, summary, runs


def test_a_clean_comparison_writes_exports_that_agree(fake, tmp_path, capsys):
    a = fake("tarn64", stdout=[good_output(ms) for ms in (5100, 5000, 5010, 4990)])
    b = fake("scree64", stdout=good_output(5500, newline="\n"))
    assert compare(tmp_path, a, b, "--rounds", 3, "--seed", 9) == 0

    out = tmp_path / "out"
    record, summary, runs = read_exports(out)
    assert (record["seed"], record["warmup"], record["rounds"], record["reference"]) == (9, 1, 3, "tarn64")
    assert len(record["order"]) == 4 and all(sorted(o) == ["scree64", "tarn64"] for o in record["order"])
    assert {p["name"] for p in record["programs"]} == {"tarn64", "scree64"}
    assert all(len(p["sha256"]) == 64 for p in record["programs"])
    assert len(runs) == len(record["runs"]) == 8
    for name in ("tarn64", "scree64"):
        counted = [int(r["reported_ms"]) for r in runs if r["program"] == name and r["counted"] == "1"]
        assert float(summary[name]["median_ms"]) == statistics.median(counted)
        assert next(s for s in record["summary"] if s["program"] == name)["median_ms"] == statistics.median(counted)
    assert summary["tarn64"]["median_ms"] == "5000" and summary["scree64"]["ratio"] == "1.1"
    assert "| scree64 |" in (out / "report.md").read_text()
    assert (out / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "tarn64" in capsys.readouterr().out


def test_a_failed_run_is_reported_and_makes_the_status_1(fake, tmp_path, capsys):
    good = fake("tarn64", stdout=good_output(5000))
    bad = fake("tarn32", stdout="50000 iterations\r\n5133 primes in", status=0)
    assert compare(tmp_path, good, bad, "--rounds", 2, "--warmup", 0) == 1
    err = capsys.readouterr().err
    assert "tarn32 failed in round 1: output does not end with a complete line; stdout b'50000 iterations" in err
    record, summary, _ = read_exports(tmp_path / "out")
    assert summary["tarn32"]["runs"] == "0" and summary["tarn64"]["runs"] == "2"


@pytest.mark.parametrize("args, message", [
    (["--rounds", "0"], "argument --rounds: must be at least 1"),
    (["--warmup", "-1"], "argument --warmup: must be at least 0"),
    (["--rounds", "two"], "argument --rounds: invalid whole number value: 'two'"),
    (["--timeout", "0"], "--timeout: must be more than 0"),
    (["--reference", "nope"], "--reference nope: not one of tarn64"),
    (["--bogus"], "unrecognized arguments: --bogus"),
])
def test_bad_options_get_the_usage_message(fake, tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as exit:
        compare(tmp_path, fake("tarn64", stdout=good_output(1)), *args)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: compare.py") and message in err


def test_a_missing_program_is_one_line_naming_it(tmp_path, capsys):
    assert compare(tmp_path, tmp_path / "gone.exe") == 2
    assert capsys.readouterr().err == f"compare.py: gone: no such program: {tmp_path / 'gone.exe'}\n"
