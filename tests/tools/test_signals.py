"""No run can stop or kill the comparison by the signals it sends: a program, its child or a
helper that signals the runner (or its lane) fails by name, and the comparison goes on; a
signal whose default would end the runner is taken and let pass; a run that floods the
runner with signals is ended at once, so that the user's Ctrl-C still stops it; and a
signal at any step of a run's ending cuts nothing short. Each case is tried as a hostile
program would, through the command."""

import contextlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import compare_command, good_output, start_compare, wait_for
from comparison import cli
from comparison.running import containment, processes, runner, signals
from comparison.system import procfs

GOOD = {"stdout": good_output(), "ms": 15}


def run_compare(tmp_path, paths, out, *args):
    return subprocess.run(compare_command(tmp_path, paths, out, *args), capture_output=True, text=True, timeout=300)


def sent_runner(name: str) -> str:
    return (f"it sent the runner {name}, which only the user may send it: a run may not stop the comparison "
            f"(ended, with every process it started)")


def failed_runs(out) -> list[tuple[str, str]]:
    record = json.loads((out / "results.json").read_text())
    assert record["complete"], record.get("incomplete")
    return [(r["program"], r["error"]) for r in record["runs"] if r["error"]]


def lanes_here(lanes: int):
    if lanes > 1 and len(os.sched_getaffinity(0)) < lanes:
        pytest.skip("two lanes need two processors")


# What a run does to stop the comparison, and the lanes it is tried in: each fails that
# run by name, and the comparison ends complete.
SENDERS = [
    ("the program to its lane's runner", {"signal_up": [signal.SIGINT, 2]}, 2),
    ("a child that traps TERM as its run is ended", {"child": {"sleep": 30, "on_term": signal.SIGINT}}, 1),
    ("a child that traps TERM, in a lane", {"child": {"sleep": 30, "on_term": signal.SIGINT}}, 2),
]


@pytest.mark.parametrize("case, behaviour, lanes", SENDERS, ids=[c[0] for c in SENDERS])
def test_a_run_that_sends_a_stop_fails_by_name_in_any_lane_and_at_any_step(fake, tmp_path, case, behaviour, lanes):
    lanes_here(lanes)
    a, b = fake("a", **GOOD), fake("b", **GOOD, **behaviour)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, "--lanes", lanes)
    assert done.returncode == 1, f"{case}: {done.stderr}"
    failed = failed_runs(out)
    assert [name for name, _ in failed] == ["b"], failed
    assert failed[0][1].startswith("it sent the runner SIGINT, which only the user may send it"), failed
    assert not (out / "comparison.lock").exists()


def test_a_helper_that_signals_and_is_gone_at_once_stops_nothing(fake, tmp_path):
    """A process that sends the runner TERM and exits at once cannot be looked up: it was
    taken for the user's. Now it is a run's where it can still be told one, and otherwise
    said and let pass; only the user's next stop stops the comparison."""
    a, b = fake("a", **GOOD), fake("b", **GOOD, signal_helper=signal.SIGTERM)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0)
    assert done.returncode in (0, 1), done.stderr
    failed = failed_runs(out)
    assert failed in ([], [("b", sent_runner("SIGTERM"))]), failed
    if not failed:
        assert "by a process that had ended before it could be told from a run's" in done.stderr, done.stderr


# Signals whose default would end the runner (or stop it), each sent by a run to the
# runner or its lane: (signal, lanes, how many levels up the program sends it).
STRAYS = [*((s, 1, 1) for s in (signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR,
                                signal.SIGRTMIN, signal.SIGUSR2, signal.SIGTSTP)),
          (signal.SIGALRM, 2, 1), (signal.SIGALRM, 2, 2), (signal.SIGRTMIN, 2, 2), (signal.SIGTSTP, 2, 1)]


def stray_id(case) -> str:
    signum, lanes, levels = case
    name = "SIGRTMIN" if signum == signal.SIGRTMIN else signal.Signals(signum).name
    return f"{name} to the {'lane' if lanes > levels else 'runner'}{' in lanes' if lanes > 1 else ''}"


@pytest.mark.parametrize("signum, lanes, levels", STRAYS, ids=map(stray_id, STRAYS))
def test_a_signal_whose_default_would_end_the_runner_is_taken_and_let_pass(fake, tmp_path, signum, lanes, levels):
    lanes_here(lanes)
    a, b = fake("a", **GOOD), fake("b", **GOOD, signal_up=[signum, levels])
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, "--lanes", lanes)
    if signum == signal.SIGTSTP:
        # Stopping the runner is the user's to ask: a run that asks fails.
        assert done.returncode == 1, done.stderr
        assert failed_runs(out) == [("b", sent_runner("SIGTSTP"))]
    else:
        assert done.returncode == 0, done.stderr
        assert failed_runs(out) == []
        if levels == lanes:
            assert "and went on: it takes no orders by them" in done.stderr, done.stderr
    assert not (out / "comparison.lock").exists()


