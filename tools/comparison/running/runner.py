"""A comparison's loop driven by real processes: the Wine session where a program needs it,
each run made by processes.run_once and held by the containment chosen for this machine,
and the lock told of every run in progress, so that a runner killed mid-run leaves a note
of what to end. Before each run the program's file is checked to be the one compared: a
program rebuilt, or rewriting itself, mid-comparison would be two programs under one name.

One lane runs here, in the runner's own process, a run at a time (InTurn). Several run in
lane processes of their own (lane.py), each pinned to its processor and holding its own
runs (LocalLanes). Both are lanes of the one scheduler (deciding/schedule.py), which hands
each its next run as the one before ends: the same loop, and its decisions, either way."""

import collections
import contextlib
import dataclasses
import os
import selectors
import time
from collections.abc import Callable, Iterable
from pathlib import Path

from ..base import errors, run_checks
from ..deciding import pairing, schedule
from ..deciding.rounds import Loop, window
from ..deciding.schedule import InHand, Request
from ..base.model import CUT_SHORT, LOST, PAST_END, Run, Stopped
from . import checks, processes, signals, wine
from .builds import unchanged
from .lane_process import LANE_SILENCE_S, LaneProcess, stop_all
from .signals import check_stop, deferred

def run_all(loop: Loop, holder, lock=None, keep: Callable[[Run], None] = lambda run: None,
            on_run: Callable[[str, int, Run | None], None] = lambda *event: None,
            cpus: list[int | None] = (None,), say: Callable = lambda notice: None, claim=None,
            on_stopped: Callable[[list[Stopped]], None] = lambda stopped: None) -> Loop:
    """Every run of the loop's comparison, in as many lanes as processors are given (None:
    one lane, unpinned), or as `claim` (cores.Claim) holds, which then moves a lane whose
    processor is taken; the loop, with its runs and how it ended. say(notice) for what the
    setting up has to say (a wait for Wine's prefix), and a lane's move; on_stopped(runs)
    for the runs in hand when the lanes stop, which are then ended unfinished: none of them
    can count once the loop has ended, and a cut-short comparison makes them again."""
    design = loop.design
    cpus = list(claim.cpus) if claim is not None else list(cpus)
    # A claim of lanes on other machines (remote.Cluster) makes its own lanes; its
    # processors are theirs, not this machine's.
    remote_lanes = getattr(claim, "lanes_for", None)
    if loop.window != window(len(cpus)):
        raise ValueError(f"a loop of {loop.window} rounds in hand run in {len(cpus)} lanes")
    note = lock.note if lock is not None else (lambda lane, record: None)
    with contextlib.ExitStack() as stack:
        # However the lanes end, the loop decides on what they made (a signal held back
        # meanwhile, so that a second one cannot cut the decision in two).
        stack.callback(lambda: deferred_call(loop.lanes_ended))
        moves = Moves(claim, say, stack.enter_context(off_lanes([] if remote_lanes else cpus)))
        env = None
        if remote_lanes is None and any(p.uses_wine for p in design.programs):
            env = stack.enter_context(wine.session(Path(design.settings.wine_prefix), say))

        lost = LostLanes(on_stopped, say)
        checked = same_output(design, holder, cpus[0], env) if design.settings.timing.same else (lambda run: run)
        # A resume may go on in other lanes than the comparison's settings give: its runs
        # say theirs, so that the budget shares each run's time by the lanes it ran in.
        lanes_now = None if len(cpus) == design.settings.lanes else len(cpus)

        def judge(run: Run) -> Run:
            if run.relaunched is not None:
                say(errors.Relaunched(run.program, run.round, run.relaunched))
            return dataclasses.replace(checked(run), lanes=lanes_now)
        if remote_lanes is not None:
            lanes = stack.enter_context(remote_lanes(design))
        elif len(cpus) == 1:
            lanes = InTurn(design, holder, cpus[0], env, note, moves)
        else:
            lanes = stack.enter_context(LocalLanes(design, holder, cpus, env, note, moves))
        try:
            schedule.drive(loop, lanes, keep, on_run, deferred, lost, judge)
        finally:
            on_stopped(stopped(loop, lanes, time.time()))
    return loop


