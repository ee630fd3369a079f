"""Lanes: rounds run at once on processors of their own decide what one lane decides; the
order balances which program follows which; the processors are the idlest, claimed
machine-wide and let go however the runner ends; and a comparison in lanes runs, stops
and resumes as one in one lane does."""

import collections
import contextlib
import dataclasses
import json
import math
import os
import random
import shlex
import signal
import socket
import subprocess
import sys
import time
import types

import pytest

from comparison import cli
from comparison.base import errors
from comparison.deciding import stats
from comparison.presenting import messages, report
from comparison.deciding import analysis as analysis_module, plan, sampling, schedule
from comparison.deciding import rounds as rounds_module
from comparison.running import cores, lane_process, runner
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
    minutes are shared by the lanes, so that lanes buy rounds; here the rounds decide. Every
    round judged: which of a ratio's rounds followed alike is each lane's own sequence, and
    test_carry.py's.)"""
    settings = calibration.settings_for(seed=seed, reference="a", max_time_s=None, warmup=1, alike=False)
    found = {}
    for lanes in (1, 4):
        design = calibration.design_of(["a", "b", "c", "d"], dataclasses.replace(settings, lanes=lanes))
        analyze = lambda runs, design=design: analysis_module.analyze(design, runs)  # noqa: E731
        loop = schedule.simulate(design, noisy_times(seed), analyze, lanes=lanes)
        analysis = analysis_module.analyze(design, loop.counted(), loop.final_at)
        found[lanes] = ({(r.index, r.program) for r in loop.counted()}, loop.ending,
                        {r.name: (r.verdict, r.ratio and r.ratio.low) for r in analysis.results})
        if lanes > 1:
            assert len({r.lane for r in loop.runs}) == lanes, "the lanes did not all run"
    assert found[1] == found[4], seed


@pytest.mark.parametrize("case, cores, truth, verdict", [
    ("3 % slower on half the processors and 3 % faster on the others",
     calibration.Cores(6, 0.10, 0.005, apart_of="p", apart=0.03), 1.0, stats.Verdict.BY_PROCESSOR),
    ("processors apart and walking, the program alike on each", calibration.Cores(6, 0.10, 0.005), 1.0,
     stats.Verdict.SAME),
    ("one lane, on a processor where p is 3 % slower: nothing to tell apart",
     calibration.Cores(1, apart_of="p", apart=0.03), 1.0, stats.Verdict.SLOWER),
    # Slower on every processor, by more on some: slower, the spread a note beside it.
    ("70 % slower, by 3 % more on half the processors", calibration.Cores(6, 0.10, 0.005, apart_of="p", apart=0.03),
     1.7, stats.Verdict.SLOWER),
])
def test_a_ratio_that_differs_between_processors_is_said_not_averaged(case, cores, truth, verdict):
    """Where the processors' own ratios lie on both sides of 1 (or of the band around it),
    no one verdict holds: it is "by processor". Where they lie on one side, it is that
    side's, and the spread is said beside it."""
    settings = calibration.settings_for(seed=3, reference="r", max_time_s=None, rounds=90).in_lanes(cores.lanes)
    noise = {name: random.Random(f"{name}") for name in ("r", "p")}

    def time_of(name, index, lane):
        return calibration.BASE_MS * (truth if name == "p" else 1.0) * math.exp(noise[name].gauss(0, 0.02))
    found = calibration.comparison(["r", "p"], settings, time_of, cores=cores, rng=random.Random(5))
    p = next(r for r in found.results if r.name == "p")
    assert p.verdict == verdict, (case, p.verdict, p.apart)
    said = report.answer(p, found)
    if verdict == stats.Verdict.BY_PROCESSOR:
        assert p.apart.low < 0.99 and p.apart.high > 1.01 and p.apart.processors == 6
        assert said.startswith("p differs between processors: 0.9"), said
    elif truth != 1.0:
        assert said.startswith("p is slower than r by 70.1 %") and "; by more on some of its 6 processors than on " \
            "others (1.6" in said, said