@pytest.mark.parametrize("lanes", [1, 2])
def test_a_runs_quit_fails_it_and_the_users_quit_stops_the_comparison_with_its_exports(fake, tmp_path, lanes):
    lanes_here(lanes)
    a, b = fake("a", **GOOD), fake("b", **GOOD, signal_up=[signal.SIGQUIT, lanes])
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, "--lanes", lanes)
    assert done.returncode == 1, done.stderr
    assert failed_runs(out) == [("b", sent_runner("SIGQUIT"))]

    slow = fake("slow", **GOOD, first_sleep=60)
    out = tmp_path / "users"
    runner = start_compare(tmp_path, [slow], out, "--rounds", 2, "--warmup", 0)
    wait_for(lambda: slow.with_suffix(".pid").exists(), what="the run to start")
    runner.send_signal(signal.SIGQUIT)
    assert runner.wait(timeout=60) == 128 + signal.SIGQUIT
    record = json.loads((out / "results.json").read_text())
    assert record["incomplete"].startswith("interrupted by SIGQUIT")
    assert not (out / "comparison.lock").exists()


def test_a_flood_of_signals_from_a_run_cannot_hold_back_the_users_ctrl_c(fake, tmp_path):
    """A child that sends the runner SIGINT in a tight loop kept one pending, with which the
    kernel merged the user's Ctrl-C: the comparison went on until the run ended. Its run is
    now ended at once, and the user's Ctrl-C stops the comparison, exports and all."""
    flood = fake("flood", **GOOD, sleep=30, child={"sleep": 30, "flood": signal.SIGINT})
    slow, other = fake("slow", **GOOD, sleep=30), fake("other", **GOOD, sleep=30)
    out = tmp_path / "out"
    runner = start_compare(tmp_path, [flood, slow, other], out, "--rounds", 6, "--warmup", 0, "--order", "alternate",
                           "--reference", "slow")
    wait_for(lambda: flood.with_suffix(".child").exists(), what="the flood to begin")
    time.sleep(0.5)
    began = time.monotonic()
    runner.send_signal(signal.SIGINT)
    status = runner.wait(timeout=60)
    took = time.monotonic() - began
    err = runner.stderr.read()
    assert status == 128 + signal.SIGINT and took < 10, f"{status} after {took:.1f} s: {err}"
    assert "Traceback" not in err, err
    record = json.loads((out / "results.json").read_text())
    assert record["incomplete"].startswith("interrupted by SIGINT")
    assert [r["error"] for r in record["runs"] if r["program"] == "flood"] == [sent_runner("SIGINT")]


def test_a_signal_just_after_a_runs_watch_cuts_no_ending_short(fake, tmp_path, monkeypatch):
    """The watch and the ending were two held blocks: a Ctrl-C that came as the ending began
    was raised before it held the signals back, and skipped it, leaving the run's child
    running (where no cgroup of the runner's ends it after all). Here the Ctrl-C comes at the
    first held step after the watch, with runs held as a chroot holds them."""
    monkeypatch.setattr(containment, "own_cgroup", lambda: None)
    program = fake("a", **GOOD, child={"sleep": 60})
    watch, deferred, armed = processes.watch, processes.deferred, []

    def watched(*args):
        found = watch(*args)
        armed.append(True)
        return found

    def held():
        if armed:
            armed.clear()
            os.kill(os.getpid(), signal.SIGINT)
        return deferred()
    monkeypatch.setattr(processes, "watch", watched)
    monkeypatch.setattr(processes, "deferred", held)
    out = tmp_path / "out"
    status = cli.main(compare_command(tmp_path, [program], out, "--rounds", 2, "--warmup", 0)[2:])
    assert status == 128 + signal.SIGINT
    assert json.loads((out / "results.json").read_text())["incomplete"].startswith("interrupted by SIGINT")
    # The autouse check then finds the run's child ended with its run.


def test_every_thread_of_the_runner_holds_the_signals_back(fake, tmp_path):
    """A signal that came to a thread that did not hold it back was handled there, with no
    sender (as the user's), or ended the runner: a thread started as the runner imports a
    statistics library (a BLAS's pool of them, where it has one) too. Only the taker, as it
    waits, shows them not held back."""
    slow = fake("slow", **GOOD, first_sleep=30)
    runner = start_compare(tmp_path, [slow], tmp_path / "out", "--rounds", 1, "--warmup", 0,
                           env={**os.environ, "OPENBLAS_NUM_THREADS": "4"})
    try:
        wait_for(lambda: slow.with_suffix(".pid").exists(), what="the run to start")
        wanted = sum(1 << (s - 1) for s in signals.TAKEN)
        masks = [int(next(line.split()[1] for line in open(f"/proc/{runner.pid}/task/{tid}/status")
                          if line.startswith("SigBlk:")), 16) for tid in os.listdir(f"/proc/{runner.pid}/task")]
        assert sum(mask & wanted != wanted for mask in masks) <= 1, [hex(m) for m in masks]
    finally:
        runner.send_signal(signal.SIGINT)
        runner.wait(timeout=60)


