"""How far a comparison has come and how long it has left, for the progress display: one
estimate made once the warm-up has shown the pace (the rounds the budget affords, or those
asked, at that pace, in every lane), which then only narrows as rounds complete, and which
is made again only where a decision changes something real: a program settled and run no
more, the ratios' narrowing so far pointing to an earlier look, or the pace found far
from the one estimated. Each such change is said, with what changed.

Pure arithmetic over the runs and the decisions; the words are report.py's and ui.py's."""

import dataclasses
import functools
import math
import statistics
from collections.abc import Sequence

from ..deciding import rounds as rounds_module, sampling
from ..deciding.sampling import counted_rounds, spent_s
from ..base.model import Run

# Before any run has ended, a run is taken to last this long: the workload's usual time
# on a machine like the one this was written on.
ASSUMED_RUN_S = 7.0
# The runner's own time between two runs of a lane, and the pace that is far enough from the
# one estimated to make the estimate again.
BETWEEN_RUNS_S = 0.2
PACE_OFF = 0.25


@dataclasses.dataclass(frozen=True)
class State:
    done: int  # runs ended
    total: int  # runs ended plus the runs still expected
    seconds_left: float
    rounds_done: int  # counted rounds complete
    rounds: int  # counted rounds expected in all
    lanes: int
    warmup: bool  # still in the warm-up


@dataclasses.dataclass(frozen=True)
class Change:
    """What a decision changed in the estimate, for a line that says it."""
    settled: tuple[str, ...]  # programs settled at it, which run no more
    rounds: int  # the counted rounds now expected in all
    was: int  # and before
    seconds_left: float
    why: str | None  # what moved the rounds: NARROWING, PACE or UNSETTLED; None where they stayed
    at: int  # the counted round it was decided at


# The rounds expected moved to the look the ratios' narrowing points to; to what the budget
# affords at the pace the runs are found to take; back to the budget's end, the narrowing
# pointing past it or a look it pointed to passed unsettled.
NARROWING, PACE, UNSETTLED = "narrowing", "pace", "unsettled"


def run_seconds(runs: Sequence[Run], name: str) -> float:
    """What a run of the program takes: the median of its runs so far, or of anyone's before
    it has any, or an assumed time before any run at all."""
    own = [r.wall_s for r in runs if r.program == name and r.error is None]
    walls = own or [r.wall_s for r in runs if r.error is None]
    return statistics.median(walls) if walls else ASSUMED_RUN_S


