"""How far a comparison has come and how long it has left: pure arithmetic over the runs
so far, for the progress display.

The time left is the runs still expected times what each of them has lately taken: the
rest of the round under way, then the rounds that the budget still affords, or fewer when
the ratios' narrowing so far says every one of them will be settled at an earlier look. The
bound is what the sampling rule itself cannot exceed: the warm-up, the budget of counted
runs and the one round that may cross it, each at a pace well beyond the slowest seen."""

import dataclasses
import math
import statistics
from collections.abc import Sequence

from ..deciding import placements
from ..deciding.analysis import Analysis
from ..deciding.sampling import has_looks, next_look, spent_s
from ..deciding.stats import Ratio
from ..records.model import Run
from ..settings import Settings

# Before any run has ended, a run is taken to last this long: the workload's usual time
# on a machine like the one this was written on.
ASSUMED_RUN_S = 7.0
# A run's time is judged from its program's last few.
RECENT = 4
# What the bound allows beyond the pace seen: runs that come out this much slower, and
# the runner's own time between two runs.
SLOWEST = 1.5
BETWEEN_RUNS_S = 0.2
# Over placements, how far into a cycle's last round the budget may look to run out before
# the next cycle is counted as well: its second half.
TOSS_UP = 0.5


@dataclasses.dataclass(frozen=True)
class State:
    done: int  # runs ended
    total: int  # runs ended plus the runs still expected
    seconds_left: float
    # Per program still running, the half-width its ratio has reached (None before it has
    # an interval) and whether it is settled; the reference and failed programs are left out.
    reached: dict[str, tuple[float | None, bool]]
    round_ended: bool  # the last run ended a counted round
    round: int  # the counted round under way or just ended; 0 in the warm-up
    rounds: int  # the counted rounds expected in all
    # The confidence the ratios were judged at: stricter at a planned look, where the
    # sampling may stop, so that their half-widths widen there. None before any ratio.
    confidence: float | None = None
    warmed_up: bool = False  # the last run ended the warm-up


def members(runs: Sequence[Run], names: Sequence[str], settings: Settings) -> tuple[list[Run], list[str]]:
    """What a round is made of. Over placements a round runs each program and one of its
    variants, another each round: for the arithmetic here a program's variants are one
    member of every round, "NAME@"."""
    if not settings.placements:
        return list(runs), list(names)

    def member(name):
        found = placements.VARIANT.match(name)
        return f"{found[1]}@" if found else name
    return ([dataclasses.replace(r, program=member(r.program)) for r in runs],
            list(dict.fromkeys(member(n) for n in names)))


def round_seconds(runs: Sequence[Run], names: Sequence[str], settings: Settings) -> float:
    """What a round of these programs takes lately."""
    runs, names = members(runs, names, settings)
    return sum(run_seconds(runs, name) for name in names)


def run_seconds(runs: Sequence[Run], name: str) -> float:
    """What a run of the program takes lately: the median of its last few, or of anyone's
    before it has any, or an assumed time before any run at all."""
    own = [r.wall_s for r in runs if r.program == name and r.error is None][-RECENT:]
    walls = own or [r.wall_s for r in runs if r.error is None][-RECENT:]
    return statistics.median(walls) if walls else ASSUMED_RUN_S


def rounds_to_settle(ratio: Ratio, precision: float) -> float:
    """How many rounds an unsettled ratio seems to need, its interval narrowing with the
    square root of the rounds: a difference, to be as narrow as asked; a ratio near 1, to
    fit inside the band around 1 where it stands (at least half the band's width)."""
    if math.isinf(ratio.half_width):
        return 0
    off = abs(ratio.value - 1)
    target = precision if off >= precision else max(precision - off, precision / 2)
    return ratio.rounds * (ratio.half_width / target) ** 2


def settling_round(analysis: Analysis | None, settings: Settings, rounds_done: int) -> int | None:
    """The look at which the ratios' narrowing so far says all will be settled; None when
    it cannot say yet."""
    if analysis is None or rounds_done == 0:
        return None
    unsettled = [r.ratio for r in analysis.results if r.ratio is not None and not r.failures and not r.settled]
    if any(math.isinf(ratio.half_width) for ratio in unsettled):
        return None
    # One that is not settled needs one look more at least, whatever its width says.
    predicted = max([rounds_done + bool(unsettled)] + [math.ceil(rounds_to_settle(ratio, settings.precision))
                                                       for ratio in unsettled])
    return next_look(max(predicted, settings.min_rounds), settings.min_rounds)


