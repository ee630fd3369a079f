"""Lanes: rounds run at once on processors of their own decide what one lane decides; the
order balances which program follows which; the processors are the idlest, claimed
machine-wide and let go however the runner ends; and a comparison in lanes runs, stops
and resumes as one in one lane does."""

import collections
import dataclasses
import json
import math
import os
import random
import shlex
import signal
import subprocess

import pytest

from comparison import errors
from comparison.deciding import analysis as analysis_module, plan, rounds
from comparison.running import cores
from conftest import FAKE_LAUNCHER, compare_command, good_output, start_compare, wait_for
from studies import calibration


def noisy_times(seed: int):
    """Each run's time fixed by its program and round alone, whichever lane makes it."""
    def run(name, index, round_number, position, lane=0):
        noise = random.Random(f"{seed}/{name}/{index}").gauss(0, 0.03)
        ms = calibration.BASE_MS * {"a": 1.0, "b": 1.0, "c": 1.04, "d": 1.3}[name] * math.exp(noise)
        return calibration.simulated_run(name, index, round_number, position, ms)
    return run


@pytest.mark.parametrize("seed", range(4))
def test_in_lanes_the_loop_decides_what_one_lane_decides(seed):
    """The same runs, made by one lane or by four at once in whatever order the lanes
    finish: the same rounds counted, the same ending, the same verdicts. (No budget: its
    minutes are shared by the lanes, so that lanes buy rounds; here the rounds decide.)"""
    settings = calibration.settings_for(seed=seed, reference="a", max_time_s=None, warmup=1)
    found = {}
    for lanes in (1, 4):
        design = calibration.design_of(["a", "b", "c", "d"], dataclasses.replace(settings, lanes=lanes))
        analyze = lambda runs, design=design: analysis_module.analyze(design, runs)  # noqa: E731
        loop = rounds.measure(design, noisy_times(seed), analyze, lanes=lanes)
        analysis = analysis_module.analyze(design, loop.counted(), loop.final_at)
        found[lanes] = ({(r.index, r.program) for r in loop.counted()}, loop.ending,
                        {r.name: (r.verdict, r.ratio and r.ratio.low) for r in analysis.results})
        if lanes > 1:
            assert len({r.lane for r in loop.runs}) == lanes, "the lanes did not all run"
    assert found[1] == found[4], seed


@pytest.mark.parametrize("n", range(2, 8))
def test_the_balanced_order_has_every_program_follow_every_other_alike(n):
    names = [f"p{i}" for i in range(n)]
    settings = calibration.settings_for(seed=11)
    block = len(plan.williams(n))
    for start in (0, block):
        orders = [plan.order_of(settings, names, index) for index in range(start, start + block)]
        assert all(sorted(order) == names for order in orders), n
        follows = collections.Counter((a, b) for order in orders for a, b in zip(order, order[1:]))
        assert set(follows.values()) == {2 if n % 2 else 1} and len(follows) == n * (n - 1), (n, follows)
    first, second = ([plan.order_of(settings, names, i) for i in range(b, b + block)] for b in (0, block))
    assert n == 2 or first != second, "every block the same"
    assert plan.order_of(settings, names, 3) == plan.order_of(settings, names, 3)


def ticks_of(idle: dict[int, float]):
    """Fake kernel counters: each processor idle for its share of 1000 ticks between the
    two samples idleness() takes."""
    samples = iter([{c: (0, 0) for c in idle}, {c: (round(1000 * share), 1000) for c, share in idle.items()}])
    return lambda: next(samples)


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """Six processors, 3 and 5 busy, and claims in a folder of the test's own."""
    monkeypatch.setattr(cores, "CLAIMS", (tmp_path / "claims",))
    monkeypatch.setattr(cores, "allowed", lambda: list(range(6)))
    monkeypatch.setattr(cores.time, "sleep", lambda s: None)
    idle = {0: 0.99, 1: 0.97, 2: 0.98, 3: 0.2, 4: 0.95, 5: 0.5}
    monkeypatch.setattr(cores, "ticks", lambda: None)

    def choose(wanted, pin="auto"):
        monkeypatch.setattr(cores, "ticks", ticks_of(idle))
        return cores.choose(wanted, pin)
    return choose


