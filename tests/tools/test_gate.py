"""The gate a CI job sets: a program fails it only where its whole interval lies past the
threshold; one reaching across it is said and fails nothing; the gate is kept by a resume
and drawn again by --report; a CI job's summary file gets the answer when it names one."""

import dataclasses
import math
import shlex
import subprocess
import sys

import pytest

from comparison import cli
from comparison.deciding import analysis as analysis_module, gate, sampling, stats
from studies import calibration
from comparison.base.errors import EXIT_GATE
from conftest import FAKE_LAUNCHER, TOOLS, good_output


def analysis_of(*ratios):
    """An analysis of a reference "ref" and one program a ratio, "p1", "p2", ..."""
    results = [analysis_module.ProgramResult("ref", None, None, None, stats.Verdict.REFERENCE, False, (), (), 0, 0)]
    for n, (value, low, high) in enumerate(ratios, start=1):
        ratio = stats.Ratio(value, low, high, 40)
        results.append(analysis_module.ProgramResult(f"p{n}", None, None, ratio, None, False, (), (), 0, 0))
    return analysis_module.Analysis(tuple(results), "ref", None, 0.02, analysis_module.Checked(0, 0, (50000,)), None)


@pytest.mark.parametrize("case, ratio, slower, faster, found", [
    ("clearly slower", (1.10, 1.08, 1.12), 0.05, None, [(gate.Side.SLOWER, True)]),
    ("slower, within the threshold", (1.03, 1.02, 1.04), 0.05, None, []),
    ("undecided across the threshold", (1.05, 1.03, 1.07), 0.05, None, [(gate.Side.SLOWER, False)]),
    ("on the threshold", (1.06, 1.05, 1.07), 0.05, None, [(gate.Side.SLOWER, False)]),
    ("faster, with a gate on slower only", (0.80, 0.78, 0.82), 0.05, None, []),
    ("clearly faster", (0.90, 0.88, 0.92), None, 0.05, [(gate.Side.FASTER, True)]),
    ("faster, across", (0.95, 0.93, 0.97), None, 0.05, [(gate.Side.FASTER, False)]),
    ("no interval yet", (1.20, 0.0, math.inf), 0.05, None, [(gate.Side.SLOWER, False)]),
    ("both gates, the same", (1.0, 0.99, 1.01), 0.05, 0.05, []),
])
def test_a_ratio_fails_the_gate_only_with_its_whole_interval_past_it(case, ratio, slower, faster, found):
    findings = gate.judge(analysis_of(ratio), slower, faster)
    assert [(f.side, f.past) for f in findings] == found, case
    assert gate.failed(findings) == any(past for _, past in found), case


def test_the_gate_holds_the_ratio_the_verdict_rests_on():
    """Over placements, or on the rounds that followed alike, the verdict rests on a ratio
    of its own (judged), wider than the one of every round: the gate holds that one."""
    every_round = stats.Ratio(1.10, 1.08, 1.12, 40)
    analysis = analysis_of((1.10, 1.08, 1.12))
    rested = analysis_module.ProgramResult("p1", None, None, every_round, None, False, (), (), 0, 0,
                                           judged=stats.Ratio(1.07, 1.03, 1.11, 20))
    analysis = dataclasses.replace(analysis, results=(analysis.results[0], rested))
    assert [(f.past, f.ratio.low) for f in gate.judge(analysis, 0.05, None)] == [(False, 1.03)]


def fakes(fake):
    """A reference, one 10 % slower and one the same, each run's time fixed."""
    return [fake("a", stdout=good_output(), ms=[100 + i % 3 for i in range(60)]),
            fake("b", stdout=good_output(), ms=[110 + i % 3 for i in range(60)]),
            fake("c", stdout=good_output(), ms=[100 + (i + 1) % 3 for i in range(60)])]


def compare(tmp_path, *args):
    return cli.main([*map(str, args), "--launcher", shlex.join(FAKE_LAUNCHER), "--lanes", "1",
                     "--wine-prefix", str(tmp_path / "prefix"), "--rounds", "30", "--seed", "5"])


