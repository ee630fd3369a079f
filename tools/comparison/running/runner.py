"""A comparison's loop driven by real processes: the Wine session where a program needs it,
each run made by processes.run_once and held by the containment chosen for this machine,
and the lock told of every run in progress, so that a runner killed mid-run leaves a note
of what to end. Before each run the program's file is checked to be the one compared: a
program rebuilt, or rewriting itself, mid-comparison would be two programs under one name.

One lane runs here, in the runner's own process, a run at a time. Several run in lane
processes of their own (lane.py), each pinned to its processor and holding its own runs,
the runner handing each its next run as the one before ends: the same loop, and its
decisions, either way."""

import contextlib
import dataclasses
import json
import selectors
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterable
from pathlib import Path

from .. import errors
from ..deciding import plan
from ..deciding.rounds import Loop
from ..records.model import Run
from . import builds, processes, wine
from .containment import GRACE_S, KILL_GRACE_S, die_with_parent
from .signals import check_stop, deferred

TOOLS = Path(__file__).resolve().parents[2]
# How long past its run's timeout a lane may stay silent: the lane's own end of that run
# (TERM, then KILL after their graces) with time to spare. Past it the lane is taken for
# stopped or hung (a program can stop its lane: kill -STOP $PPID), and the comparison ends
# with its runs kept rather than wait for good.
LANE_SILENCE_S = GRACE_S + KILL_GRACE_S + 5
LANE = ("import sys; sys.path.insert(0, sys.argv[1]); from comparison.running import lane; "
        "sys.exit(lane.main())")


def unchanged(program):
    """Stops the comparison when the program's file is not the one it began with (a program
    never described by its checksum has none to hold it to)."""
    if program.sha256 is None:
        return
    try:
        now = builds.sha256(program.path)
    except OSError:
        now = None
    if now != program.sha256:
        raise errors.ProgramChanged(program.name, program.path, program.sha256, now, during=True)


def run_all(design, analyze: Callable, holder, lock=None, done: Iterable[Run] = (),
            keep: Callable[[Run], None] = lambda run: None,
            on_run: Callable[[str, int, Run | None], None] = lambda *event: None,
            on_decided: Callable = lambda *event: None, cpus: list[int | None] = (None,),
            say: Callable = lambda notice: None) -> Loop:
    """Every run of the comparison, in as many lanes as processors are given (None: one
    lane, unpinned); the loop, with its runs and how it ended. say(notice) for what the
    setting up has to say (a wait for Wine's prefix)."""
    settings = design.settings
    loop = Loop(design, analyze, done, on_decided, len(cpus))
    note = lock.note if lock is not None else (lambda lane, record: None)
    with contextlib.ExitStack() as stack:
        env = None
        if any(p.uses_wine for p in design.programs):
            env = stack.enter_context(wine.session(Path(settings.wine_prefix), cpus[0] if len(cpus) == 1 else None,
                                                   say))
        if len(cpus) == 1:
            in_turn(loop, design, holder, cpus[0], env, keep, on_run, note)
        else:
            at_once(loop, design, holder, list(cpus), env, keep, on_run, note)
    loop.settle_done()
    return loop


def in_turn(loop: Loop, design, holder, cpu: int | None, env, keep, on_run, note):
    """One lane, here: each run made as the one before ends."""
    by_name = {p.name: p for p in design.programs}
    while True:
        index = loop.start_round()
        if index is None:
            return
        while (step := loop.next_in_round(index)) is not None:
            position, name = step
            round_number = plan.round_number(design.settings, index)
            unchanged(by_name[name])
            check_stop()
            on_run(name, round_number, None)
            try:
                made = processes.run_once(by_name[name], index, round_number, position, design.settings.timeout_s,
                                          cpu, env, holder.hold(index), lambda record: note(0, record))
            finally:
                note(0, None)
            made = dataclasses.replace(made, held=holder.name)
            with deferred():
                keep(made)
                loop.ran(made)
            on_run(name, round_number, made)


