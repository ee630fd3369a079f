"""The comparison's loop: which round each lane runs next and which run of it comes next, and
what the design decides as rounds complete. It makes no run itself, nor hands them out: the
scheduler does (schedule.py), over real lanes or simulated ones, so that the loop the
calibration checks is the one that ships.

A lane is one processor running whole rounds of its own, so that every ratio is made
within one processor's round and its speed cancels. Rounds are handed out in the order of
their index and complete in any order; the design decides after each counted round, in
the order of the index, once every round up to it is complete, on the runs of those rounds
alone, so that what is decided is what one lane would have decided, whatever the others
were doing. A lane may run ahead of the decisions by a few rounds; what it makes after a
decision that stops the comparison, or after one that settles a program, is kept in the
journal but counted nowhere (counted()), since the decision was made without it."""

import statistics
from collections.abc import Callable, Iterable

from . import analysis, plan, sampling
from .sampling import Decision
from ..base.model import Run


def window(lanes: int) -> int:
    """How many rounds past the last decision the lanes may have in hand: two a lane, so
    that a lane a round or so behind the others holds none of them back, and a decision to
    stop throws away at most that many; one for a single lane, as a comparison made in
    turn. A lane stalled for longer (a run held for minutes) does not hold the others: past
    its round the window begins again (Loop.front)."""
    return 1 if lanes <= 1 else 2 * lanes


