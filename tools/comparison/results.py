"""From raw runs to each program's figures: pure functions, no I/O."""

import dataclasses
import random
import statistics
from collections.abc import Sequence

from . import stats
from .runner import Run


@dataclasses.dataclass(frozen=True)
class ProgramResult:
    name: str
    summary: stats.Summary | None  # None when no run was counted
    wall_median_s: float | None  # the whole process, launcher included
    ratio: stats.Ratio | None  # None for the reference, or without rounds in common with it
    warnings: tuple[str, ...]
    failures: tuple[Run, ...]

    @property
    def launch_overhead_ms(self) -> float | None:
        """How much longer the whole process took than the time it reported."""
        if self.summary is None:
            return None
        return self.wall_median_s * 1000 - self.summary.median


class UnusableReference(Exception):
    """The reference program asked for cannot serve as one."""


def analyze(names: Sequence[str], runs: Sequence[Run], reference: str | None, seed: int
            ) -> tuple[list[ProgramResult], str | None]:
    """Every program's result, fastest median first and failed ones last, and the
    reference's name: the one asked for, or else the fastest."""
    counted = {name: [r for r in runs if r.program == name and r.counted] for name in names}
    medians = {name: statistics.median(r.reported_ms for r in rs) for name, rs in counted.items() if rs}
    if reference is None:
        reference = min(medians, key=medians.get) if medians else None
    elif reference not in names:
        raise UnusableReference(f"no program named {reference!r} to compare against")
    elif reference not in medians:
        raise UnusableReference(f"the reference {reference} has no counted runs")

    # Seeded, so that the intervals in a report can be reproduced from its results.json.
    rng = random.Random(seed)
    results = []
    for name in names:
        samples = [r.reported_ms for r in counted[name]]
        failures = tuple(r for r in runs if r.program == name and r.error is not None)
        if not samples:
            results.append(ProgramResult(name, None, None, None, ("no counted runs",), failures))
            continue
        summary = stats.summarize(samples)
        ratio = None
        if name != reference:
            reference_by_round = {r.round: r.reported_ms for r in counted[reference]}
            pairs = [(r.reported_ms, reference_by_round[r.round]) for r in counted[name]
                     if r.round in reference_by_round]
            ratio = stats.median_ratio(pairs, rng) if pairs else None
        results.append(ProgramResult(
            name, summary, statistics.median(r.wall_s for r in counted[name]), ratio,
            tuple(stats.warnings(summary)), failures))
    results.sort(key=lambda r: (r.summary is None, r.summary.median if r.summary else 0, r.name))
    return results, reference
