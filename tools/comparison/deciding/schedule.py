"""The one scheduler of the loop: which lane makes which run, whatever makes the runs. A
comparison's lanes are real processes (running/runner.py), the runner's own process for
one lane, or a simulated clock for the studies and the tests (Simulated, below); each is
an implementation of Lanes, so that what the calibration and the tests check is the
scheduling that ships.

Each free lane is handed the next run of its round, or the first of a new round, as the
loop allows (rounds.Loop); a lane with nothing to hand out waits for a decision another
lane's round makes. Once the loop has stopped, what the other lanes have in hand is
beyond its end: the scheduler returns, and the lanes' owner ends them."""

import contextlib
import dataclasses
import heapq
from collections.abc import Callable, Sequence
from typing import ContextManager, Protocol

from ..base import errors
from ..base.model import Run
from . import plan
from .rounds import Loop


@dataclasses.dataclass(frozen=True)
class Request:
    """One run handed to a lane: the program, its round by index and number, and its place
    in the round's order."""
    program: str
    index: int
    round_number: int
    position: int


@dataclasses.dataclass(frozen=True)
class Lost:
    """What a lane says in place of a run where its machine went away mid-run (a worker
    killed, a network cut): the lane is retired, and its round counts nowhere, since the
    rest of it could only be made on another processor."""
    why: str
    host: str | None = None
    cpu: int | None = None
    began: float = 0.0  # when the run it had in hand began, in seconds since 1970
    # Every lane lost with it (its machine's), and how many lanes are left in all.
    lanes: tuple[int, ...] = ()
    left: int = 0


@dataclasses.dataclass(frozen=True)
class InHand:
    """A run a lane has begun and not ended, and since when (seconds since 1970, or the
    simulated clock's)."""
    lane: int
    request: Request
    began: float
    cpu: int | None


class Lanes(Protocol):
    count: int

    def begin(self, lane: int, request: Request) -> None:
        """Starts the run on that lane, which is free."""

    def next_ended(self) -> tuple[int, Run | Lost]:
        """Waits for a run in hand to end: its lane, and the run (Lost: the lane is gone)."""

    def in_hand(self) -> list[InHand]:
        """The runs begun and not yet said to have ended: what a stop cuts short."""

    def between_rounds(self, lane: int) -> None:
        """The lane is free and about to begin a new round: the one moment it may change
        (its processor, say), since every ratio is made within one round on one processor."""


def drive(loop: Loop, lanes: Lanes, keep: Callable[[Run], None] = lambda run: None,
          on_run: Callable[[str, int, Run | None], None] = lambda name, round_number, run: None,
          whole: Callable[[], ContextManager] = contextlib.nullcontext,
          on_lost: Callable[[int, Request, Lost], None] = lambda lane, request, lost: None,
          judge: Callable[[Run], Run] = lambda run: run):
    """Runs the loop on its lanes until it stops or nothing is left to hand out. Each run
    that ends is judged first (judge(run): the run as it counts, a check of it against the
    others' failed), then keep(run) is called, before anything else sees it, and with the
    loop's own record of it inside whole(): a run kept is a run counted. on_run(name, round, None) as
    a run is handed out, on_run(name, round, run) once it has ended. A lane that is lost
    is retired, on_lost(lane, the run it had, why) told inside whole(), and its round
    counts nowhere; once every lane is lost, AllLanesLost stops the comparison."""
    settings = loop.design.settings
    rounds: list[int | None] = [None] * lanes.count  # the round each lane has in hand
    last: list[str | None] = [None] * lanes.count  # the program each lane ran last, for a chained order
    busy: dict[int, Request] = {}
    retired: set[int] = set()

    def hand(lane: int):
        while lane not in busy and lane not in retired and not loop.stopped:
            if rounds[lane] is None:
                lanes.between_rounds(lane)
                rounds[lane] = loop.start_round(last[lane])
                if rounds[lane] is None:
                    return
            step = loop.next_in_round(rounds[lane])
            if step is None:
                rounds[lane] = None
                continue
            position, name = step
            request = Request(name, rounds[lane], plan.round_number(settings, rounds[lane]), position)
            on_run(name, request.round_number, None)
            busy[lane] = request
            lanes.begin(lane, request)

    for lane in range(lanes.count):
        hand(lane)
    while busy:
        lane, made = lanes.next_ended()
        request = busy.pop(lane)
        if isinstance(made, Lost):
            retired.add(lane)
            rounds[lane] = None
            with whole():
                on_lost(lane, request, made)
                loop.lose(request.index)
            # The round lost may have been the last the loop waited for to decide.
            if loop.stopped:
                return
            if len(retired) == lanes.count:
                raise errors.AllLanesLost(lanes.count)
            for free in range(lanes.count):
                hand(free)
            continue
        last[lane] = made.program
        made = judge(made)
        with whole():
            keep(made)
            loop.ran(made)
        on_run(request.program, request.round_number, made)
        if loop.stopped:
            return
        # The lane that ended first, then any that waited for the decision it may have let
        # the loop make.
        for free in [lane, *(other for other in range(lanes.count) if other != lane)]:
            hand(free)


class Simulated:
    """Lanes on a simulated clock: run(name, index, round, position, lane) makes a run at
    once, and it ends at its lane's time plus its wall time; the run that ends first is
    the next one said, as real lanes say theirs. Each run is given its lane, and, made
    without a start, the clock's, in seconds from the first run."""

    def __init__(self, run: Callable[..., Run], count: int = 1):
        self.run, self.count, self.now = run, count, 0.0
        self.ending: list[tuple[float, int, Run]] = []  # (its end, its lane, the run)

    def begin(self, lane: int, request: Request):
        made = self.run(request.program, request.index, request.round_number, request.position, lane)
        made = dataclasses.replace(made, lane=lane, started=self.now if made.started is None else made.started)
        heapq.heappush(self.ending, (self.now + made.wall_s, lane, made))

    def next_ended(self) -> tuple[int, Run]:
        self.now, lane, made = heapq.heappop(self.ending)
        return lane, made

    def in_hand(self) -> list[InHand]:
        return [InHand(lane, Request(made.program, made.index, made.round, made.position), made.started, made.cpu)
                for _, lane, made in sorted(self.ending)]

    def between_rounds(self, lane: int):
        pass


def simulate(design, run: Callable[..., Run], analyze: Callable[[Sequence[Run]], object], done=(),
             keep: Callable[[Run], None] = lambda run: None,
             on_run: Callable[[str, int, Run | None], None] = lambda name, round_number, run: None,
             on_decided: Callable = lambda round_number, decision: None, lanes: int = 1) -> Loop:
    """The loop driven on the simulated lanes: its runs, those it counts, and how it ended."""
    loop = Loop(design, analyze, done, on_decided, lanes)
    drive(loop, Simulated(run, lanes), keep, on_run)
    loop.settle_done()
    return loop