# A run in hand in one lane (its own process 100, its hold's cgroup RUN) and in a lane of
# several (the lane's process 200, its run in hand 300, in cgroup RUN): which senders, as
# /proc would describe them, are the run's. A process a run detached from itself stays the
# run's by its session or its cgroup, where its lineage no longer shows it.
RUN = Path("/sys/fs/cgroup/runner/run-3")
SENDERS_OF_A_RUN = [
    ("the run's own process", procfs.Sender(100, (1,), 50, 50), procfs.Sender(300, (200, 1), 300, 300), True),
    ("what it started", procfs.Sender(101, (100, 1), 100, 101), procfs.Sender(301, (300, 200, 1), 300, 301), True),
    ("a process left in its session", procfs.Sender(102, (1,), 100, 102), procfs.Sender(302, (1,), 300, 302), True),
    ("a process left in its hold", procfs.Sender(103, (1,), 103, 103, RUN / "inner"),
     procfs.Sender(303, (1,), 303, 303, RUN), True),
    ("another process", procfs.Sender(104, (1,), 104, 104, RUN.parent), procfs.Sender(304, (1,), 304, 304), False),
]


@pytest.mark.parametrize("case, alone, in_lanes, theirs", SENDERS_OF_A_RUN, ids=[c[0] for c in SENDERS_OF_A_RUN])
def test_a_sender_is_the_runs_by_its_lineage_session_or_hold(case, alone, in_lanes, theirs):
    sent = processes.Sent(SimpleNamespace(pid=100), SimpleNamespace(cgroup=RUN), lambda: [])
    assert sent.claims(alone) == theirs, case
    worker = SimpleNamespace(proc=SimpleNamespace(pid=200), handed=SimpleNamespace(request=SimpleNamespace(index=3)))
    lane = runner.LaneRuns(worker, SimpleNamespace(cgroup_for=lambda index: RUN.with_name(f"run-{index}")))
    lane.leader = 300
    assert lane.claims(in_lanes) == theirs, case
    worker.handed = None
    assert not lane.claims(in_lanes), f"{case}, with no run in hand"


class Claiming:
    def __init__(self, pids):
        self.pids = pids

    def claims(self, sender):
        return sender.pid in self.pids


# Who sent a stop signal, as the taker judges it: (case, si_pid, si_code, the sender /proc
# describes, the runs in hand, what it is taken for: "user", "gone", "ours" or the run's
# place among those in hand).
HERE = os.getpid()
JUDGED = [
    ("the terminal", 0, signals.SI_KERNEL, None, 1, "user"),
    ("the runner itself", HERE, 0, None, 1, "user"),
    ("a sender already gone", 77, 0, None, 1, "gone"),
    ("a run's process", 77, 0, procfs.Sender(77, (HERE,), 77, 77), 2, 1),
    ("what a run left to the runner, one run in hand", 78, 0, procfs.Sender(78, (HERE, 1), 78, 78), 1, 0),
    ("what a run left to the runner, two in hand", 78, 0, procfs.Sender(78, (HERE, 1), 78, 78), 2, "ours"),
    ("a process outside the runner", 79, 0, procfs.Sender(79, (1,), 79, 79), 1, "user"),
]


@pytest.mark.parametrize("case, pid, code, sender, in_hand, taken", JUDGED, ids=[c[0] for c in JUDGED])
def test_a_stop_signal_is_the_users_only_from_outside_the_runs(monkeypatch, case, pid, code, sender, in_hand, taken):
    monkeypatch.setattr(signals, "state", signals.State())
    monkeypatch.setattr(signals.procfs, "sender", lambda asked: sender if asked == pid else None)
    runs = [Claiming({76}), Claiming({77})][:in_hand]
    signals.state.suspects.extend(runs)
    who = signals.whose(SimpleNamespace(si_pid=pid, si_code=code))
    assert who == (runs[taken] if isinstance(taken, int) else taken), case


def test_a_stop_inside_held_blocks_is_raised_at_the_end_of_the_outermost():
    steps = []
    with signals.handled():
        with pytest.raises(signals.Interrupted):
            with signals.deferred():
                with signals.deferred():
                    os.kill(os.getpid(), signal.SIGINT)
                    wait_for(lambda: signals.state.stop is not None, 10, "the stop to be taken")
                    time.sleep(0.1)  # the wake comes to the main thread meanwhile, and raises nothing
                steps.append("after the inner block")
            steps.append("after the outer block")
    assert steps == ["after the inner block"]


def test_a_stop_whose_raise_was_swallowed_is_raised_again_at_every_check():
    """Code that catches every exception (a library's, say) can drop the one a stop raised:
    the loops that must answer a stop ask check_stop at each step, and it raises again."""
    with signals.handled():
        with contextlib.suppress(signals.Interrupted):  # the stop raised, and dropped
            with signals.deferred():
                os.kill(os.getpid(), signal.SIGINT)
                wait_for(lambda: signals.state.stop is not None, 10, "the stop to be taken")
        for _ in range(2):
            with pytest.raises(signals.Interrupted):
                signals.check_stop()
