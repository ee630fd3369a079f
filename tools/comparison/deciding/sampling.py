"""When a comparison has run enough, and at what confidence each ratio is judged: the parts
of the stopping rule that a design (designs/) puts together, which the runner and the
calibration both call through it.

The sampling is looked at only at a few planned numbers of rounds (looks()): the first
where, from MIN_ROUNDS on, an interval can be bounded at the first look's confidence at
all, and each LOOK_GROWTH times the last (or more, where its stricter confidence needs
it), and it ends at the first look where every ratio is settled, or once the budget of
counted runs is spent. A ratio is settled when its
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
from collections.abc import Sequence

from ..base.model import Run
from ..base.settings import Settings
from . import stats

LOOK_GROWTH = 1.4
# The share of the error spent on the planned looks, before the one that ends the sampling
# elsewhere: small, since few comparisons end at an early look, and an early look whose
# interval is narrow by chance is the one most likely to miss. Half as much made no
# difference to what the calibration finds; twice as much cost power (docs/measurement.md).
EARLY_SHARE = 0.1


def share_of(settings: Settings, ratios: int) -> float:
    """The error a ratio has for itself: all of it, or with family its part of it."""
    return settings.error / (max(ratios, 1) if settings.family else 1)


def look_error(number: int, share: float) -> float:
    """The error the planned look of this number (from 1) is judged with."""
    return share * EARLY_SHARE / 2 ** number


def looks(settings: Settings, ratios: int) -> tuple[int, ...]:
    """The planned looks, in counted rounds: each one where an interval can be bounded at
    its own confidence, since a look where none can be spends its error on nothing."""
    share, found = share_of(settings, ratios), []
    look = settings.min_rounds
    while look < settings.max_rounds:
        least = stats.least_rounds(1 - look_error(len(found) + 1, share), settings.interval)
        look = max(look, least)
        if look >= settings.max_rounds:
            break
        found.append(look)
        look = math.ceil(look * LOOK_GROWTH)
    return tuple(found)


def next_look(rounds: int, planned: Sequence[int]) -> int:
    """The first planned look from `rounds` on; past the last, where the sampling would go
    on growing as the looks do."""
    for look in planned:
        if look >= rounds:
            return look
    look = planned[-1] if planned else rounds
    while look < rounds:
        look = math.ceil(look * LOOK_GROWTH)
    return look


def error_at(rounds: int, settings: Settings, ratios: int, looks_planned: bool = True, final: bool = False) -> float:
    """The error a ratio of a program that ran `rounds` counted rounds is judged with:
    `looks_planned`, whether its design looks at the ratios before the end; `final`,
    whether these rounds are where the comparison ended other than by a look's own
    decision (its budget spent, its last round, an interruption), which is judged at the
    final share even where the count is a planned look's."""
    share = share_of(settings, ratios)
    if not looks_planned:
        return share  # no look but the last: nothing to split
    planned = looks(settings, ratios)
    if rounds in planned and not final:
        return look_error(planned.index(rounds) + 1, share)
    return share * (1 - EARLY_SHARE)


def confidence_at(rounds: int, settings: Settings, ratios: int, looks_planned: bool = True,
                  final: bool = False) -> float:
    return 1 - error_at(rounds, settings, ratios, looks_planned, final)


def ratio_settled(ratio: stats.Ratio, precision: float) -> bool:
    """Whether more rounds are no longer needed for this ratio: the same within the
    precision, or different with an interval as narrow as asked. One that holds 1 and
    reaches past the band, or differs with a wider interval, is not: more rounds can still
    centre it, show a difference or narrow it."""
    decided = stats.verdict(ratio, precision)
    if decided == stats.Verdict.SAME:
        return True
    return decided in (stats.Verdict.FASTER, stats.Verdict.SLOWER) and ratio.half_width <= precision


def gate_limits(settings) -> tuple[float, ...]:
    """The ratios a CI job's gate holds each ratio to: 1.05 for --fail-slower 5."""
    return tuple(1 + s for s in (settings.fail_slower,) if s is not None) + \
        tuple(1 - f for f in (settings.fail_faster,) if f is not None)


def gate_decided(ratio: stats.Ratio, limits: Sequence[float]) -> bool:
    """Whether the gate's question is answered: the interval, bounded, holds none of its
    thresholds, lying wholly past or wholly within each."""
    return bool(limits) and ratio.bounded and not any(ratio.low <= limit <= ratio.high for limit in limits)


def answered(ratio: stats.Ratio, settings) -> bool:
    """Whether more rounds are no longer needed for this ratio for what was asked: its
    precision; or, for a gate, its thresholds; or, quick, its direction (an interval that
    leaves out 1, or lies within ±the precision)."""
    if ratio_settled(ratio, settings.precision) or gate_decided(ratio, gate_limits(settings)):
        return True
    return settings.quick and stats.verdict(ratio, settings.precision) != stats.Verdict.UNDECIDED


def counted_rounds(runs: Sequence[Run]) -> int:
    """The counted rounds with a run, whatever lane made them."""
    return len({r.round for r in runs if r.round > 0})


def spent_s(runs: Sequence[Run], lanes: int = 1) -> float:
    """What the budget is spent on: the wall time of the counted rounds' runs, each shared by
    the lanes that made it at once (its own where a resume went on in others, else
    `lanes`), so that it is the minutes a user waits."""
    return sum(r.wall_s / max(r.lanes or lanes, 1) for r in runs if r.round > 0)


# Why a comparison ended, when it ended by its own rule.
SETTLED, BUDGET, ROUNDS, LAST_ROUND, REFERENCE_FAILED, NOTHING_LEFT, ANSWERED = (
    "settled", "budget", "rounds", "last round", "reference failed", "nothing left", "answered")


@dataclasses.dataclass(frozen=True)
class Decision:
    stop: bool
    settled: frozenset[str] = frozenset()  # programs that need no more runs
    why: str | None = None  # when it stops, why: one of the ends above
    # The analysis the design looked at to decide, where it looked: whoever shows the look
    # takes it from here rather than make it again.
    analysis: object | None = dataclasses.field(default=None, compare=False, repr=False)