def test_no_counted_round_begins_while_a_lane_still_warms_up_and_every_lane_counts_to_the_end():
    """A warm-up run beside a counted one would meet the programs' first, uncached starts it
    is there to take; a lane that waited for the warm-ups (or any decision) is given rounds
    again, and both lanes make counted rounds to the last."""
    settings = calibration.settings_for(seed=5, reference="a", max_time_s=None, rounds=12, warmup=2, lanes=2)
    design = calibration.design_of(["a", "b", "c"], settings)

    def run(name, index, round_number, position, lane):
        # Lane 1's warm-up is slow: lane 0 ends its own long before.
        slow = 40 if round_number == 0 and lane == 1 else 1
        return calibration.simulated_run(name, index, round_number, position, 1000 * slow)
    loop = schedule.simulate(design, run, lambda runs: analysis_module.analyze(design, runs), lanes=2)
    warm = [r for r in loop.runs if r.round == 0]
    counted = [r for r in loop.runs if r.round > 0]
    assert len({r.lane for r in warm}) == 2
    assert min(r.started for r in counted) >= max(r.started + r.wall_s for r in warm)
    last = [r for r in counted if r.round > settings.rounds - 4]
    assert {r.lane for r in last} == {0, 1}, "a lane stopped being given rounds"
    assert {r.round for r in counted} == set(range(1, settings.rounds + 1))


def test_what_the_lanes_have_in_hand_when_the_loop_ends_is_stopped_as_past_the_end():
    """A look settles the ratio while other lanes are mid-run: each of those runs is
    stopped, said as past the end, with its lane and how long it had run; cut short where
    the loop had not ended."""
    settings = calibration.settings_for(seed=3, reference="a", lanes=3, max_time_s=None).in_lanes(3)
    design = calibration.design_of(["a", "d"], settings)
    lanes = schedule.Simulated(noisy_times(3), 3)
    loop = rounds_module.Loop(design, lanes=3)
    schedule.drive(loop, lanes)
    assert loop.stopped and lanes.in_hand()
    found = runner.stopped(loop, lanes, lanes.now)
    assert {s.why for s in found} == {"past the end"} and len(found) == len(lanes.in_hand())
    assert {s.lane for s in found} == {h.lane for h in lanes.in_hand()}
    assert all(0 <= s.wall_s < max(r.wall_s for r in loop.runs) for s in found)
    assert all(s.index > max(r.index for r in loop.counted()) for s in found)
    loop.ending = None
    assert {s.why for s in runner.stopped(loop, lanes, lanes.now)} == {"cut short"}


@pytest.mark.parametrize("quiet, lanes", [(4, 3), (3, 2), (2, 1), (1, 1), (0, 1)])
def test_by_default_every_quiet_processor_but_one_is_a_lane(monkeypatch, quiet, lanes):
    monkeypatch.setattr(cores, "allowed", lambda: list(range(4)))
    monkeypatch.setattr(cores.time, "sleep", lambda s: None)
    monkeypatch.setattr(cores, "ticks", ticks_of({c: 0.99 if c < quiet else 0.3 for c in range(4)}))
    assert len(cores.choose(None, "auto").cpus) == lanes


def test_a_processors_steal_is_busy_when_lanes_are_chosen(tmp_path, monkeypatch):
    """Steal is a virtual machine's host running something else there: not idle."""
    stat = tmp_path / "stat"
    # user nice system idle iowait irq softirq steal: processor 1 idle but for its steal.
    stat.write_text("cpu  0 0 0 0 0 0 0 0\ncpu0 10 0 0 980 10 0 0 0\ncpu1 0 0 0 400 0 0 0 600\n")
    monkeypatch.setenv("SIEVE_BENCH_PROC_STAT", str(stat))
    assert cores.ticks() == {0: (990, 1000), 1: (400, 1000)}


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


