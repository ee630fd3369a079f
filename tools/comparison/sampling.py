"""When a comparison has run enough: the one stopping rule, which the runner and the
calibration both call.

Sampling stops once every ratio is settled, looked at only at a few planned numbers of
rounds, each LOOK_GROWTH times the last, or once the budget of counted runs is spent. A
ratio is settled when its verdict is "same", or when its interval is as narrow as asked
and a difference shows at 99 % as well as at 95 %. Waiting on the stricter interval keeps
chance from ending a comparison at the look where two equal programs happen to look most
different (stopping on the first 95 % verdict calls one pair in ten different); stopping
on "same" cannot make a false difference, and it is what lets two equal programs be
called the same instead of running out of time off centre."""

import math
from collections.abc import Callable, Sequence

from . import stats
from .model import Run
from .settings import Settings

# The stricter confidence a difference must also reach to end the sampling before its
# budget, and how far apart the looks are.
SETTLED_CONFIDENCE = 0.99
LOOK_GROWTH = 1.4


def next_look(rounds: int, first: int) -> int:
    """The first number of counted rounds, from `rounds` on, at which the sampling is looked
    at: `first`, then each number of rounds LOOK_GROWTH times the last."""
    look = first
    while look < rounds:
        look = math.ceil(look * LOOK_GROWTH)
    return look


def is_look(rounds: int, first: int) -> bool:
    return next_look(rounds, first) == rounds


def ratio_settled(pairs: Sequence[tuple[float, float]], precision: float,
                  strict: float = SETTLED_CONFIDENCE) -> bool:
    """Whether more rounds are no longer needed for this ratio: it is the same within the
    precision, or it is as narrow as asked and differs at the `strict` confidence too. A ratio
    that is narrow enough but off centre, holding 1 and reaching past the band, is not:
    more rounds can still centre it or show a difference."""
    ratio = stats.paired_ratio(pairs)
    decided = stats.verdict(ratio, precision)
    if decided == stats.Verdict.SAME:
        return True
    if decided == stats.Verdict.UNDECIDED:
        return False
    return difference_settled(ratio, stats.paired_ratio(pairs, strict), precision)


def difference_settled(ratio: stats.Ratio, wider: stats.Ratio, precision: float) -> bool:
    """Whether a difference needs no more rounds: its interval is as narrow as asked, and
    the wider interval of the stricter confidence leaves out 1 too."""
    return ratio.half_width <= precision and (wider.low > 1 or wider.high < 1)


def all_settled(analysis) -> bool:
    """Whether every ratio of a program still running is settled. More rounds cannot help
    once the reference has failed."""
    if analysis.reference_problem is not None:
        return True
    return all(r.settled for r in analysis.results if r.ratio is not None and not r.failures)


def counted_rounds(runs: Sequence[Run]) -> int:
    return len({r.round for r in runs if r.round > 0})


def spent_s(runs: Sequence[Run]) -> float:
    """The wall time of the counted rounds' runs: what the budget is spent on."""
    return sum(r.wall_s for r in runs if r.round > 0)


def enough(runs: Sequence[Run], settings: Settings, analyze: Callable) -> bool:
    """Whether to stop after the counted round that has just ended. analyze(runs) gives
    the analysis, which is asked for only at a look."""
    rounds = counted_rounds(runs)
    if settings.rounds is not None:
        return rounds >= settings.rounds
    if rounds < settings.min_rounds:
        return False
    if settings.max_time_s is not None and spent_s(runs) >= settings.max_time_s:
        return True
    return is_look(rounds, settings.min_rounds) and all_settled(analyze(runs))