def budget_rounds(settings: Settings, spent: float, round_s: float, rounds_done: int) -> int:
    """Counted rounds still to come before the budget ends the sampling: the round during
    which it is spent is the last."""
    if settings.rounds is not None:
        return max(settings.rounds - rounds_done, 0)
    left = math.ceil(max(settings.max_time_s - spent, 0) / round_s) if settings.max_time_s is not None else \
        settings.max_rounds
    left = max(left, settings.min_rounds - rounds_done)
    if settings.placements:
        # The sampling ends only after a whole cycle of the placements. When the budget
        # looks to run out in a cycle's last round, whether it does is a toss-up of the
        # pace: the next cycle is counted too, since ending early is the better surprise.
        cycle_end = -(-(rounds_done + left) // settings.placements) * settings.placements
        if settings.max_time_s is not None and cycle_end - rounds_done == left and \
                (settings.max_time_s - spent) / round_s > left - 1 + TOSS_UP:
            cycle_end += settings.placements
        left = cycle_end - rounds_done
    return max(min(left, settings.max_rounds - rounds_done), 0)


def bound_s(settings: Settings, names: Sequence[str], runs: Sequence[Run]) -> float:
    """The most the whole comparison can take, at a pace well beyond the one seen."""
    runs, names = members(runs, names, settings)
    round_s = sum(run_seconds(runs, name) * SLOWEST + BETWEEN_RUNS_S for name in names)
    if settings.rounds is not None:
        return (settings.warmup + settings.rounds) * round_s
    counted = settings.min_rounds * round_s
    if settings.max_time_s is not None:
        # The round during which the budget runs out, or over placements the rest of its cycle.
        counted = max(counted, settings.max_time_s * SLOWEST + max(settings.placements, 1) * round_s)
    return settings.warmup * round_s + counted


def state(runs: Sequence[Run], names: Sequence[str], settings: Settings, analysis: Analysis | None) -> State:
    runs, names = members(runs, names, settings)
    failed = {r.program for r in runs if r.error is not None}
    current = max((r.index for r in runs), default=-1)
    in_current = {r.program for r in runs if r.index == current}
    # Programs that did not run in the last whole round were settled: they run no more.
    whole = [r.index for r in runs if r.index < current] or [current]
    last_whole = {r.program for r in runs if r.index == max(whole)}
    running = [n for n in names if n not in failed and (n in last_whole or current < settings.warmup + 1)]
    left_now = [n for n in running if n not in in_current] if current >= 0 else list(running)
    counted_started = max(current + 1 - settings.warmup, 0)
    counted_done = counted_started - (1 if left_now and counted_started else 0)
    round_s = sum(run_seconds(runs, n) for n in running) or ASSUMED_RUN_S
    warmup_left = max(settings.warmup - (current + 1), 0)
    rounds = budget_rounds(settings, spent_s(runs), round_s, counted_done) - (1 if left_now and counted_started else 0)
    # Over placements the sampling never ends on the ratios, only on the budget.
    settle = settling_round(analysis, settings, counted_done) if has_looks(settings) else None
    if settle is not None:
        rounds = min(rounds, max(settle - counted_done, 0))
    rounds = max(rounds, 0)
    seconds = sum(run_seconds(runs, n) for n in left_now) + (warmup_left + rounds) * round_s
    expected = len(left_now) + (warmup_left + rounds) * len(running)
    reached, confidence = {}, None
    if analysis is not None:
        for r in analysis.results:
            if r.name in running and r.name != analysis.reference and r.ratio is not None:
                width = None if math.isinf(r.ratio.half_width) else r.ratio.half_width
                reached[r.name] = (width, r.settled)
                confidence = r.ratio.confidence
    return State(len(runs), len(runs) + expected, seconds, reached,
                 round_ended=counted_started > 0 and not left_now, round=counted_started,
                 rounds=counted_done + (1 if left_now and counted_started else 0) + rounds, confidence=confidence,
                 warmed_up=settings.warmup > 0 and current == settings.warmup - 1 and not left_now)


def minutes(seconds: float) -> str:
    if seconds < 90:
        return f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"