def test_the_balanced_order_gives_each_blocks_places_to_the_programs_at_random():
    """A square of fixed places would put one program after the same one in every block:
    a carry from it would fall on that one program every time."""
    names = ["a", "b", "c", "d"]
    blocks = {frozenset(tuple(plan.order_of(calibration.settings_for(seed=seed), names, i)) for i in range(4))
              for seed in range(8)}
    assert len(blocks) > 1, "every block is the same square"


def ticks_of(idle: dict[int, float]):
    """Fake kernel counters: each processor idle for its share of 1000 ticks between the
    two samples idleness() takes."""
    samples = iter([{c: (0, 0) for c in idle}, {c: (round(1000 * share), 1000) for c, share in idle.items()}])
    return lambda: next(samples)


SIX = {0: 0.99, 1: 0.97, 2: 0.98, 3: 0.2, 4: 0.95, 5: 0.5}


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """Six processors, 3 and 5 busy (claims in the test's own folder, as every test's)."""
    monkeypatch.setattr(cores, "allowed", lambda: list(range(6)))
    monkeypatch.setattr(cores.time, "sleep", lambda s: None)
    monkeypatch.setattr(cores, "ticks", lambda: None)

    def choose(wanted, pin="auto"):
        monkeypatch.setattr(cores, "ticks", ticks_of(SIX))
        return cores.choose(wanted, pin)
    return choose


def test_the_lanes_are_the_idlest_processors_and_no_two_comparisons_share_one(machine):
    every_quiet = machine(None)
    # Four quiet processors of six: three lanes, the idlest first, and one quiet one kept
    # for the runner and for a lane to move to.
    assert every_quiet.cpus == [0, 2, 1]
    other = machine(2)
    assert other.cpus == [4, 5], "a processor another comparison holds was chosen"
    every_quiet.release()
    assert machine(1).cpus == [0], "a released claim was still held"
    with pytest.raises(errors.ProcessorHeld):
        machine(None, pin=5)
    assert machine(None, pin=None).cpus == [None]


def test_by_default_only_quiet_processors_become_lanes_and_the_rest_are_accounted_for(machine):
    """A busy processor's runs would be set aside; with every quiet one held, the one lane
    a comparison always has takes the idlest free one. What was not taken, and why, is said."""
    first = machine(None)
    assert (first.cpus, first.held, first.busy) == ([0, 2, 1], 0, 2)
    second = machine(None)
    assert (second.cpus, second.held, second.busy) == ([4], 3, 2)
    third = machine(None)
    assert (third.cpus, third.held, third.busy) == ([5], 4, 1)
    words = [messages.text(errors.LanesTaken(len(c.cpus), c.allowed, c.held, c.busy)) for c in (first, second, third)]
    assert words == ["3 lanes of the 6 processors this process may use: 2 busy with other work, 1 left to the runner",
                     "1 lane of the 6 processors this process may use: 3 held by other comparisons, 2 busy with "
                     "other work",
                     "1 lane of the 6 processors this process may use: 4 held by other comparisons, 1 busy with "
                     "other work"]
    assert messages.text(errors.LanesTaken(3, 6, 1, 1)) == ("3 lanes of the 6 processors this process may use: 1 held "
                                                             "by other comparisons, 1 busy with other work, 1 left to "
                                                             "the runner")
    assert messages.text(errors.LanesTaken(1, 1, 0, 0)) == ("one processor is all this process may use: the runner "
                                                             "shares it with the runs")


def test_a_processor_another_comparison_holds_is_held_however_busy_its_runs_make_it(machine, monkeypatch):
    first = machine(None)
    assert first.cpus == [0, 2, 1]
    # Its runs keep its three processors busy.
    monkeypatch.setattr(cores, "ticks", ticks_of({**SIX, 0: 0.05, 1: 0.1, 2: 0.02}))
    second = cores.choose(None, "auto")
    assert (second.cpus, second.held, second.busy) == ([4], 3, 2)
    for claim in (first, second):
        claim.release()


