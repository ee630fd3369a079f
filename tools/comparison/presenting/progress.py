"""How far a comparison has come and how long it has left: pure arithmetic over the runs
so far and what the loop has decided, for the progress display.

The time left is the runs still expected times what each of them has lately taken: the
rest of the round under way, then the rounds that the budget still affords, or fewer when
the ratios' narrowing so far says every one of them will be settled at an earlier look. The
bound is what the sampling rule itself cannot exceed: the warm-up, the budget of counted
runs and the rounds that may cross it, each at a pace well beyond the slowest seen."""

import dataclasses
import math
import statistics
from collections.abc import Collection, Sequence

from ..deciding.analysis import Analysis
from ..deciding.sampling import spent_s
from ..records.model import Run

# Before any run has ended, a run is taken to last this long: the workload's usual time
# on a machine like the one this was written on.
ASSUMED_RUN_S = 7.0
# A run's time is judged from its program's last few.
RECENT = 4
# What the bound allows beyond the pace seen: runs that come out this much slower, and
# the runner's own time between two runs.
SLOWEST = 1.5
BETWEEN_RUNS_S = 0.2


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


def slots(runs: Sequence[Run], names: Sequence[str], design) -> tuple[list[Run], list[str]]:
    """What a round is made of, for the time it takes: each run as the slot it fills."""
    return ([dataclasses.replace(r, program=design.slot(r.program)) for r in runs],
            list(dict.fromkeys(design.slot(n) for n in names)))


def round_seconds(runs: Sequence[Run], design) -> float:
    """What a round of these programs takes lately."""
    runs, names = slots(runs, design.names, design)
    return sum(run_seconds(runs, name) for name in names)


def run_seconds(runs: Sequence[Run], name: str) -> float:
    """What a run of the program takes lately: the median of its last few, or of anyone's
    before it has any, or an assumed time before any run at all."""
    own = [r.wall_s for r in runs if r.program == name and r.error is None][-RECENT:]
    walls = own or [r.wall_s for r in runs if r.error is None][-RECENT:]
    return statistics.median(walls) if walls else ASSUMED_RUN_S


def bound_s(design, runs: Sequence[Run]) -> float:
    """The most the whole comparison can take, at a pace well beyond the one seen."""
    settings = design.settings
    runs, names = slots(runs, design.names, design)
    round_s = sum(run_seconds(runs, name) * SLOWEST + BETWEEN_RUNS_S for name in names)
    if settings.rounds is not None:
        return (settings.warmup + settings.rounds) * round_s
    counted = settings.min_rounds * round_s
    if settings.max_time_s is not None:
        counted = max(counted, settings.max_time_s * SLOWEST + design.CROSSING_ROUNDS * round_s)
    return settings.warmup * round_s + counted


def state(runs: Sequence[Run], design, analysis: Analysis | None, stopped: Collection[str] = ()) -> State:
    """Where the comparison stands after `runs`; `stopped`, the programs the loop has
    settled, which run no more."""
    settings = design.settings
    failed = {r.program for r in runs if r.error is not None}
    running_names = [n for n in design.names if n not in failed and n not in stopped]
    runs, names = slots(runs, running_names, design)
    current = max((r.index for r in runs), default=-1)
    in_current = {r.program for r in runs if r.index == current}
    running = list(dict.fromkeys(design.slot(n) for n in running_names))
    left_now = [n for n in running if n not in in_current] if current >= 0 else list(running)
    counted_started = max(current + 1 - settings.warmup, 0)
    mid_round = bool(left_now and counted_started)
    counted_done = counted_started - mid_round
    round_s = sum(run_seconds(runs, n) for n in running) or ASSUMED_RUN_S
    warmup_left = max(settings.warmup - (current + 1), 0)
    rounds = design.rounds_left(spent_s(runs), round_s, counted_done) - mid_round
    if analysis is not None:
        unsettled = [r.ratio for r in analysis.results if r.ratio is not None and not r.failures and not r.settled]
        settle = design.settling_round(unsettled, counted_done)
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
                 rounds=counted_done + mid_round + rounds, confidence=confidence,
                 warmed_up=settings.warmup > 0 and current == settings.warmup - 1 and not left_now)


def minutes(seconds: float) -> str:
    if seconds < 90:
        return f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"
