"""How far a comparison has come and how long it has left: pure arithmetic over the runs
so far, for the progress display."""

import dataclasses
import math
import statistics
from collections.abc import Sequence

from .analysis import Analysis
from .model import Run
from .sampling import next_look
from .settings import Settings
from .stats import Ratio

# Before any run has ended, a run is taken to last this long: the workload's usual time
# on a machine like the one this was written on.
ASSUMED_RUN_S = 7.0


@dataclasses.dataclass(frozen=True)
class State:
    done: int  # runs ended
    total: int  # runs ended plus the runs still expected
    seconds_left: float
    # Per program still running, the half-width its ratio has reached (None before it has
    # an interval) and whether it is settled; the reference and failed programs are left out.
    reached: dict[str, tuple[float | None, bool]]
    round_ended: bool  # the last run ended a counted round


def run_seconds(runs: Sequence[Run]) -> float:
    walls = [r.wall_s for r in runs if r.error is None]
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


def rounds_needed(analysis: Analysis | None, settings: Settings, rounds_done: int) -> int:
    """Counted rounds still to run: fixed, or what the least settled ratio predicts, at the
    look where it would be seen, within the bounds asked."""
    if settings.rounds is not None:
        return max(settings.rounds - rounds_done, 0)
    predicted = settings.min_rounds
    if analysis is not None and rounds_done > 0:
        unsettled = [r.ratio for r in analysis.results
                     if r.ratio is not None and not r.failures and not r.settled]
        # One that is not settled needs one look more at least, whatever its width says.
        predicted = max([rounds_done + bool(unsettled)] + [math.ceil(rounds_to_settle(ratio, settings.precision))
                                                           for ratio in unsettled])
    predicted = next_look(max(predicted, settings.min_rounds), settings.min_rounds)
    return min(predicted - rounds_done, max(settings.max_rounds - rounds_done, 0))


def state(runs: Sequence[Run], names: Sequence[str], settings: Settings, analysis: Analysis | None) -> State:
    failed = {r.program for r in runs if r.error is not None}
    running = [n for n in names if n not in failed]
    current = max((r.index for r in runs), default=-1)
    # The round under way: the programs still to run in it are expected next.
    in_current = {r.program for r in runs if r.index == current}
    partial = len([n for n in running if n not in in_current]) if current >= 0 else 0
    counted_started = max(current + 1 - settings.warmup, 0)
    counted_done = counted_started - (1 if partial and counted_started else 0)
    full_rounds = max(settings.warmup - (current + 1), 0)
    full_rounds += max(rounds_needed(analysis, settings, counted_done) - (1 if partial and counted_started else 0), 0)
    per_run = run_seconds(runs)
    expected = partial + full_rounds * len(running)
    if settings.rounds is None and settings.max_time_s is not None:
        spent = sum(r.wall_s for r in runs if r.round > 0)
        expected = min(expected, partial + math.ceil(max(settings.max_time_s - spent, 0) / per_run))
    reached = {}
    if analysis is not None:
        for r in analysis.results:
            if r.name in running and r.name != analysis.reference:
                width = None if r.ratio is None or math.isinf(r.ratio.half_width) else r.ratio.half_width
                reached[r.name] = (width, r.settled)
    return State(len(runs), len(runs) + expected, expected * per_run, reached,
                 round_ended=counted_started > 0 and partial == 0)


def minutes(seconds: float) -> str:
    if seconds < 90:
        return f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"