def test_the_lanes_are_the_idlest_processors_and_no_two_comparisons_share_one(machine):
    every_quiet = machine(None)
    # Four quiet processors of six (one of the machine's kept spare): four lanes, the idlest first.
    assert every_quiet.cpus == [0, 2, 1, 4]
    other = machine(2)
    assert other.cpus == [5, 3], "a processor another comparison holds was chosen"
    every_quiet.release()
    assert machine(1).cpus == [0], "a released claim was still held"
    with pytest.raises(errors.ProcessorHeld):
        machine(None, pin=5)
    assert machine(None, pin=None).cpus == [None]


def test_with_every_processor_held_the_comparison_is_refused(machine):
    held = machine(6)
    assert len(held.cpus) == 6
    with pytest.raises(errors.NoProcessorFree):
        machine(1)


def test_a_claim_ends_with_the_runner_however_it_ends(tmp_path):
    """The claim is the kernel's lock on an open file: a runner killed with SIGKILL holds
    nothing after."""
    folder = tmp_path / "claims"
    folder.mkdir()
    holder = subprocess.Popen(["/usr/bin/python3", "-c", (
        "import fcntl, os, sys, time; fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT); "
        "fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)"), str(folder / "cpu-3")],
        stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    assert cores.try_claim(folder, 3) is None
    holder.kill()
    holder.wait()
    fd = cores.try_claim(folder, 3)
    assert fd is not None
    os.close(fd)


def test_a_comparison_in_lanes_runs_each_round_on_one_processor(fake, tmp_path):
    out = tmp_path / "out"
    a, b = fake("a", stdout=good_output(), ms=10), fake("b", stdout=good_output(), ms=11)
    result = subprocess.run(compare_command(tmp_path, [a, b], out, "--lanes", 2, "--rounds", 12, "--seed", 3),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    journal = [json.loads(line) for line in (out / "journal.jsonl").read_text().splitlines()[1:]]
    assert {r["lane"] for r in journal} == {0, 1}
    by_round = collections.defaultdict(set)
    for r in journal:
        by_round[r["index"]].add((r["lane"], r["cpu"]))
    assert all(len(where) == 1 for where in by_round.values()), "a round ran across processors"
    assert len({r["cpu"] for r in journal}) == 2
    said = result.stdout + result.stderr
    assert "1 warm-up round in each lane" in said and "in 2 lanes" in said, said
    assert not (out / "comparison.lock").exists()


def test_a_comparison_in_lanes_interrupted_ends_every_lane_and_resumes(fake, tmp_path):
    """SIGINT with two lanes each mid-run, their programs holding a child each: every
    process ended (the fixture checks), the runs kept, and the resume in the same lanes
    finishes the rounds."""
    out = tmp_path / "out"
    child = {"sleep": 60, "keep_output": False}
    a, b = (fake(name, stdout=good_output(), ms=300, sleep=0.3, child=child) for name in ("a", "b"))
    proc = start_compare(tmp_path, [a, b], out, "--lanes", 2, "--rounds", 8, "--seed", 4)
    journal = out / "journal.jsonl"
    wait_for(lambda: journal.exists() and len(journal.read_text().splitlines()) > 6, what="runs in the journal")
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130, stderr
    made = len(journal.read_text().splitlines()) - 1
    resumed = subprocess.run([*compare_command(tmp_path, [], out)[:2], "--resume", str(out), "--launcher",
                              shlex.join(FAKE_LAUNCHER)], capture_output=True, text=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {made} runs already made" in resumed.stdout + resumed.stderr
    runs = [json.loads(line) for line in journal.read_text().splitlines()[1:]]
    assert sorted((r["index"], r["program"]) for r in runs) == \
        sorted((i, n) for i in range(2 + 8) for n in ("a", "b"))
