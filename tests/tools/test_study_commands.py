"""Every command of the studies (tools/calibrate.py, tools/study.py and its placement
measurement) run on small stand-ins: a few simulated comparisons, and scripts in place of
the builds, compilers and counters. What is checked is that each command gets through the
runtime it stands on to its table, so that a change of the runner's interface breaks a
test here and not a study months later; the figures are the studies' own business."""

import argparse
import contextlib
import json
import os
import sys
from pathlib import Path

import pytest

import calibrate
import placement_study
import study
from studies import calibration, disassembly

QUICK_MODEL = "Gaussian 2 %"


class Serial:
    """A pool that maps in this process: the same jobs, no workers."""

    def __init__(self, *args):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def map(self, function, jobs, chunksize=1):
        return [function(job) for job in jobs]


@pytest.mark.parametrize("command, options, heading", [
    ("verdicts", [], "| noise | false difference, per ratio |"),
    ("coverage", [], "| noise | true 1 |"),
    ("steps", [], "| noise | step |"),
    ("lanes", [], "| noise | processors |"),
    ("exact", [], "| budget | looks the loop takes"),
    ("timeleft", ["--lanes", "1"], "| noise | lanes |"),
    ("noise", ["--trials", "4"], "| interval | rounds |"),
])
def test_each_calibration_command_makes_its_table(command, options, heading, monkeypatch, capsys):
    monkeypatch.setattr(calibrate.multiprocessing, "Pool", Serial)
    # A budget of seconds, not minutes: the same loop and rule, a few rounds a comparison.
    shipped = calibration.settings_for
    monkeypatch.setattr(calibration, "settings_for", lambda **changes: shipped(**{"max_time_s": 20, **changes}))
    monkeypatch.setattr(sys, "argv", ["calibrate.py", command, "--trials", "1", "--models", QUICK_MODEL,
                                      "--workers", "1", *options])
    assert calibrate.main() == 0
    out = capsys.readouterr().out
    assert heading in out, out
    rows = [line for line in out.splitlines() if line.startswith("| ") and not line.startswith("|---")]
    assert len(rows) >= 2, out  # a heading and at least one row of figures