class Worker:
    """A lane process, and the run it has in hand."""

    def __init__(self, number: int, cpu: int | None, holder, env, ours: list[int]):
        self.number, self.cpu, self.index, self.running, self.deadline = number, cpu, None, None, None
        self.proc = subprocess.Popen([sys.executable, "-c", LANE, str(TOOLS)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, start_new_session=True, preexec_fn=die_with_parent,
                                     text=True, bufsize=1)
        self.send({"setup": {"base": None if holder.base is None else str(holder.base),
                             "subreaper": holder.subreaper, "env": env, "ours": ours}})

    def send(self, message: dict):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def silent(self, now: float) -> bool:
        return self.running is not None and now > self.deadline

    def stop(self):
        """Ends the run in hand, with every process it started, and the lane: woken first,
        since a lane its program stopped would take no TERM until it went on."""
        with contextlib.suppress(OSError):
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGTERM)
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=GRACE_S + KILL_GRACE_S + 1)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def at_once(loop: Loop, design, holder, cpus: list[int], env, keep, on_run, note):
    """A lane process a processor, each handed its next run as the one before ends."""
    by_name = {p.name: p for p in design.programs}
    workers = [Worker(n, cpu, holder, env, cpus) for n, cpu in enumerate(cpus)]
    selector = selectors.DefaultSelector()
    for worker in workers:
        selector.register(worker.proc.stdout, selectors.EVENT_READ, worker)
    try:
        for worker in workers:
            hand(loop, design, worker, by_name, on_run)
        while any(worker.running for worker in workers):
            check_stop()
            for key, _ in selector.select(0.1):
                worker = key.data
                line = worker.proc.stdout.readline()
                if not line:
                    raise errors.LaneFailed(worker.number, "it ended before its run did")
                message = json.loads(line)
                if "failed" in message:
                    raise errors.LaneFailed(worker.number, message["failed"])
                if "started" in message:
                    note(worker.number, message["started"])
                    continue
                note(worker.number, None)
                made = dataclasses.replace(Run.from_record(message["ran"]), held=holder.name, lane=worker.number)
                name, round_number = worker.running
                worker.running = None
                with deferred():
                    keep(made)
                    loop.ran(made)
                on_run(name, round_number, made)
                hand(loop, design, worker, by_name, on_run)
            now = time.monotonic()
            for worker in workers:
                if worker.silent(now):
                    name, round_number = worker.running
                    raise errors.LaneSilent(worker.number, worker.cpu, name, round_number,
                                            design.settings.timeout_s + LANE_SILENCE_S)
            if loop.stopped:
                return  # what the other lanes have in hand is beyond the end: ended, not kept
            # A lane with nothing to hand out waits for a decision another lane's round makes.
            for worker in workers:
                if worker.running is None:
                    hand(loop, design, worker, by_name, on_run)
    finally:
        with deferred():
            for worker in workers:
                worker.stop()
                note(worker.number, None)
            selector.close()


def hand(loop: Loop, design, worker: Worker, by_name: dict, on_run):
    """Gives a free lane its next run: the next of its round, or of a new round."""
    while worker.running is None and not loop.stopped:
        if worker.index is None:
            worker.index = loop.start_round()
            if worker.index is None:
                return
        step = loop.next_in_round(worker.index)
        if step is None:
            worker.index = None
            continue
        position, name = step
        round_number = plan.round_number(design.settings, worker.index)
        program = by_name[name]
        unchanged(program)
        on_run(name, round_number, None)
        worker.send({"run": {"program": program.to_record(), "index": worker.index, "round": round_number,
                             "position": position, "timeout": design.settings.timeout_s, "cpu": worker.cpu}})
        worker.running = (name, round_number)
        worker.deadline = time.monotonic() + design.settings.timeout_s + LANE_SILENCE_S