@pytest.mark.parametrize("case, gates, status, lines", [
    ("slower than 5 %", ["--fail-slower", 5], EXIT_GATE,
     ["gate failed: b is slower than a by more than 5 %: "]),
    ("slower than 5 %, the family's intervals", ["--fail-slower", 5, "--family"], EXIT_GATE,
     ["gate failed: b is slower than a by more than 5 %: "]),
    ("slower than 20 %", ["--fail-slower", 20], 0,
     ["gate passed: no program's interval lies wholly slower by more than 20 %"]),
    ("faster than 5 %", ["--fail-faster", 5], 0,
     ["gate passed: no program's interval lies wholly faster by more than 5 %"]),
    ("across 0.3 % faster", ["--fail-faster", 0.3], 0, ["gate not failed: c against 0.3 % faster: could not tell"]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_the_gate_ends_the_comparison_with_its_own_status_and_says_why(fake, tmp_path, capsys, case, gates, status,
                                                                      lines):
    a, b, c = fakes(fake)
    assert compare(tmp_path, a, b, c, "--out", tmp_path / "out", *gates) == status, case
    said = capsys.readouterr().out
    for line in lines:
        assert line in said.replace("\n", " "), (case, said)
    assert ("gate" in said) and said.count("gate ") == len(lines), said


def test_a_resumed_comparison_keeps_its_gate_and_a_report_draws_it_again(fake, tmp_path, capsys):
    out = tmp_path / "out"
    a, b, c = fakes(fake)
    assert compare(tmp_path, a, b, c, "--out", out, "--fail-slower", 5) == EXIT_GATE
    journal = out / "journal.jsonl"
    lines = journal.read_text().splitlines()
    journal.write_text("\n".join(lines[:10]) + "\n")  # as an interrupted comparison leaves it
    resumed = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(out), "--launcher",
                              shlex.join(FAKE_LAUNCHER)], capture_output=True, text=True, timeout=300)
    assert resumed.returncode == EXIT_GATE, resumed.stderr
    assert "gate failed: b is slower than a" in resumed.stdout
    capsys.readouterr()
    assert cli.main(["--report", str(out)]) == EXIT_GATE


def test_a_ci_jobs_summary_gets_the_answer_only_where_it_names_a_file(fake, tmp_path, capsys, monkeypatch):
    a, b, c = fakes(fake)
    summary = tmp_path / "summary.md"
    monkeypatch.delenv(cli.STEP_SUMMARY, raising=False)
    assert compare(tmp_path, a, b, c, "--out", tmp_path / "one") == 0
    assert not summary.exists()
    summary.write_text("an earlier step's\n")
    monkeypatch.setenv(cli.STEP_SUMMARY, str(summary))
    assert compare(tmp_path, a, b, c, "--out", tmp_path / "two", "--fail-slower", 5) == EXIT_GATE
    text = summary.read_text()
    assert text.startswith("an earlier step's\n# Benchmark comparison\n"), text
    assert "| program | median ms | ratio (interval) | verdict |" in text
    assert "- gate failed: b is slower than a by more than 5 %" in text
    assert "<details>" not in text


SETTINGS = calibration.settings_for(reference="ref")


@pytest.mark.parametrize("case, ratio, changes, answered", [
    ("wholly past a gate of 5 %, wider than asked", (1.70, 1.60, 1.80), {"fail_slower": 0.05}, True),
    ("wholly within a gate of 5 %, wider than asked", (1.00, 0.97, 1.03), {"fail_slower": 0.05}, True),
    ("across the gate's threshold", (1.05, 1.02, 1.08), {"fail_slower": 0.05}, False),
    ("within a slower gate, across a faster one", (0.97, 0.94, 1.00), {"fail_slower": 0.05, "fail_faster": 0.05},
     False),
    ("no gate: wider than asked", (1.70, 1.60, 1.80), {}, False),
    ("quick: its direction decided", (1.70, 1.60, 1.80), {"quick": True}, True),
    ("quick: holding 1, reaching past the band", (1.00, 0.97, 1.03), {"quick": True}, False),
    ("no interval yet, whatever is asked", (1.70, 0.0, math.inf), {"fail_slower": 0.05, "quick": True}, False),
])
def test_what_was_asked_decides_when_a_ratio_needs_no_more_rounds(case, ratio, changes, answered):
    settings = dataclasses.replace(SETTINGS, **changes)
    assert sampling.answered(stats.Ratio(*ratio, 10), settings) == answered, case


def noisy(fake, name, ms, step):
    """Times that spread ±12 % run by run, each program in a pattern of its own: no ±2 %
    interval in a few rounds."""
    return fake(name, stdout=good_output(), ms=[round(ms * (1 + 0.12 * ((step * i) % 5 - 2) / 2)) for i in range(80)])


@pytest.mark.parametrize("case, asked, ending", [
    # Every round judged, the first look, at 10, has its interval.
    ("a gate: its answer at the first look", ["--fail-slower", 5],
     "Ended: every ratio had an interval wholly past or within the gate's threshold, by round 10"),
    ("quick: the direction at the first look", ["--quick"],
     "Ended: every ratio had its direction decided, as --quick asks, by round 10"),
    ("neither: to the precision, or the most rounds", [], "Ended: the most rounds it may make (30) were run"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_a_comparison_stops_once_what_was_asked_is_answered(fake, tmp_path, capsys, case, asked, ending):
    programs = [noisy(fake, "a", 50, 2), noisy(fake, "b", 85, 3)]
    cli.main([*map(str, programs), "--launcher", shlex.join(FAKE_LAUNCHER), "--lanes", "1", "--max-rounds", "30",
              "--wine-prefix", str(tmp_path / "prefix"), "--warmup", "0", "--seed", "5", "--out", str(tmp_path / "o"),
              *map(str, asked)])
    out = capsys.readouterr().out
    assert ending in " ".join(out.split()), f"{case}: {out}"