def test_with_every_processor_held_the_comparison_is_refused(machine):
    held = machine(6)
    assert len(held.cpus) == 6
    with pytest.raises(errors.NoProcessorFree):
        machine(1)


@pytest.mark.parametrize("case, busy, others, pin, to", [
    ("three runs in a row on a taken processor: the quietest free one", [0.9, 0.9, 0.9], 0, "auto", 1),
    ("a quiet run between", [0.9, 0.9, 0.1, 0.9], 0, "auto", None),
    ("every quiet processor held by another comparison", [0.9, 0.9, 0.9], 2, "auto", None),
    ("a processor asked for by number stays", [0.9, 0.9, 0.9], 0, 0, None),
])
def test_a_lane_whose_processor_is_taken_moves_to_a_quiet_one(machine, monkeypatch, case, busy, others, pin, to):
    claim = machine(2, pin) if pin == "auto" else machine(None, pin=pin)
    held = machine(others) if others else None
    monkeypatch.setattr(cores, "ticks", ticks_of(SIX))
    said = []
    moves = runner.Moves(claim, said.append, lambda cpus, pids=(): None)
    for share in busy:
        moves.saw(0, types.SimpleNamespace(machine_busy=share))
    assert moves.moved(0, claim.cpus[0]) == to, case
    due = busy[-3:] == [0.9] * 3 and pin == "auto"
    assert list(map(repr, said)) == ([repr(errors.LaneMoved(0, 0, to, 3))] if due else []), case
    if to is not None:
        assert claim.cpus == [to, 2]
        assert machine(1).cpus == [0], "the processor it left is still held"
    if due and to is None:
        # Said once: the lane stays, and is not looked at again.
        for share in busy:
            moves.saw(0, types.SimpleNamespace(machine_busy=share))
        monkeypatch.setattr(cores, "ticks", ticks_of(SIX))
        assert moves.moved(0, claim.cpus[0]) is None and len(said) == 1
    for claimed in (claim, held):
        if claimed is not None:
            claimed.release()


def test_without_a_claims_folder_a_lane_moves_onto_no_processor_of_the_comparisons(machine, monkeypatch):
    """Where no claim can be made, nothing but the claim's own list keeps a lane off its own
    processor or another lane's, the idlest here."""
    monkeypatch.setattr(cores, "claims_folder", lambda: (None, errors.Unclaimed(None, None)))
    claim = machine(2)
    assert claim.cpus == [0, 2] and claim.folder is None
    monkeypatch.setattr(cores, "ticks", ticks_of(SIX))
    assert claim.move(0) == 1 and claim.cpus == [1, 2]


@pytest.mark.parametrize("case, own, to", [
    ("the free processors busy only with the comparison's own runner and workers", 0.15, 1),
    ("the free processors busy with other work", 0.0, None),
])
def test_the_comparisons_own_work_does_not_keep_a_lane_from_moving(machine, monkeypatch, case, own, to):
    """The processor a comparison leaves free is where its runner and its lanes' workers
    run: what they use there is no other job's, and the lane may move there."""
    claim = machine(2)
    monkeypatch.setattr(cores, "ticks", ticks_of({**SIX, 1: 0.82, 4: 0.8}))
    used = iter([0, round(1000 * own)])
    monkeypatch.setattr(cores, "own_ticks", lambda pids: next(used))
    moves = runner.Moves(claim, lambda notice: None, lambda cpus, pids=(): None)
    for _ in range(runner.TAKEN_RUNS):
        moves.saw(0, types.SimpleNamespace(machine_busy=0.9))
    assert moves.moved(0, claim.cpus[0], [12345]) == to, case
    claim.release()