class Loop:
    def __init__(self, design, analyze: Callable | None = None, done: Iterable[Run] = (),
                 on_decided: Callable[[int, Decision], None] = lambda round_number, decision: None,
                 lanes: int = 1, lost: Iterable[int] = ()):
        """The loop of a design (its rule) on the runs `done`, less the rounds `lost` (by
        index: a lane's machine went away mid-round); `analyze`, what a look asks (None:
        the shipped analysis; a study may give its own)."""
        self.design, self.on_decided = design, on_decided
        self.analyze = analyze if analyze is not None else (lambda runs: analysis.analyze(design, runs))
        settings = design.settings
        self.warmup = settings.warmup
        self.runs: list[Run] = list(done)
        self.made = {(r.index, r.program) for r in self.runs}
        self.failed = {r.program for r in self.runs if r.error is not None}
        self.dropped: dict[str, int] = {}  # a program settled, and the index of the round it was decided at
        # Rounds whose lane was lost mid-round: complete with nothing counted, since the rest
        # of such a round could only be made on another processor.
        self.lost: set[int] = set(lost)
        self.complete: set[int] = set(self.lost)
        self.planned = plan.rounds_planned(settings, self.lost)
        self.handed: set[int] = set()  # handed to a lane and not yet complete
        # How many rounds have been completed by the lanes, and that count as each round in
        # hand was handed out: a round the others have long passed is a stalled lane's.
        self.completed = 0
        self.handed_at: dict[int, int] = {}
        self.decided = -1  # the highest index whose round has been decided on
        self.ending: Decision | None = None
        self.lanes, self.window = lanes, window(lanes)
        self._medians: tuple[int, dict[str, float]] = (-1, {})  # median_walls' at that many runs
        self._orders: dict[int, list[str]] = {}
        # A chained round's first program: the last its lane ran, or where the journal's
        # runs of a round begun put it.
        self._first: dict[int, str | None] = plan.turns(settings, design.members, self.runs)
        if self.failed and nothing_left(design, self.failed):
            # Replayed on a journal, a failure ends the loop where it ended it as it ran.
            self.failure_ends(max(r.index for r in self.runs if r.error is not None))
        self.settle_done()

    # The plan of a round.
    def order(self, index: int) -> list[str]:
        """The order of round `index`, drawn once it is begun: a round's runs are asked for
        often. Before, its chained turn is not known (the lane that takes it decides)."""
        if index in self._orders:
            return self._orders[index]
        order = plan.order_of(self.design.settings, self.design.members(index), index, self._first.get(index))
        if index in self._first:
            self._orders[index] = order
        return order

    def skipped(self, name: str, index: int) -> bool:
        """Whether a program's run in this round is not to be made: it failed (anywhere: it
        is not run again), or a decision before this round settled it."""
        return name in self.failed or self.dropped.get(name, self.planned) < index

    def left_in(self, index: int) -> list[tuple[int, str]]:
        """The runs of a round still to make, with their places in its order."""
        if index in self.lost:
            return []
        return [(position, name) for position, name in enumerate(self.order(index), start=1)
                if (index, name) not in self.made and not self.skipped(name, index)]

    # Handing out rounds and runs.
    @property
    def stopped(self) -> bool:
        return self.ending is not None

    def start_round(self, after: str | None = None) -> int | None:
        """The round a lane that is free runs next, or None: nothing to hand out now (until
        a decision, or ever: exhausted says which); `after`, the program the lane last ran,
        which a chained round begins with."""
        if self.stopped:
            return None
        # Counted rounds wait for the whole warm-up: run beside it, they would meet the
        # programs' first, uncached starts that it is there to take.
        last = self.warmup if self.decided + 1 < self.warmup else self.planned
        front = self.front()
        for index in range(self.decided + 1, min(last, front + 1 + self.window)):
            if self.beyond_budget(index, predicted=True):
                return None
            if index not in self.complete and index not in self.handed:
                self.handed.add(index)
                self.handed_at[index] = self.completed
                self._first.setdefault(index, after)
                return index
        return None

    def front(self) -> int:
        """The round the window of rounds in hand begins after: the last decided, or past it
        the last before which every round is complete or stalled, so that one lane's run
        held for minutes holds no other lane. The decisions still wait for it, in the
        rounds' order; what the others make meanwhile is made in time they would have
        spent waiting, and a decision to stop leaves it counted nowhere."""
        front = self.decided
        while front + 1 < self.planned and (front + 1 in self.complete or self.stalled(front + 1)):
            front += 1
        return front

    def stalled(self, index: int) -> bool:
        """Whether a round in hand has been so for as long as the other lanes took to
        complete a window of rounds: some twice a round's time, where the lanes keep pace."""
        return self.lanes > 1 and index in self.handed and \
            self.completed - self.handed_at.get(index, self.completed) >= self.window

    def beyond_budget(self, index: int, predicted: bool) -> bool:
        """Whether round `index` would be made only to be thrown away: the rounds before it
        spend the budget, so that the design ends at the one before it. Predicted, the runs
        those rounds still lack count at their programs' median so far: a lane does not
        begin a round it would most likely not keep, and, where that was wrong, the decision
        on the rounds before it lets the lane go on."""
        number = plan.round_number(self.design.settings, index)
        if number <= 1:
            return False
        pending = 0.0
        if predicted:
            medians = self.median_walls()
            for before in range(self.decided + 1, index):
                pending += sum(medians[name] for _, name in self.left_in(before) if name in medians)
        return self.design.budget_ends_by(self.runs, number - 1, pending, self.lanes)

    def median_walls(self) -> dict[str, float]:
        """Each program's median wall time over its good runs so far, made again only when a
        run has come in since: a lane asks at every round it might begin."""
        if self._medians[0] != len(self.runs):
            walls: dict[str, list[float]] = {}
            for run in self.runs:
                if run.error is None:
                    walls.setdefault(run.program, []).append(run.wall_s)
            self._medians = (len(self.runs), {name: statistics.median(w) for name, w in walls.items()})
        return self._medians[1]

    @property
    def exhausted(self) -> bool:
        """Whether no round is left to hand out, ever: it ended, or every one is handed out."""
        if self.stopped:
            return True
        for index in range(self.decided + 1, self.planned):
            if self.beyond_budget(index, predicted=False):
                return True
            if index not in self.complete and index not in self.handed:
                return False
        return True

    def next_in_round(self, index: int) -> tuple[int, str] | None:
        """The next run of a lane's round, (place, program), or None once it is complete,
        which also lets the design decide on every round up to it that can be."""
        if self.stopped:
            return None
        left = self.left_in(index)
        if left:
            return left[0]
        self.handed.discard(index)
        self.complete.add(index)
        self.completed += 1
        self.settle_done()
        return None

    def lose(self, index: int):
        """The lane running round `index` is gone: the round is complete, and counts nowhere;
        a counted one is made up at the end."""
        if index in self.lost:
            return
        self.lost.add(index)
        self.planned = plan.rounds_planned(self.design.settings, self.lost)
        self.handed.discard(index)
        self.complete.add(index)
        self.settle_done()

    def ran(self, run: Run):
        self.runs.append(run)
        self.made.add((run.index, run.program))
        if run.error is not None:
            self.failed.add(run.program)
            if nothing_left(self.design, self.failed):
                self.failure_ends(run.index)

    def failure_ends(self, index: int):
        """A failure that leaves nothing to compare ends the loop at once, at its round:
        what that round had made so far is all there is."""
        self.decided = max(self.decided, index)
        self.end(Decision(True, why=sampling.NOTHING_LEFT), plan.round_number(self.design.settings, index))

    def end(self, decision: Decision, round_number: int):
        if self.ending is None:
            self.ending = decision
            self.on_decided(round_number, decision)

    # Deciding, in the order of the index.
    def settle_done(self):
        """Decides on every round, in order, whose round and every round before it are
        complete; a round of a journal is complete once each of its runs is made or not to
        be made."""
        while not self.stopped and self.decided + 1 < self.planned:
            index = self.decided + 1
            if index not in self.complete:
                if self.left_in(index) or index in self.handed:
                    break
                self.complete.add(index)
            self.decided = index
            if nothing_left(self.design, self.failed):
                self.end(Decision(True, why=sampling.NOTHING_LEFT), plan.round_number(self.design.settings, index))
                return
            round_number = plan.round_number(self.design.settings, index)
            if round_number == 0:
                continue
            decision = self.design.decide(self.rests_on(round_number), self.analyze)
            for name in decision.settled:
                self.dropped.setdefault(name, index)
            if decision.stop:
                self.end(decision, round_number)
                return
            self.on_decided(round_number, decision)
        if not self.stopped and self.decided + 1 >= self.planned:
            self.end(Decision(True, why=sampling.LAST_ROUND), self.design.settings.last_round)

    def rests_on(self, round_number: int) -> list[Run]:
        """The runs a decision at counted round `round_number` is made on: those of every
        round up to it, less the rounds lost with their lanes (and made up past the last)."""
        last = self.warmup + round_number - 1
        return [r for r in self.runs if r.index <= last and r.index not in self.lost]

    def lanes_ended(self):
        """The lanes have stopped, at the end or cut short: every round whose runs are all
        made is complete, and decided on, as a resume replaying the journal would decide it,
        so that what the figures count is what the journal says. Nothing decided here is
        told as it goes: the figures after the runs say it."""
        self.on_decided = lambda round_number, decision: None
        self.handed = {index for index in self.handed if self.left_in(index)}
        self.settle_done()

    @property
    def final_at(self) -> int | None:
        """The counted rounds where the comparison ended other than by a look's decision (its
        budget spent, its last round, nothing left, or cut short), at which its ratios are
        judged at the final share; None where a look ended it, or its rounds were fixed."""
        if self.stopped and self.ending.why not in (sampling.BUDGET, sampling.LAST_ROUND, sampling.NOTHING_LEFT):
            return None
        return max(plan.round_number(self.design.settings, self.decided), 0)

    def counted(self) -> list[Run]:
        """The runs the comparison's figures are made of: those of the rounds up to its
        end, and of a settled program those up to the round it was settled at; and every
        failed run, wherever it was, since a failure is said whatever the figures."""
        last = self.decided
        return [r for r in self.runs if r.error is not None or
                (r.index <= last and r.index <= self.dropped.get(r.program, last) and r.index not in self.lost)]


def nothing_left(design, failed: set[str]) -> bool:
    """Whether no ratio can come of more runs: the reference failed, or every program but
    it (for a comparison of more than one); a program timed alone runs its rounds."""
    owners = {design.owner(name) for name in failed}
    reference = design.reference({})
    others = [name for name in design.compared if name != reference]
    return bool(others) and (reference in owners or all(name in owners for name in others))