class Course:
    """The estimate of a comparison's course, and what the display says of it."""

    def __init__(self, design, lanes: int):
        self.design, self.lanes = design, max(lanes, 1)
        self.stopped: set[str] = set()
        self.failed: set[str] = set()
        self.wall_s: float | None = None  # a round's runs' wall time at the pace estimated
        self.rounds: int | None = None  # the counted rounds expected in all
        self.afforded: int | None = None  # those the budget affords, or the rounds asked
        self.settling: int | None = None  # the look the ratios' narrowing points to

    @property
    def round_s(self) -> float | None:
        """What a round takes at the pace estimated, the runner's own time between runs too."""
        return None if self.wall_s is None else self.wall_s + BETWEEN_RUNS_S * len(self.running())

    def running(self) -> list[str]:
        """The slots of a round still run: over placements, each program's variant is one."""
        names = [n for n in self.design.names if n not in self.failed and n not in self.stopped]
        return list(dict.fromkeys(self.design.slot(n) for n in names))

    def pace(self, runs: Sequence[Run]) -> float:
        """A round's runs' wall time, each at its program's median so far."""
        slotted = [dataclasses.replace(r, program=self.design.slot(r.program)) for r in runs]
        return sum(run_seconds(slotted, slot) for slot in self.running()) or ASSUMED_RUN_S

    def budget_rounds(self, runs: Sequence[Run], done: int, wall_s: float | None = None) -> int:
        """The counted rounds in all that the budget, or the rounds asked, come to at the
        pace (the budget is of the runs' wall time alone)."""
        return done + self.design.rounds_left(spent_s(runs, self.design.settings.lanes), wall_s or self.wall_s, done,
                                              self.lanes)

    def estimate(self, runs: Sequence[Run]):
        """The one estimate, made once the warm-up (or, without one, the first round) has
        shown the pace."""
        self.wall_s = self.pace(runs)
        self.rounds = self.afforded = self.budget_rounds(runs, counted_rounds(runs))

    def ended(self, runs: Sequence[Run]) -> bool:
        """After a run: whether the pace has just been shown, by a run of every program still
        run (the warm-up's, or the first round's where there is none), and the estimate made
        of it. A program that failed is run no more, and paces nothing."""
        if self.wall_s is not None:
            return False
        self.failed = {r.program for r in runs if r.error is not None}
        shown = {self.design.slot(r.program) for r in runs if r.error is None}
        if all(slot in shown for slot in self.running()):
            self.estimate(runs)
            return True
        return False

    def after(self, prefix: Sequence[Run], round_number: int, decision, analyze):
        """After a decision that did not stop the comparison, on the runs it rests on
        (Loop.rests_on): the analysis of its rounds, where the design looked at them (each
        round, for a design without looks), and what the decision changed in the estimate;
        either may be None."""
        looked = round_number in (self.design.looks if self.design.has_looks else self.shown_at)
        analysis = decision.analysis
        if analysis is None and looked and len(self.design.compared) > 1:
            analysis = analyze(prefix)
        return analysis, self.decided(prefix, sorted(decision.settled), analysis, round_number)

    @functools.cached_property
    def shown_at(self) -> frozenset[int]:
        """Where a design without looks (fixed rounds) shows its ratios so far: at rounds
        spaced as looks are, and at its last; each round's analysis would cost as much as
        the comparison's runs where the rounds are thousands."""
        last, found = self.design.settings.last_round, set()
        shown = self.design.settings.min_rounds
        while shown < last:
            found.add(shown)
            shown = math.ceil(shown * sampling.LOOK_GROWTH)
        return frozenset(found | {last})

    def bound_s(self) -> float:
        """The most the comparison can take: its warm-up and budget, and what the lanes
        have in hand as the budget runs out."""
        settings = self.design.settings
        in_hand = 2 * self.design.CROSSING_ROUNDS * self.round_s
        warmup = math.ceil(settings.warmup / self.lanes) * self.round_s
        if settings.rounds is not None or settings.max_time_s is None:
            return warmup + self.rounds * self.round_s / self.lanes + in_hand
        # The budget is of the runs' wall time: the runner's own between them comes on top.
        least = settings.min_rounds * self.wall_s / self.lanes
        most = settings.max_rounds * self.wall_s / self.lanes
        return warmup + min(max(settings.max_time_s, least), most) * self.round_s / self.wall_s + in_hand

    def decided(self, runs: Sequence[Run], settled: Sequence[str], analysis, done: int) -> Change | None:
        """After the decision at counted round `done` that did not stop the comparison, on
        the runs so far: the estimate made again where something real changed, and what.
        The rounds expected are the fewer of those the budget affords and those the ratios'
        narrowing points to, each made again only for a reason of its own."""
        if self.wall_s is None:
            return None
        self.failed = {r.program for r in runs if r.error is not None}
        new = [name for name in settled if name not in self.stopped]
        self.stopped |= set(new)
        afforded = self.afforded
        if new:
            self.wall_s, self.afforded = self.pace(runs), self.budget_rounds(runs, done)
        if analysis is not None:
            unsettled = [r.ratio for r in analysis.results if r.ratio is not None and not r.failures and not r.settled]
            self.settling = self.design.settling_round(unsettled, done)
        pace, begun = self.pace(runs), counted_rounds(runs)
        if abs(pace / self.wall_s - 1) > PACE_OFF:
            # The pace far from the one estimated: what the budget affords at the pace found.
            self.wall_s, self.afforded = pace, self.budget_rounds(runs, done, pace)
        elif begun + rounds_module.window(self.lanes) >= self.afforded:
            # What the budget affords all in the lanes' hands, and the budget not spent: more
            # fit. (Fewer are left to the budget's own end, which state() brings nearer.)
            self.afforded = max(self.afforded, self.budget_rounds(runs, done, pace))
        settling = self.settling if self.settling is not None and self.settling < self.afforded else None
        rounds = max(settling or self.afforded, begun)
        if rounds == self.rounds and not new:
            return None
        why = None
        if rounds != self.rounds:
            why = NARROWING if settling is not None else PACE if self.afforded != afforded else UNSETTLED
        was, self.rounds = self.rounds, rounds
        return Change(tuple(new), self.rounds, was, self.state(runs).seconds_left, why, done)

    def state(self, runs: Sequence[Run]) -> State:
        """Where the comparison is: the rounds (warm-up ones too) not yet begun, whole, and
        what the rounds under way lack, at the pace estimated; the time it comes to, never
        beyond where the budget ends the sampling."""
        settings = self.design.settings
        warmup = not any(r.round > 0 for r in runs)
        per_round = len(self.running())
        made: dict[int, int] = {}
        for r in runs:
            made[r.index] = made.get(r.index, 0) + 1
        complete = sum(1 for index, n in made.items() if n >= per_round and index >= settings.warmup)
        if self.wall_s is None:
            return State(len(runs), len(runs), 0.0, complete, 0, self.lanes, warmup)
        under_way = sum(max(per_round - n, 0) for n in made.values())
        begun = counted_rounds(runs)
        unbegun = max(settings.warmup + self.rounds - len(made), 0)
        seconds = (unbegun + under_way / max(per_round, 1)) * self.round_s / self.lanes
        if settings.rounds is None and settings.max_time_s is not None:
            afforded = self.design.rounds_left(spent_s(runs, settings.lanes), self.wall_s, begun, self.lanes)
            # The rounds under way are spending what is left of it.
            seconds = min(seconds, afforded * self.round_s / self.lanes)
        return State(len(runs), len(runs) + unbegun * per_round + under_way, seconds, complete, self.rounds,
                     self.lanes, warmup)


def minutes(seconds: float) -> str:
    # Tenths below ten seconds: a quick program's round is no "0 s".
    if 0 < seconds < 9.95:
        return f"{seconds:.1f} s"
    if seconds < 90:
        return f"{seconds:.0f} s"
    return f"{math.ceil(seconds / 60 - 0.5):.0f} min"
