"""The plain design: every program once a round, in the plan's order; each ratio the
program's time over the reference's in the same round; the sampling looked at on a plan
of looks until every ratio is settled or the budget is spent (deciding/sampling.py says
how the error is split over the looks). A kind of design overrides what it does otherwise:
over placements (placements.py), or a study's rule (tools/calibrate.py).

Its rule is PlainRule: its rounds, when it stops, what a verdict rests on, the time it
has left. Its words (PlainWords, which read the rule) and its columns (PlainColumns: the
table's, and its fields of the exports, which read only a program's result) are
presenting/design_words.py's."""

import math
from collections.abc import Callable, Sequence

from ..deciding import sampling, stats
from ..deciding.sampling import Decision, counted_rounds, next_look, spent_s
from ..base.model import Program, Run
from ..base.settings import Settings


class PlainRule:
    @staticmethod
    def applies(settings: Settings) -> bool:
        return True

    @classmethod
    def programs_for(cls, settings: Settings, programs: Sequence[Program], top) -> list[Program]:
        """The programs a new comparison runs: those given."""
        return list(programs)

    def __init__(self, settings: Settings, programs: Sequence[Program]):
        self.settings = settings
        self.programs = tuple(programs)
        self.names = [p.name for p in self.programs]  # every program run
        self.compared = [p.name for p in self.programs if p.base is None]  # the programs compared

    # The rounds.
    def members(self, index: int) -> list[str]:
        """The programs of round `index` (warm-up rounds included, 0-based)."""
        return list(self.compared)

    def owner(self, name: str) -> str:
        """The compared program a run of `name` is of."""
        return name

    def slot(self, name: str) -> str:
        """What a run of `name` stands for in a round, for the time a round takes: over
        placements, whichever variant runs is the same slot of each round."""
        return name

    # The rule.
    @property
    def has_looks(self) -> bool:
        """Whether the sampling looks at the ratios before its end: not with fixed rounds."""
        return self.settings.rounds is None

    def confidence(self, rounds: int, ratios: int, final: bool = False) -> float:
        """The confidence a ratio of a program that ran `rounds` counted rounds is judged at:
        `final` where the comparison ended there other than by a look's decision."""
        return sampling.confidence_at(rounds, self.settings, ratios, self.has_looks, final)

    @property
    def looks(self) -> tuple[int, ...]:
        """The planned looks at the ratios, in counted rounds."""
        if not self.has_looks:
            return ()
        return sampling.looks(self.settings, len(self.compared) - 1)

    def reference(self, counted: dict[str, list[Run]]) -> str | None:
        """The reference, fixed before any run: the one asked for, or the first program."""
        if self.settings.reference is not None:
            return self.settings.reference
        return self.compared[0] if self.compared else None

    def ratio(self, logs: Sequence[float], rounds: int, ratios: int, final: bool = False) -> stats.Ratio:
        """The ratio from the rounds' log ratios of a program that ran `rounds` rounds."""
        return stats.log_ratio(logs, self.confidence(rounds, ratios, final), self.settings.interval)

    def least_rounds(self, ratios: int) -> int:
        """The fewest counted rounds from which a ratio can have an interval at all, for
        `--rounds` (fixed rounds: the whole error at the end)."""
        return stats.least_rounds(sampling.confidence_at(0, self.settings, ratios, False), self.settings.interval)

    def settled(self, ratio: stats.Ratio, logs: Sequence[float]) -> bool:
        return sampling.answered(ratio, self.settings)

    def figures(self, name: str, counted: dict[str, list[Run]], reference: str, ratios: int,
                ratio: stats.Ratio | None) -> tuple[stats.Ratio | None, object | None]:
        """The ratio a program's verdict rests on, and the design's own figures beside it."""
        return ratio, None

    def decide(self, runs: Sequence[Run], analyze: Callable) -> Decision:
        """What to do after the counted round that has just ended, from the runs so far.
        analyze(runs) gives the analysis, which is asked for only at a look."""
        settings = self.settings
        rounds = counted_rounds(runs)
        if settings.rounds is not None:
            return Decision(True, why=sampling.ROUNDS) if rounds >= settings.rounds else Decision(False)
        if rounds < settings.min_rounds:
            return Decision(False)
        # A budget spent ends it wherever it is, a planned look or not, and the ratios are
        # then judged at the final share, not a look's.
        if settings.max_time_s is not None and spent_s(runs, settings.lanes) >= settings.max_time_s:
            return Decision(True, why=sampling.BUDGET)
        if rounds not in self.looks:
            return Decision(False)
        analysis = analyze(runs)
        if analysis.reference_problem is not None:
            # More rounds cannot help once the reference has failed.
            return Decision(True, why=sampling.REFERENCE_FAILED, analysis=analysis)
        # Every program compared that has not failed holds the sampling open until its ratio
        # is settled, one with no ratio yet (no round it can rest on) too.
        open_ratios = [r for r in analysis.results if r.verdict != stats.Verdict.REFERENCE and not r.failures]
        # A difference settled stays one; a "same" can still turn out a small difference with
        # more rounds, so those programs go on running while the comparison does.
        settled = frozenset(r.name for r in open_ratios if r.settled and r.verdict != stats.Verdict.SAME)
        settled = settled if settings.drop_settled else frozenset()
        if all(r.settled for r in open_ratios):
            # Settled at the precision, or answered only for the gate's or --quick's question.
            precise = all(sampling.ratio_settled(r.judged, settings.precision) for r in open_ratios if r.judged)
            return Decision(True, settled, sampling.SETTLED if precise else sampling.ANSWERED, analysis)
        return Decision(False, settled, analysis=analysis)

    def budget_ends_by(self, runs: Sequence[Run], round_number: int, pending_s: float = 0.0,
                       lanes: int | None = None) -> bool:
        """Whether the budget ends the sampling at counted round `round_number` at the
        latest: the runs of it and of the rounds before it, with `pending_s` of wall time
        still to be made in them in `lanes` (None: the settings' lanes), spend the budget,
        and the design decides there."""
        settings = self.settings
        if settings.rounds is not None or settings.max_time_s is None or round_number < settings.min_rounds:
            return False
        if not self.decides_at(round_number):
            return False
        spent = spent_s([r for r in runs if 0 < r.round <= round_number], settings.lanes)
        return spent + pending_s / (lanes or settings.lanes) >= settings.max_time_s

    def decides_at(self, round_number: int) -> bool:
        """Whether the sampling can end after this counted round."""
        return True

    # The time it takes.
    CROSSING_ROUNDS = 1  # the rounds that may run after the budget is spent

    def rounds_left(self, spent: float, round_s: float, done: int, lanes: int | None = None) -> int:
        """Counted rounds still to come before the budget ends the sampling, made in `lanes`
        (None: the settings' lanes): the round during which it is spent is the last."""
        settings = self.settings
        if settings.rounds is not None:
            return max(settings.rounds - done, 0)
        left = math.ceil(max(settings.max_time_s - spent, 0) * (lanes or settings.lanes) / round_s) \
            if settings.max_time_s is not None else settings.max_rounds
        return max(min(max(left, settings.min_rounds - done), settings.max_rounds - done), 0)

    def settling_round(self, unsettled: Sequence[stats.Ratio], done: int) -> int | None:
        """The look at which the narrowing so far of the ratios not yet settled says all
        will be; None when it cannot say yet."""
        if not self.has_looks or done == 0 or any(math.isinf(r.half_width) for r in unsettled):
            return None
        # One that is not settled needs one look more at least, whatever its width says.
        predicted = max([done + bool(unsettled)] + [math.ceil(rounds_to_settle(ratio, self.settings.precision))
                                                    for ratio in unsettled])
        return next_look(max(predicted, self.settings.min_rounds), self.looks)


def rounds_to_settle(ratio: stats.Ratio, precision: float) -> float:
    """How many rounds an unsettled ratio seems to need, its interval narrowing with the
    square root of the rounds: a difference, to be as narrow as asked; a ratio near 1, to
    fit inside the band around 1 where it stands (at least half the band's width)."""
    if math.isinf(ratio.half_width):
        return 0
    off = abs(ratio.value - 1)
    target = precision if off >= precision else max(precision - off, precision / 2)
    return ratio.rounds * (ratio.half_width / target) ** 2
