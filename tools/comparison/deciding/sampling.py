"""When a comparison has run enough, and at what confidence each ratio is judged: the one
stopping rule, which the runner and the calibration both call.

The sampling is looked at only at a few planned numbers of rounds, the first after
MIN_ROUNDS and each LOOK_GROWTH times the last, and it ends at the first look where every
ratio is settled, or once the budget of counted runs is spent. A ratio is settled when its
verdict is "same", or when it differs with an interval as narrow as asked. A program whose
ratio is settled as a difference stops being run (the reference never does), so that the
budget goes to the ratios still open, and its ratio stays as it was at that look.

Every look is a chance for chance to show a difference, so the error allowed (5 % by
default) is split over the looks before it is spent: a share of it, halved from one
planned look to the next, on the planned looks, and the rest on the one look that ends
the comparison anywhere else (the budget spent, the last round, an interruption). Whatever
look a ratio is judged at, its interval misses the true ratio with at most its share, so
that the chance that any of them misses it is at most the whole. With family set, the
error is shared by all the ratios as well, so that it holds for all of them at once."""

import dataclasses
import math
from collections.abc import Callable, Sequence

from ..records.model import Run
from ..settings import Settings
from . import placements, stats

LOOK_GROWTH = 1.4
# The share of the error spent on the planned looks, before the one that ends the sampling
# elsewhere: small, since few comparisons end at an early look, and an early look whose
# interval is narrow by chance is the one most likely to miss. Half as much made no
# difference to what the calibration finds; twice as much cost power (docs/measurement.md).
EARLY_SHARE = 0.1


def next_look(rounds: int, first: int) -> int:
    """The first number of counted rounds, from `rounds` on, at which the sampling is looked
    at: `first`, then each number of rounds LOOK_GROWTH times the last."""
    look = first
    while look < rounds:
        look = math.ceil(look * LOOK_GROWTH)
    return look


def look_number(rounds: int, first: int) -> int | None:
    """Which planned look `rounds` is, from 1; None when it is none."""
    look, number = first, 1
    while look < rounds:
        look, number = math.ceil(look * LOOK_GROWTH), number + 1
    return number if look == rounds else None


def is_look(rounds: int, first: int) -> bool:
    return look_number(rounds, first) is not None


def has_looks(settings: Settings) -> bool:
    """Whether the sampling looks at the ratios before its end: not with fixed rounds, nor
    over placements, which run to the budget in whole cycles."""
    return settings.rounds is None and not settings.placements


def error_at(rounds: int, settings: Settings, ratios: int) -> float:
    """The error a ratio of a program that ran `rounds` counted rounds is judged with."""
    share = settings.error / (max(ratios, 1) if settings.family else 1)
    if not has_looks(settings):
        return share  # no look but the last: nothing to split
    number = look_number(rounds, settings.min_rounds)
    if number is not None and rounds < settings.max_rounds:
        return share * EARLY_SHARE / 2 ** number
    return share * (1 - EARLY_SHARE)


def confidence_at(rounds: int, settings: Settings, ratios: int) -> float:
    return 1 - error_at(rounds, settings, ratios)


def ratio_settled(ratio: stats.Ratio, precision: float) -> bool:
    """Whether more rounds are no longer needed for this ratio: the same within the
    precision, or different with an interval as narrow as asked. One that holds 1 and
    reaches past the band, or differs with a wider interval, is not: more rounds can still
    centre it, show a difference or narrow it."""
    decided = stats.verdict(ratio, precision)
    if decided == stats.Verdict.SAME:
        return True
    return decided in (stats.Verdict.FASTER, stats.Verdict.SLOWER) and ratio.half_width <= precision


def counted_rounds(runs: Sequence[Run]) -> int:
    return len({r.round for r in runs if r.round > 0})


def spent_s(runs: Sequence[Run]) -> float:
    """The wall time of the counted rounds' runs: what the budget is spent on."""
    return sum(r.wall_s for r in runs if r.round > 0)


@dataclasses.dataclass(frozen=True)
class Decision:
    stop: bool
    settled: frozenset[str] = frozenset()  # programs that need no more runs


def decide(runs: Sequence[Run], settings: Settings, analyze: Callable) -> Decision:
    """What to do after the counted round that has just ended, from the runs so far.
    analyze(runs) gives the analysis, which is asked for only at a look."""
    rounds = counted_rounds(runs)
    if settings.placements:
        return Decision(placements.decide_stop(rounds, spent_s(runs), settings))
    if settings.rounds is not None:
        return Decision(rounds >= settings.rounds)
    if rounds < settings.min_rounds:
        return Decision(False)
    budget_spent = settings.max_time_s is not None and spent_s(runs) >= settings.max_time_s
    if not is_look(rounds, settings.min_rounds):
        return Decision(budget_spent)
    analysis = analyze(runs)
    if analysis.reference_problem is not None:
        return Decision(True)  # more rounds cannot help once the reference has failed
    open_ratios = [r for r in analysis.results if r.ratio is not None and not r.failures]
    # A difference settled stays one; a "same" can still turn out a small difference with
    # more rounds, so those programs go on running while the comparison does.
    settled = frozenset(r.name for r in open_ratios if r.settled and r.verdict != stats.Verdict.SAME)
    return Decision(budget_spent or all(r.settled for r in open_ratios), settled if settings.drop_settled else frozenset())