class LostLanes:
    """What is kept and said as a lane is lost with its machine: the run it had in hand, as
    stopped, and the machine, once, with the first of its lanes to be lost."""

    def __init__(self, on_stopped: Callable[[list[Stopped]], None], say: Callable):
        self.on_stopped, self.say = on_stopped, say
        self.said: set[tuple[int, ...]] = set()  # the machines lost so far, by their lanes

    def __call__(self, lane: int, request: Request, why: schedule.Lost):
        self.on_stopped([Stopped(request.program, request.index, request.round_number, lane, why.cpu, why.began,
                                 max(time.time() - why.began, 0.0), LOST, why.host)])
        lanes = why.lanes or (lane,)
        if lanes not in self.said:
            self.said.add(lanes)
            self.say(errors.MachineLost(why.host, why.why, lanes, why.left))


# The run made of the reference, before the rounds, for the output the others must print:
# its hold's own index, past any of the plan's.
OUTPUT_RUN = 10**6


def same_output(design, holder, cpu: int | None, env) -> Callable[[Run], Run]:
    """For --same-output: the reference run once before the rounds (held and checked as any
    run), and the judge of every run after it, which fails each run of another program
    whose output is not the reference's, its time aside."""
    name = design.reference({})
    program = next(p for p in design.programs if p.name == name)
    made = processes.run_once(program, OUTPUT_RUN, 0, 1, processes.Conditions.of(design.settings, program), cpu,
                              env, holder.hold(OUTPUT_RUN))
    if made.error is not None:
        raise errors.ReferenceOutputFailed(name, made.error)
    expected, timing = made.stdout.kept, design.settings.timing

    def judge(run: Run) -> Run:
        if run.error is not None or (run.program == name):
            return run
        why = run_checks.not_the_references(run.stdout.kept, expected, timing)
        return run if why is None else dataclasses.replace(run, reported_ms=None, error=why)
    return judge


def stopped(loop: Loop, lanes: schedule.Lanes, now: float) -> list[Stopped]:
    """The runs the lanes have in hand as they stop at `now`: past the end where the loop
    has ended (none of them could count), cut short where it had not."""
    why = PAST_END if loop.stopped else CUT_SHORT
    return [Stopped(h.request.program, h.request.index, h.request.round_number, h.lane, h.cpu, h.began,
                    max(now - h.began, 0.0), why) for h in lanes.in_hand()]


def deferred_call(step: Callable[[], None]):
    with deferred():
        step()


@contextlib.contextmanager
def off_lanes(cpus: list[int | None]):
    """The runner, and what it starts besides the runs (its lanes' workers, Wine's server),
    kept off the lanes' processors while it runs them, where it may use others: its work
    there would be another job's to a run on that processor. Yields follow(cpus, pids),
    which keeps the runner and those processes off the lanes' processors as they are now."""
    allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else set()

    def follow(now: list[int | None], pids: Iterable[int] = ()):
        lanes = {cpu for cpu in now if cpu is not None}
        rest = allowed - lanes
        if lanes and rest:
            for pid in (0, *pids):
                with contextlib.suppress(OSError):
                    os.sched_setaffinity(pid, rest)
    follow(cpus)
    try:
        yield follow
    finally:
        if allowed:
            os.sched_setaffinity(0, allowed)


# A lane whose processor went to other work in this many of its runs in a row is moved,
# between its rounds, to a quiet processor that no comparison holds, where there is one.
TAKEN_RUNS = 3


