"""Running programs through a fake launcher: the order of rounds, the checks on each run,
and what happens to a program that fails, hangs or is missing."""

import collections
import os

import pytest

from conftest import FAKE_LAUNCHER, good_output
from comparison import runner


def test_every_round_holds_each_program_once_in_a_seeded_order():
    names = ["a", "b", "c", "d"]
    plan = runner.schedule(names, warmup=2, rounds=5, seed=42)
    assert len(plan) == 7
    assert all(sorted(order) == names for order in plan)
    assert plan == runner.schedule(names, 2, 5, seed=42)
    assert plan != runner.schedule(names, 2, 5, seed=43)
    assert len({tuple(order) for order in plan}) > 1, "the order should change between rounds"


def test_programs_are_named_after_their_files(fake, tmp_path):
    native = tmp_path / "native-gcc"
    native.write_text("#!/bin/sh\n")
    native.chmod(0o755)
    programs = runner.make_programs([fake("tarn64"), native], FAKE_LAUNCHER)
    assert [(p.name, p.launcher) for p in programs] == [("tarn64", tuple(FAKE_LAUNCHER)), ("native-gcc", ())]


@pytest.mark.parametrize("problem, message", [
    ("missing", "missing: no such program"),
    ("not executable", "not executable"),
    ("twice", "two programs share a name: twice"),
])
def test_programs_that_cannot_run_are_refused(tmp_path, problem, message):
    path = tmp_path / problem.replace(" ", "-")
    paths = [path]
    if problem != "missing":
        path.write_text("")
    if problem == "twice":
        path.chmod(0o755)
        other = tmp_path / "sub" / path.name
        other.parent.mkdir()
        other.write_text("")
        other.chmod(0o755)
        paths.append(other)
    with pytest.raises(runner.SetupError, match=message):
        runner.make_programs(paths, None)


def test_an_exe_without_wine_is_refused(fake, monkeypatch):
    monkeypatch.setattr(runner.shutil, "which", lambda name: None)
    monkeypatch.setattr(runner.sys, "platform", "linux")
    with pytest.raises(runner.SetupError, match="tarn64: Wine is needed"):
        runner.make_programs([fake("tarn64")], None)


def measure(programs, rounds=3, warmup=1, timeout=30):
    events = collections.Counter()

    def on_run(name, round_number, run):
        events["finished" if run else "started"] += 1

    plan = runner.schedule([p.name for p in programs], warmup, rounds, seed=5)
    runs = runner.measure(programs, plan, warmup, timeout, None, None, on_run)
    return runs, events


def test_failing_programs_are_dropped_and_the_others_go_on(fake):
    programs = runner.make_programs([
        fake("good", stdout=good_output(5000)),
        fake("late-wrong", stdout=[good_output(5000), good_output(5000), "50000 iterations\r\n5132 primes in 9 ms.\r\n"]),
        fake("crashes", signal=11),
        fake("hangs", sleep=60),
    ], FAKE_LAUNCHER)
    runs, events = measure(programs, timeout=2)
    by_program = collections.defaultdict(list)
    for r in runs:
        by_program[r.program].append(r)

    assert [r.reported_ms for r in by_program["good"]] == [5000] * 4
    assert [r.round for r in by_program["good"]] == [0, 1, 2, 3]
    assert [r.counted for r in by_program["good"]] == [False, True, True, True]
    assert [r.error for r in by_program["late-wrong"]] == [None, None, "counted 5132 primes, expected 5133"]
    assert [r.error for r in by_program["crashes"]] == ["exit status -11"]
    assert [r.error for r in by_program["hangs"]] == ["no end after 2 s (killed)"]
    assert events["started"] == events["finished"] == len(runs)


def test_each_run_gets_a_newline_and_its_wall_time(fake, tmp_path):
    # The fake reads one character before it answers, as the real program does.
    programs = runner.make_programs([fake("good", stdout=good_output(12), sleep=0.2)], FAKE_LAUNCHER)
    runs, _ = measure(programs, rounds=1, warmup=0)
    assert len(runs) == 1 and runs[0].reported_ms == 12 and runs[0].wall_s >= 0.2


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="pinning needs Linux")
def test_pinned_children_run_on_that_cpu_only(tmp_path):
    probe = tmp_path / "affinity"
    probe.write_text("#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status >&2\n")
    probe.chmod(0o755)
    program = runner.make_programs([probe], None)[0]
    cpu = min(os.sched_getaffinity(0))
    run = runner.run_once(program, 1, 1, 30, cpu, None)
    assert run.stderr.decode().split() == ["Cpus_allowed_list:", str(cpu)]
