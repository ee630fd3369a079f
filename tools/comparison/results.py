"""From raw runs to each program's figures and verdict: pure functions, no I/O."""

import dataclasses
import statistics
from collections.abc import Sequence

from . import stats
from .model import Run
from .parse import PASSES, PRIME_COUNT

# Other processors busier than this, on average during a run, make that run suspect: work
# elsewhere slows a run even on a processor of its own (memory, caches, the host's
# scheduling of a virtual machine).
BUSY = 0.25


@dataclasses.dataclass(frozen=True)
class ProgramResult:
    name: str
    summary: stats.Summary | None  # None when no run was counted
    wall_median_s: float | None  # the whole process, launcher included
    ratio: stats.Ratio | None  # None for the reference, or without rounds in common with it
    verdict: str | None  # "reference", "faster", "slower", "same", "undecided"; None without a ratio
    warnings: tuple[str, ...]
    failures: tuple[Run, ...]
    busy_runs: int  # counted runs made while the machine was busy

    @property
    def launch_overhead_ms(self) -> float | None:
        """How much longer the whole process took than the time it reported."""
        if self.summary is None:
            return None
        return self.wall_median_s * 1000 - self.summary.median


@dataclasses.dataclass(frozen=True)
class Analysis:
    results: tuple[ProgramResult, ...]  # fastest median first, failed ones last
    reference: str | None
    # Why no ratios were computed, when the reference cannot serve; None when it can.
    reference_problem: str | None
    precision: float
    checked: str  # one line on what every run printed
    busy: str | None  # a warning when runs were made on a busy machine


def choose_reference(names: Sequence[str], counted: dict[str, list[Run]], failed: set[str],
                     asked: str | None) -> tuple[str | None, str | None]:
    """The reference and, when it cannot serve, why: the one asked for, or else the
    fastest by median among the programs that never failed."""
    if asked is not None:
        if asked not in names:
            return asked, f"no program named {asked!r} to compare against"
        if asked in failed:
            return asked, f"the reference {asked} failed a run, so no ratios are given"
        if not counted[asked]:
            return asked, f"the reference {asked} has no counted runs, so no ratios are given"
        return asked, None
    medians = {name: statistics.median(r.reported_ms for r in rs)
               for name, rs in counted.items() if rs and name not in failed}
    if not medians:
        return None, "no program ran without failing, so no ratios are given"
    return min(medians, key=medians.get), None


def checked_line(runs: Sequence[Run]) -> str:
    """What the checks saw, so that a reader knows the programs worked, not only how fast."""
    good = sum(r.error is None for r in runs)
    line = f"{len(runs)} run{'s' * (len(runs) != 1)} checked: "
    what = f"printed {PASSES} iterations and {PRIME_COUNT} primes, status 0"
    if good == len(runs):
        return line + ("each " if len(runs) > 1 else "it ") + what
    return line + f"{good} {what}; {len(runs) - good} failed (listed below)"


def busy_line(runs: Sequence[Run]) -> str | None:
    counted = [r for r in runs if r.counted and r.machine_busy is not None]
    busy = [r for r in counted if r.machine_busy > BUSY]
    if not busy:
        return None
    return (f"busy machine: the other processors were over {BUSY:.0%} busy during {len(busy)} of "
            f"{len(counted)} counted runs; their times may be slow")


def analyze(names: Sequence[str], runs: Sequence[Run], reference: str | None, precision: float) -> Analysis:
    counted = {name: [r for r in runs if r.program == name and r.counted] for name in names}
    failed = {r.program for r in runs if r.error is not None}
    reference, problem = choose_reference(names, counted, failed, reference)
    by_round = {r.index: r.reported_ms for r in counted.get(reference, [])} if problem is None else {}

    results = []
    for name in names:
        samples = [r.reported_ms for r in counted[name]]
        failures = tuple(r for r in runs if r.program == name and r.error is not None)
        if not samples:
            results.append(ProgramResult(name, None, None, None, None, ("no counted runs",), failures, 0))
            continue
        summary = stats.summarize(samples)
        ratio = None
        verdict = "reference" if name == reference and problem is None else None
        if name != reference and by_round:
            pairs = [(r.reported_ms, by_round[r.index]) for r in counted[name] if r.index in by_round]
            if pairs:
                ratio = stats.paired_ratio(pairs)
                verdict = stats.verdict(ratio, precision)
        busy = sum(r.machine_busy is not None and r.machine_busy > BUSY for r in counted[name])
        results.append(ProgramResult(
            name, summary, statistics.median(r.wall_s for r in counted[name]), ratio, verdict,
            tuple(stats.warnings(summary)), failures, busy))
    results.sort(key=lambda r: (r.summary is None, r.summary.median if r.summary else 0, r.name))
    return Analysis(tuple(results), reference, problem, precision, checked_line(runs), busy_line(runs))


def precise_enough(names: Sequence[str], runs: Sequence[Run], reference: str | None, precision: float) -> bool:
    """Whether every ratio of a program still running is as narrow as asked: the
    sampling's stopping rule. More rounds cannot help once the reference has failed."""
    analysis = analyze(names, runs, reference, precision)
    if analysis.reference_problem is not None:
        return True
    running = [r.ratio for r in analysis.results if r.ratio is not None and not r.failures]
    return all(ratio.half_width <= precision for ratio in running)