@pytest.mark.parametrize("to, words", [
    (9, "lane 2: other work took processor 5 during 3 of its runs in a row; its rounds go on on processor 9, which "
        "was quiet"),
    (None, "lane 2: other work took processor 5 during 3 of its runs in a row; no quiet processor is free to move it "
           "to, and it goes on there"),
])
def test_a_lanes_move_is_said(to, words):
    assert messages.text(errors.LaneMoved(2, 5, to, 3)) == words


@contextlib.contextmanager
def within(seconds: int):
    """Fails, rather than hangs, a step that blocks."""
    def late(signum, frame):
        raise AssertionError(f"still waiting after {seconds} s")
    before = signal.signal(signal.SIGALRM, late)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, before)


@pytest.mark.parametrize("plant, what", [
    (os.mkfifo, "it is a FIFO, not a claim file"),
    (os.mkdir, "it is a folder, not a claim file"),
    (lambda path: os.symlink("/etc/passwd", path), "it is a symlink, not a claim file"),
    (lambda path: socket.socket(socket.AF_UNIX).bind(str(path)), "it is a socket, not a claim file"),
], ids=["fifo", "folder", "symlink", "socket"])
def test_what_stands_as_a_claim_file_and_is_not_one_is_named_and_passed_over(machine, own_claims, plant, what):
    """Any local user may put anything in the claims folder: it never blocks the runner,
    and is never taken for a claim another comparison holds."""
    own_claims.mkdir(mode=0o1777)
    plant(own_claims / "cpu-0")
    with within(10):
        claim = machine(2)
        assert claim.cpus == [2, 1]
        assert [(r.cpu, r.path, r.why) for r in claim.refused] == [(0, own_claims / "cpu-0", what)]
        with pytest.raises(errors.ClaimRefused) as refused:
            machine(None, pin=0)
    assert refused.value.why == what


OTHER_UID = 65534  # nobody


@pytest.mark.parametrize("mode, owner, why", [
    (0o1777, None, None),
    (0o755, None, None),
    (0o777, None, "others may write it and it is not sticky"),
    (0o1777, OTHER_UID, f"it belongs to another user (uid {OTHER_UID})"),
    (0o1755, OTHER_UID, f"it belongs to another user (uid {OTHER_UID})"),
], ids=["sticky", "own", "open", "another's", "another's closed"])
def test_a_claims_folder_others_could_empty_is_not_used(own_claims, mode, owner, why):
    """A live claim removed by someone else would let two comparisons share a processor
    with no word said: such a folder is refused, and says why."""
    own_claims.mkdir()
    os.chmod(own_claims, mode)
    if owner is not None:
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        os.chown(own_claims, owner, -1)
    folder, unclaimed = cores.claims_folder()
    if why is None:
        assert (folder, unclaimed) == (own_claims, None)
    else:
        assert folder is None and unclaimed.folder == own_claims and unclaimed.why.startswith(why), unclaimed


def test_a_claims_folder_that_is_a_link_is_not_followed(own_claims, tmp_path):
    (tmp_path / "elsewhere").mkdir(mode=0o1777)
    own_claims.symlink_to(tmp_path / "elsewhere")
    folder, unclaimed = cores.claims_folder()
    assert folder is None and unclaimed.why == "it is a symbolic link"


def test_two_comparisons_in_one_claims_folder_take_different_processors(fake, tmp_path):
    """What the suite's comparisons share with each other here is what every comparison on
    a machine shares: the second takes another processor, or with none left is refused."""
    a, b = (fake(name, stdout=good_output(), ms=200, sleep=0.2) for name in ("a", "b"))
    first = start_compare(tmp_path, [a, b], tmp_path / "one", "--rounds", 6, "--seed", 1)
    try:
        journal = tmp_path / "one" / "journal.jsonl"
        wait_for(lambda: journal.exists() and len(journal.read_text().splitlines()) > 1, what="the first's runs")
        second = subprocess.run(compare_command(tmp_path, [a], tmp_path / "two", "--rounds", 1, "--warmup", 0),
                                capture_output=True, text=True, timeout=120)
    finally:
        first.communicate(timeout=120)
    cpus = {out: {json.loads(line)["cpu"] for line in (tmp_path / out / "journal.jsonl").read_text().splitlines()[1:]}
            for out in ("one", "two") if (tmp_path / out / "journal.jsonl").exists()}
    if len(cores.allowed()) > 1:
        assert second.returncode == 0, second.stderr
        assert len(cpus["one"]) == len(cpus["two"]) == 1 and cpus["one"] != cpus["two"], cpus
    else:
        assert second.returncode == 2, second.stderr
        assert ("the one processor this process may use is held by another comparison on this machine; wait for it "
                "to end") in second.stderr