class Moves:
    """Each lane's runs in a row on a processor that went to other work, and its move off
    that processor; a processor asked for by number stays (cores.Claim.move)."""

    def __init__(self, claim, say: Callable, follow: Callable):
        self.claim, self.say, self.follow = claim, say, follow
        self.taken: dict[int, int] = {}
        self.stuck: set[int] = set()  # lanes that found no quiet processor, and stay

    def saw(self, lane: int, run: Run):
        self.taken[lane] = self.taken.get(lane, 0) + 1 if pairing.is_busy(run) else 0

    def moved(self, lane: int, cpu: int | None, pids: Iterable[int] = ()) -> int | None:
        """The lane's processor from its next round on, where it is due to move and one is
        free; None where it stays."""
        if self.claim is None or self.claim.fixed or cpu is None or lane in self.stuck or \
                self.taken.get(lane, 0) < TAKEN_RUNS:
            return None
        runs, self.taken[lane] = self.taken[lane], 0
        to = self.claim.move(cpu, [os.getpid(), *pids])
        self.say(errors.LaneMoved(lane, cpu, to, runs))
        if to is None:
            self.stuck.add(lane)
            return None
        self.follow(self.claim.cpus, pids)
        return to


class InTurn:
    """One lane, here: each run made in the runner's own process as it is handed out."""

    count = 1

    def __init__(self, design, holder, cpu: int | None, env, note, moves: Moves):
        self.by_name = {p.name: p for p in design.programs}
        self.conditions = {p.name: processes.Conditions.of(design.settings, p) for p in design.programs}
        self.holder, self.cpu, self.env, self.note = holder, cpu, env, note
        self.moves, self.made, self.running = moves, None, None

    def begin(self, lane: int, request: Request):
        program = self.by_name[request.program]
        unchanged(program)
        check_stop()
        self.running = InHand(0, request, time.time(), self.cpu)
        try:
            made = processes.run_once(program, request.index, request.round_number, request.position,
                                      self.conditions[program.name], self.cpu, self.env, self.holder.hold(request.index),
                                      lambda record: self.note(0, record))
        finally:
            self.note(0, None)
        self.running = None
        self.made = dataclasses.replace(made, held=self.holder.name)
        self.moves.saw(0, self.made)

    def in_hand(self) -> list[InHand]:
        return [self.running] if self.running is not None else []

    def next_ended(self) -> tuple[int, Run]:
        made, self.made = self.made, None
        return 0, made

    def between_rounds(self, lane: int):
        moved = self.moves.moved(0, self.cpu)
        self.cpu = self.cpu if moved is None else moved


class LaneRuns:
    """A lane's runs as the taker of signals judges a sender (signals.Suspect): a process
    below the lane (its runs are its children, and what they leave is its to reap), in the
    session of its run in hand, or in that run's cgroup. One that signals the runner has
    its run ended at once, by the lane, and failed by name."""

    def __init__(self, worker: LaneProcess, holder):
        self.worker, self.holder = worker, holder
        self.leader: int | None = None  # the run in hand's own process, once the lane says it
        self.sent: dict[int, list[int]] = {}  # by the index of the run that sent them
        self.told: set[int] = set()  # the runs whose lane was told

    def claims(self, sender) -> bool:
        handed = self.worker.handed
        if handed is None:
            return False
        return self.worker.proc.pid in sender.lineage or (self.leader is not None and sender.session == self.leader) \
            or sender.in_cgroup(self.holder.cgroup_for(handed.request.index))

    def signalled(self, signum: int):
        handed = self.worker.handed
        if handed is not None:
            self.sent.setdefault(handed.request.index, []).append(signum)

    def tell(self):
        """Tells the lane of what its run in hand sent, for it to end the run at once."""
        for index, sent in list(self.sent.items()):
            if index not in self.told:
                self.told.add(index)
                with contextlib.suppress(OSError):
                    self.worker.send({"end": {"index": index, "sent": sent}})

    def failed(self, made: Run) -> Run:
        """The run as it ended, failed by name where it signalled the runner."""
        sent = self.sent.pop(made.index, None)
        self.told.discard(made.index)
        if sent and made.error is None:
            # It ended well before its lane was told: every process it started was ended.
            return dataclasses.replace(made, reported_ms=None, error=checks.signalled_runner(sent))
        return made