def script(path: Path, body: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def benchmark(path: Path, ms: int, passes: int = 50000) -> Path:
    """A stand-in build: reads its line, prints what the benchmark prints."""
    return script(path, f"read line\nsleep 0.02\necho '{passes} iterations'\necho '5133 primes in {ms} ms.'\n")


@pytest.fixture
def study_tree(tmp_path, monkeypatch):
    """The study's folder in a temporary one, every build a script named for its tree."""
    monkeypatch.setattr(study, "STUDY", tmp_path / "study")
    built = []

    def build(preset, name, target="bench", **defines):
        built.append((preset, name, target, defines))
        passes = int(defines.get("BENCH_PASS_COUNT", 50000))
        return benchmark(study.STUDY / name / name, 5 + len(built) % 3, passes)
    monkeypatch.setattr(study, "build", build)
    monkeypatch.setattr(study, "program_file", lambda preset, name: study.STUDY / name / name)
    return built


def test_builds_makes_each_program_at_each_level(study_tree, capsys):
    study.builds(argparse.Namespace())
    made = {(preset, name, defines["CMAKE_CXX_FLAGS_RELEASE"]) for preset, name, _, defines in study_tree}
    assert made == {(p, f"{p}{level}", f"{level} -DNDEBUG") for p in study.PRESETS for level in study.LEVELS}
    assert len(capsys.readouterr().out.splitlines()) == len(made)


def test_asm_compiles_each_builds_own_command_again_with_s(study_tree, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(study, "PRESETS", ("native-gcc",))
    source = tmp_path / "sieve.cpp"
    source.write_text("int count(int n) { int k = 0; for (int i = 0; i < n; ++i) k += i & 1; return k; }\n")
    for level in study.LEVELS:
        tree = study.STUDY / f"native-gcc{level}"
        tree.mkdir(parents=True)
        (tree / "compile_commands.json").write_text(json.dumps([
            {"directory": str(tree), "file": str(source), "command": f"c++ {level} -c {source} -o {tree / 'sieve.o'}"},
            {"directory": str(tree), "file": str(tmp_path / "other.cpp"), "command": "false"}]))
    study.assembly(argparse.Namespace())
    listings = capsys.readouterr().out.split()
    assert [Path(p).name for p in listings] == ["native-gcc-O2.sieve.s", "native-gcc-O3.sieve.s"]
    assert all("count" in Path(p).read_text() for p in listings)


def test_builds_compare_then_pairs_give_each_pairs_ratio(study_tree, capsys):
    study.builds(argparse.Namespace())
    assert study.compare(argparse.Namespace(options=["--rounds", "8", "--warmup", "0", "--pin", "none"])) == 0
    capsys.readouterr()
    study.pairs(argparse.Namespace())
    rows = [line for line in capsys.readouterr().out.splitlines() if line.startswith("| ") and "|---" not in line]
    toolchains, levels = study.PAIRS
    assert len(rows) == 1 + len(toolchains) * len(study.LEVELS) + len(levels), rows
    assert rows[1].startswith("| native-clang-O2 | native-gcc-O2 | "), rows


def test_the_scaling_study_runs_through_the_shipped_runner(tmp_path, monkeypatch, capsys):
    """The study's own command on stand-in builds (a script that reports a time in
    proportion to its passes): a change of the runner's interface breaks this, not the
    study."""
    def build(preset, name, **defines):
        passes = defines["BENCH_PASS_COUNT"]
        path = tmp_path / name
        path.write_text(f"#!/bin/sh\nread line\nsleep 0.06\necho '{passes} iterations'\n"
                        f"echo '5133 primes in {passes // 2500} ms.'\n")
        path.chmod(0o755)
        return path
    monkeypatch.setattr(study, "build", build)
    monkeypatch.setattr(study, "PRESETS", ("native-gcc",))
    study.scaling(argparse.Namespace(rounds=2, seed=3))
    table = capsys.readouterr().out
    row = next(line for line in table.splitlines() if line.startswith("| native-gcc |"))
    cells = [cell.strip() for cell in row.strip("|").split("|")]
    assert cells[1:6] == ["5 (0.4)", "10 (0.4)", "20 (0.4)", "40 (0.4)", "0.40"] and cells[7] == "0.0%", row


def test_pairs_without_a_comparison_says_what_to_run_first(study_tree):
    with pytest.raises(study.StudyError, match="run tools/study.py compare first"):
        study.pairs(argparse.Namespace())


CALLGRIND = """\
events: Ir Dr Dw Bc Bcm D1mw
fn=(1) count_primes_pass(std::span<unsigned char, 50001ul>)
0x20 {n}00 {n}0 {n}0 {n}0 0 {n}
"""


def test_counts_reads_each_builds_callgrind_counts_per_pass(study_tree, monkeypatch, capsys):
    monkeypatch.setattr(study.shutil, "which", lambda name: "/usr/bin/" + name)

    def run(command, **kwargs):
        out = next(word.split("=", 1)[1] for word in command if word.startswith("--callgrind-out-file="))
        passes = int(Path(out).stem.rsplit("-p", 1)[1].split(".")[0])
        Path(out).write_text(CALLGRIND.format(n=passes))  # a pass's own cost the same at each count
    monkeypatch.setattr(study.subprocess, "run", run)
    study.counts(argparse.Namespace())
    rows = [line for line in capsys.readouterr().out.splitlines() if line.startswith("| native-")]
    assert len(rows) == 2 * len(study.COUNTED_PASSES)
    assert all(row.split("|")[3].strip() == "100" for row in rows), rows


def test_fill_times_each_builds_probe(study_tree, monkeypatch, capsys):
    monkeypatch.setattr(study, "PRESETS", ("native-gcc", "native-clang"))
    monkeypatch.setattr(study, "executable", lambda preset, stem: stem)

    def build(preset, name, target="bench", **defines):
        return script(study.STUDY / name / "microbench" / target, "echo 1.25\n")
    monkeypatch.setattr(study, "build", build)
    monkeypatch.setattr(study.wine, "session", lambda prefix: contextlib.nullcontext(dict(os.environ)))
    study.fill(argparse.Namespace(rounds=3))
    out = capsys.readouterr().out
    assert "| native-gcc | glibc | 1.25 |" in out and "| native-clang | glibc | 1.25 |" in out, out


def test_placements_times_every_variant_and_draws_the_chart(study_tree, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(study, "PRESETS", ("native-gcc",))
    monkeypatch.setattr(placement_study, "ALIGNED", (("native-gcc", "-falign-loops=64"),))
    monkeypatch.setattr(study, "executable", lambda preset, stem: stem)
    offsets = (0, 16, 32)

    def build(preset, name, target="bench", **defines):
        tree = study.STUDY / name
        for offset in offsets:
            benchmark(tree / f"at{offset}", 5 + offset // 16, defines["BENCH_PASS_COUNT"])
        benchmark(tree / "microbench" / "plain_sieve", 6, defines["BENCH_PASS_COUNT"])
        (tree / "build-info.json").write_text(json.dumps(
            {"placements": [{"offset": o, "program": f"at{o}"} for o in offsets]}))
    monkeypatch.setattr(study, "build", build)
    monkeypatch.setattr(disassembly, "hot_pass", lambda objdump, path: argparse.Namespace(loop=(0x1030, 0x1048)))
    chart = tmp_path / "placements.png"
    study_args = argparse.Namespace(count=len(offsets), passes=1000, rounds=2, seed=1, chart=str(chart))
    placement_study.measure(study, study_args)
    out = capsys.readouterr().out
    assert "| native-gcc  | 5 | 1.400 |" in out and "| native-gcc -falign-loops=64 |" in out, out
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