def test_a_comparison_refused_for_want_of_a_processor_leaves_no_folder(fake, tmp_path, own_claims):
    own_claims.mkdir(mode=0o1777)
    held = [cores.try_claim(own_claims, cpu) for cpu in cores.allowed()]
    try:
        out = tmp_path / "out"
        done = subprocess.run(compare_command(tmp_path, [fake("a", stdout=good_output(), ms=10)], out, "--rounds", 1),
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and "is held by another comparison" in done.stderr, done.stderr
        assert not out.exists(), "an empty folder was left"
    finally:
        for fd in held:
            os.close(fd)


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
    if len(cores.allowed()) < 2:
        pytest.skip("two lanes need two processors")
    out = tmp_path / "out"
    a, b = fake("a", stdout=good_output(), ms=10), fake("b", stdout=good_output(), ms=11)
    result = subprocess.run(compare_command(tmp_path, [a, b], out, "--lanes", 2, "--rounds", 12, "--seed", 3,
                                            "--warmup", 1),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    journal = [json.loads(line) for line in (out / "journal.jsonl").read_text().splitlines()[1:]]
    # Both lanes counted: the one that ended its warm-up first, and waited, was given rounds.
    assert {r["lane"] for r in journal if r["round"] > 0} == {0, 1}
    by_round = collections.defaultdict(set)
    for r in journal:
        by_round[r["index"]].add((r["lane"], r["cpu"]))
    assert all(len(where) == 1 for where in by_round.values()), "a round ran across processors"
    assert len({r["cpu"] for r in journal}) == 2
    said = result.stdout + result.stderr
    assert "1 warm-up round in each lane" in said and "in 2 lanes" in said, said
    assert not (out / "comparison.lock").exists()


def test_the_runner_and_what_it_starts_keep_off_the_lanes_processors():
    """Its work there (a lane's worker between runs, Wine's server) would be another job's
    to a run on that processor; with no other processor, it shares."""
    allowed = os.sched_getaffinity(0)
    if len(allowed) < 2:
        pytest.skip("keeping off a lane needs a second processor")
    lane = min(allowed)
    with runner.off_lanes([lane]):
        started = subprocess.run([sys.executable, "-c", "import os; print(sorted(os.sched_getaffinity(0)))"],
                                 capture_output=True, text=True)
        assert os.sched_getaffinity(0) == allowed - {lane}
    assert os.sched_getaffinity(0) == allowed
    assert json.loads(started.stdout) == sorted(allowed - {lane})
    with runner.off_lanes(sorted(allowed)):
        assert os.sched_getaffinity(0) == allowed


def test_a_lanes_lines_that_come_in_one_read_are_all_taken():
    """A run's start and its end, said a moment apart and read late (a loaded machine), come
    in one read: a buffered reader kept the second where no select saw it, and the lane was
    taken for silent minutes after its run had ended."""
    read, write = os.pipe()
    worker = object.__new__(lane_process.LaneProcess)
    worker.number, worker.said = 0, lane_process.Lines(read)
    os.write(write, b'{"started": {"pgid": 7}}\n{"ran": {"x": 1}}\n{"sta')
    assert worker.messages() == [{"started": {"pgid": 7}}, {"ran": {"x": 1}}]
    os.write(write, b'rted": {}}\n')
    assert worker.messages() == [{"started": {}}]
    os.close(write)
    with pytest.raises(errors.LaneFailed):
        worker.messages()
    os.close(read)


def test_a_lane_its_program_stopped_ends_the_comparison_with_its_runs_kept(fake, tmp_path):
    """kill -STOP $PPID from a measured program: the lane says nothing again, and the
    loop, watching every lane, ends the comparison past the run's timeout and its graces
    instead of waiting for good; the stopped lane and its program are ended too (the
    fixture checks)."""
    if len(cores.allowed()) < 2:
        pytest.skip("two lanes need two processors")
    a = fake("a", stdout=good_output(), ms=10)
    b = fake("b", stdout=good_output(), ms=10, signal_parent=signal.SIGSTOP)
    out = tmp_path / "out"
    started = time.monotonic()
    done = subprocess.run(compare_command(tmp_path, [a, b], out, "--lanes", 2, "--rounds", 6, "--warmup", 0,
                                          "--timeout", 5), capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert " said nothing for 22 s while running b in round " in done.stderr, done.stderr
    assert time.monotonic() - started < 60
    assert (out / "results.json").exists() and not (out / "comparison.lock").exists()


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
    # What a lane had in hand (a lane may be between runs as the signal comes) is kept as
    # cut short, at most one a lane, and counted as no run.
    cut = [json.loads(line)["stopped"] for line in journal.read_text().splitlines() if '"stopped"' in line]
    lanes = [c["lane"] for c in cut]
    assert len(set(lanes)) == len(lanes) and set(lanes) <= {0, 1}, cut
    assert all(c["why"] == "cut short" for c in cut), cut
    made = len(journal.read_text().splitlines()) - 1 - len(cut)
    resumed = subprocess.run([*compare_command(tmp_path, [], out)[:2], "--resume", str(out), "--launcher",
                              shlex.join(FAKE_LAUNCHER)], capture_output=True, text=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {made} runs already made" in resumed.stdout + resumed.stderr
    first, *lines = journal.read_text().splitlines()
    runs = [json.loads(line) for line in lines if '"stopped"' not in line]
    # What was cut short is made again, whole.
    assert all((c["index"], c["program"]) in {(r["index"], r["program"]) for r in runs} for c in cut)
    # A warm-up round in each lane it got: one where the machine has one processor.
    warmup = json.loads(first)["settings"]["comparison"]["warmup"]
    assert sorted((r["index"], r["program"]) for r in runs) == \
        sorted((i, n) for i in range(warmup + 8) for n in ("a", "b"))


def test_a_resume_in_fewer_lanes_says_so_and_shares_its_runs_time_by_them(fake, tmp_path):
    """Begun in two lanes, resumed where one processor is left to it: it says so, its runs
    say the lane they ran in, so that the budget shares each run's time by its own lanes,
    and the cost line gives each stretch its lanes."""
    if len(cores.allowed()) < 2:
        pytest.skip("two lanes need two processors")
    out = tmp_path / "out"
    a, b = (fake(name, stdout=good_output(), ms=100, sleep=0.1) for name in ("a", "b"))
    proc = start_compare(tmp_path, [a, b], out, "--lanes", 2, "--rounds", 12, "--seed", 4, "--warmup", 0)
    journal = out / "journal.jsonl"
    wait_for(lambda: journal.exists() and len(journal.read_text().splitlines()) > 6, what="runs in the journal")
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=60) == 130
    one = min(cores.allowed())
    resumed = subprocess.run([*compare_command(tmp_path, [], out)[:2], "--resume", str(out), "--launcher",
                              shlex.join(FAKE_LAUNCHER)], capture_output=True, text=True, timeout=120,
                             preexec_fn=lambda: os.sched_setaffinity(0, {one}))
    assert resumed.returncode == 0, resumed.stderr
    said = " ".join((resumed.stdout + resumed.stderr).split())  # as wrapped to the terminal's width
    assert "already made, going on in 1 lane where it ran in 2; " in said, said
    assert "then 12 counted rounds; in one lane, pinned to one processor" in said, said
    record = json.loads((out / "results.json").read_text())
    assert {r["lanes"] for r in record["runs"]} == {None, 1}
    assert [count for count, _ in record["cost"]["spans"]] == [2, 1]
    assert "time: 2 lanes × " in resumed.stdout and ", then 1 lane × " in resumed.stdout, resumed.stdout


def test_the_budget_shares_each_runs_time_by_the_lanes_it_ran_in():
    runs = [calibration.simulated_run("a", index, index + 1, 1, 1000) for index in range(4)]
    runs[2:] = [dataclasses.replace(r, lanes=1) for r in runs[2:]]
    # 1 s a run: two in four lanes, two in one.
    assert sampling.spent_s(runs, 4) == pytest.approx(2 * (1 + calibration.LAUNCH_S) * (1 / 4 + 1))


@pytest.mark.parametrize("lanes", [1, 4])
def test_a_comparison_that_spent_its_budget_is_judged_at_the_round_it_ended(lanes):
    """Ended by its budget at a look's round (10 in one lane, 40 in four): each ratio is
    judged on the rounds counted at the final share of the error, not at the look's,
    whatever the warm-up's rounds and the lanes ahead."""
    settings = calibration.settings_for(seed=1, reference="a", max_time_s=185, warmup=3, alike=False)
    design = calibration.design_of(["a", "c", "d"], dataclasses.replace(settings, lanes=lanes))
    analyze = lambda runs: analysis_module.analyze(design, runs)  # noqa: E731
    loop = schedule.simulate(design, noisy_times(1), analyze, lanes=lanes)
    assert loop.ending.why == sampling.BUDGET
    counted = sampling.counted_rounds(loop.counted())
    assert loop.final_at == counted and counted in design.looks
    found = analysis_module.analyze(design, loop.counted(), loop.final_at)
    expected = design.confidence(counted, 2, final=True)
    assert {r.name: r.ratio.confidence for r in found.results if r.ratio} == {"c": expected, "d": expected}


@pytest.mark.parametrize("lanes", [1, 2])
def test_a_lane_moved_makes_its_next_rounds_on_its_new_processor(fake, tmp_path, monkeypatch, lanes):
    """Lane 0 found taken after its first round and moved (the move itself faked: which
    processor is quiet is the machine's): its next rounds run on its new processor, each
    round whole on one, in one lane and in several."""
    if len(cores.allowed()) < lanes + 1:
        pytest.skip("a move needs a processor besides the lanes'")
    asked = []

    def moved(self, lane, cpu, pids=()):
        asked.append(lane)
        if lane != 0 or asked.count(0) != 2:
            return None
        to = min(set(cores.allowed()) - set(self.claim.cpus))
        self.claim.cpus[self.claim.cpus.index(cpu)] = to
        return to
    monkeypatch.setattr(runner.Moves, "moved", moved)
    out = tmp_path / "out"
    a, b = fake("a", stdout=good_output(), ms=10), fake("b", stdout=good_output(), ms=11)
    status = cli.main(compare_command(tmp_path, [a, b], out, "--lanes", lanes, "--rounds", 6, "--seed", 3,
                                      "--warmup", 0)[2:])
    assert status == 0
    runs = [json.loads(line) for line in (out / "journal.jsonl").read_text().splitlines()[1:]]
    cpus = [{r["cpu"] for r in runs if r["lane"] == 0 and r["index"] == index}
            for index in sorted({r["index"] for r in runs if r["lane"] == 0})]
    assert all(len(on) == 1 for on in cpus), "a round ran across processors"
    assert cpus[0] != cpus[1] and cpus[1:] == [cpus[1]] * (len(cpus) - 1), cpus
