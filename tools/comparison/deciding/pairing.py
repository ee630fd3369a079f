"""Each round's log ratio of a program's time to the reference's: the rounds both ran in,
with those made on a busy machine set aside, and, where the settings ask, the machine's
drift between the two runs taken out.

The machine's speed drifts over seconds to minutes, so a program and the reference are
compared best in the same round; but a round of six programs puts them up to five runs
apart, and the drift over that span is noise in their ratio. The other programs' runs
around each of the two show where the machine stood then: the level of a run is the mean
deviation, from their own medians, of the nearest run of another program before it and
the nearest after it. Only the other programs' runs are used, never the program's or the
reference's own, so that when the two swap places in a round (their order is shuffled)
the round's corrected log ratio changes only its sign: the randomisation the intervals
rest on stays exact. It is off by default: on every recorded noise and model but one, the
neighbours' own noise added more than the drift it took out (docs/measurement.md)."""

import math
import statistics
from collections.abc import Sequence

from ..base.model import Run
from . import carry

# Other processors busier than this, on average during a run, make that run suspect: work
# elsewhere slows a run even on a processor of its own (memory, caches, the host's
# scheduling of a virtual machine).
BUSY = 0.25
# Rounds with a run on a busy machine are set aside from a ratio, since on the recorded
# noise that gave narrower intervals and truer ratios than keeping them in the same time
# (docs/measurement.md); but not when fewer quiet rounds than this would be left, too few
# for an interval worth having, nor fewer than an interval at the ratio's own confidence
# needs, and then the warning says so.
QUIET_ROUNDS_NEEDED = 8
# How many runs away a neighbour may be and still tell the level: the drift a pair sees
# grows with the runs between them, and beyond this a neighbour says more of its own noise.
REACH = 6


def is_busy(run: Run) -> bool:
    return run.machine_busy is not None and run.machine_busy > BUSY


class Levels:
    """Where the machine stood at each counted run, told by the runs around it."""

    def __init__(self, counted: Sequence[Run]):
        quiet = sorted((r for r in counted if not is_busy(r)), key=lambda r: (r.index, r.position))
        logs = {}
        for run in quiet:
            logs.setdefault(run.program, []).append(math.log(run.reported_ms))
        medians = {name: statistics.median(values) for name, values in logs.items()}
        self.sequence = [(run.program, math.log(run.reported_ms) - medians[run.program]) for run in quiet]
        self.place = {(run.index, run.program): n for n, run in enumerate(quiet)}

    def at(self, run: Run, besides: set[str]) -> float:
        """The level at a run from the nearest run before and after it of a program not in
        `besides`; 0 where there is none within reach."""
        place = self.place.get((run.index, run.program))
        if place is None:
            return 0.0
        found = []
        for step in (-1, 1):
            at = place + step
            while 0 <= at < len(self.sequence) and abs(at - place) <= REACH:
                name, deviation = self.sequence[at]
                if name not in besides:
                    found.append(deviation)
                    break
                at += step
        return statistics.fmean(found) if found else 0.0


def paired(runs: Sequence[Run], reference: Sequence[Run]) -> list[tuple[Run, Run]]:
    """Each of a program's runs with the reference's of its round, where there is one."""
    by_index = {r.index: r for r in reference}
    return [(r, by_index[r.index]) for r in runs if r.index in by_index]


def judged(runs: Sequence[Run], reference: Sequence[Run], needed: int = QUIET_ROUNDS_NEEDED,
           before: carry.Followed | None = None) -> tuple[list[tuple[Run, Run]], int, int]:
    """The rounds a program's ratio rests on, as (its run, the reference's): those with no
    run on a busy machine, unless fewer than `needed`; how many were set aside for a busy
    run, and how many such were kept. Given what each run followed (`before`), only the
    rounds whose two runs followed alike are judged at all."""
    pairs = paired(runs, reference)
    if before is not None:
        pairs = [(a, b) for a, b in pairs if carry.alike(a, b, before)]
    quiet = [(a, b) for a, b in pairs if not (is_busy(a) or is_busy(b))]
    kept = quiet if len(quiet) >= needed else pairs
    return kept, len(pairs) - len(kept), len(kept) - len(quiet)


def log_ratios(kept: Sequence[tuple[Run, Run]], levels: Levels | None) -> list[float]:
    """Each judged round's log ratio (judged()), the drift taken out where `levels` are
    given."""
    besides = {kept[0][0].program, kept[0][1].program} if kept else set()
    logs = []
    for a, b in kept:
        drift = levels.at(a, besides) - levels.at(b, besides) if levels is not None else 0.0
        logs.append(math.log(a.reported_ms / b.reported_ms) - drift)
    return logs


def by_processor(runs: Sequence[Run], reference: Sequence[Run]) -> list[list[float]]:
    """A program's quiet rounds' log ratios, grouped by the processor the round ran on (its
    lane, where the processor was not read): a round runs on one processor, and a lane
    that moved did so between rounds."""
    groups: dict = {}
    for a, b in paired(runs, reference):
        if not (is_busy(a) or is_busy(b)):
            where = a.cpu if a.cpu is not None else a.lane
            groups.setdefault(where, []).append(math.log(a.reported_ms / b.reported_ms))
    return list(groups.values())