class LocalLanes:
    """A lane process a processor, each watched as it runs what it was handed: past its
    run's timeout and a grace, a silent lane ends the comparison, its runs kept."""

    def __init__(self, design, holder, cpus: list[int], env, note, moves: Moves):
        self.by_name = {p.name: p for p in design.programs}
        self.conditions = {p.name: processes.Conditions.of(design.settings, p) for p in design.programs}
        self.timeout_s, self.holder, self.note, self.moves = design.settings.timeout_s, holder, note, moves
        self.workers = [LaneProcess(n, cpu, holder, env, cpus) for n, cpu in enumerate(cpus)]
        self.runs = [LaneRuns(worker, holder) for worker in self.workers]
        self.count = len(self.workers)
        self.selector = selectors.DefaultSelector()
        for worker in self.workers:
            self.selector.register(worker.proc.stdout, selectors.EVENT_READ, worker)
        self.ended: collections.deque[tuple[int, Run]] = collections.deque()
        self.suspects = contextlib.ExitStack()
        for runs in self.runs:
            self.suspects.enter_context(signals.suspect(runs))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # What the lanes have in hand at the end is beyond it: ended, not kept.
        with deferred():
            stop_all(self.workers)
            for worker in self.workers:
                self.note(worker.number, None)
            self.selector.close()
            self.suspects.close()

    def begin(self, lane: int, request: Request):
        worker, program = self.workers[lane], self.by_name[request.program]
        unchanged(program)
        # Noted before the lane is handed it: a runner killed before it reads the lane's word
        # that the run began still leaves the run's cgroup in its lock.
        self.note(lane, self.holder.record_for(request.index))
        self.runs[lane].leader = None
        worker.send({"run": {"program": program.to_record(), "index": request.index, "round": request.round_number,
                             "position": request.position, "conditions": self.conditions[program.name].to_record(),
                             "cpu": worker.cpu}})
        worker.handed = InHand(lane, request, time.time(), worker.cpu)
        worker.deadline = time.monotonic() + self.timeout_s + LANE_SILENCE_S

    def next_ended(self) -> tuple[int, Run]:
        while not self.ended:
            check_stop()
            for runs in self.runs:
                runs.tell()
            for key, _ in self.selector.select(0.1):
                self.take(key.data)
            now = time.monotonic()
            for worker in self.workers:
                if worker.silent(now):
                    request = worker.handed.request
                    raise errors.LaneSilent(worker.number, worker.cpu, request.program, request.round_number,
                                            self.timeout_s + LANE_SILENCE_S)
        return self.ended.popleft()

    def in_hand(self) -> list[InHand]:
        return [worker.handed for worker in self.workers if worker.handed is not None]

    def between_rounds(self, lane: int):
        worker = self.workers[lane]
        # A lane's runs are pinned by the processor each is handed with: the lane's own
        # process goes on, only off the lanes' processors as they now are.
        moved = self.moves.moved(lane, worker.cpu, [w.proc.pid for w in self.workers])
        worker.cpu = worker.cpu if moved is None else moved

    def take(self, worker: LaneProcess):
        for message in worker.messages():
            if "failed" in message:
                raise errors.LaneFailed(worker.number, message["failed"])
            runs = self.runs[worker.number]
            if "started" in message:
                self.note(worker.number, message["started"])
                runs.leader = message["started"].get("pgid")
                continue
            self.note(worker.number, None)
            worker.handed = None
            made = dataclasses.replace(Run.from_record(message["ran"]), held=self.holder.name, lane=worker.number)
            made = runs.failed(made)
            self.moves.saw(worker.number, made)
            self.ended.append((worker.number, made))
