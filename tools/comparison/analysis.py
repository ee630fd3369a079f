"""From raw runs to each program's figures and verdict: pure functions, no I/O."""

import dataclasses
import statistics
from collections.abc import Sequence

from . import sampling, stats
from .checks import PASSES, PRIME_COUNT
from .model import Run
from .stats import Verdict

# Other processors busier than this, on average during a run, make that run suspect: work
# elsewhere slows a run even on a processor of its own (memory, caches, the host's
# scheduling of a virtual machine).
BUSY = 0.25
# Rounds with a run on a busy machine are set aside from a ratio, since on the recorded
# noise that gave narrower intervals and truer ratios than keeping them in the same time
# (docs/measurement.md); but not when fewer quiet rounds than this would be left, too few
# for a sign-test interval worth having, and then the warning says so.
QUIET_ROUNDS_NEEDED = 8


@dataclasses.dataclass(frozen=True)
class ProgramResult:
    name: str
    summary: stats.Summary | None  # None when no run was counted
    wall_median_s: float | None  # the whole process, launcher included
    ratio: stats.Ratio | None  # None for the reference, or without rounds in common with it
    verdict: Verdict | None  # None without a ratio
    settled: bool  # whether more rounds are no longer needed for its ratio (sampling.ratio_settled)
    warnings: tuple[str, ...]
    failures: tuple[Run, ...]
    busy_runs: int  # counted runs made while the machine was busy
    set_aside: int  # paired rounds left out of its ratio for a run on a busy machine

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
        if not any(counted.values()) and not failed:
            return None, "no run was counted yet, so no ratios are given"
        return None, "no program ran without failing, so no ratios are given"
    return min(medians, key=medians.get), None


def checked_line(runs: Sequence[Run]) -> str:
    """What the checks saw, so that a reader knows the programs worked, not only how fast."""
    if not runs:
        return "no run was made"
    good = sum(r.error is None for r in runs)
    line = f"{len(runs)} run{'s' * (len(runs) != 1)} checked: "
    what = f"printed {PASSES} iterations and {PRIME_COUNT} primes, status 0"
    if good == len(runs):
        return line + ("each " if len(runs) > 1 else "it ") + what
    return line + f"{good} {what}; {len(runs) - good} failed (listed below)"


def is_busy(run: Run) -> bool:
    return run.machine_busy is not None and run.machine_busy > BUSY


def quiet_pairs(runs: Sequence[Run], reference: dict[int, Run]) -> tuple[list[tuple[float, float]], int, int]:
    """A program's (time, reference time) pairs of the rounds in common; how many were set
    aside for a run on a busy machine in either; and how many such were kept for want of
    enough quiet ones."""
    pairs = [(r, reference[r.index]) for r in runs if r.index in reference]
    quiet = [(a, b) for a, b in pairs if not (is_busy(a) or is_busy(b))]
    kept = quiet if len(quiet) >= QUIET_ROUNDS_NEEDED else pairs
    return [(a.reported_ms, b.reported_ms) for a, b in kept], len(pairs) - len(kept), len(kept) - len(quiet)


def busy_line(runs: Sequence[Run], set_aside: bool, kept: Sequence[str]) -> str | None:
    """The warning for runs on a busy machine, saying what became of them: set aside from
    the ratios, or kept in those that had too few rounds without them."""
    counted = [r for r in runs if r.counted and r.machine_busy is not None]
    busy = [r for r in counted if is_busy(r)]
    if not busy:
        return None
    line = f"busy machine: the other processors were over {BUSY:.0%} busy during {len(busy)} of {len(counted)} counted runs"
    if kept:
        return (line + f"; kept in the ratio{'s' * (len(kept) != 1)} of {', '.join(kept)}, which would have rested "
                f"on fewer than {QUIET_ROUNDS_NEEDED} rounds without them: their times may be slow")
    if set_aside:
        return line + "; the rounds they were in are set aside from the ratios"
    return line + "; their times may be slow"


def analyze(names: Sequence[str], runs: Sequence[Run], reference: str | None, precision: float) -> Analysis:
    counted = {name: [r for r in runs if r.program == name and r.counted] for name in names}
    failed = {r.program for r in runs if r.error is not None}
    reference, problem = choose_reference(names, counted, failed, reference)
    by_round = {r.index: r for r in counted.get(reference, [])} if problem is None else {}

    results, kept = [], []
    for name in names:
        samples = [r.reported_ms for r in counted[name]]
        failures = tuple(r for r in runs if r.program == name and r.error is not None)
        if not samples:
            results.append(ProgramResult(name, None, None, None, None, False, ("no counted runs",), failures, 0, 0))
            continue
        summary = stats.summarize(samples)
        ratio, settled, set_aside = None, False, 0
        verdict = Verdict.REFERENCE if name == reference and problem is None else None
        if name != reference and by_round:
            pairs, set_aside, busy_kept = quiet_pairs(counted[name], by_round)
            if busy_kept:
                kept.append(name)
            if pairs:
                ratio = stats.paired_ratio(pairs)
                verdict = stats.verdict(ratio, precision)
                settled = sampling.ratio_settled(pairs, precision)
        results.append(ProgramResult(
            name, summary, statistics.median(r.wall_s for r in counted[name]), ratio, verdict, settled,
            tuple(stats.summary_warnings(summary)), failures, sum(map(is_busy, counted[name])), set_aside))
    results.sort(key=lambda r: (r.summary is None, r.summary.median if r.summary else 0, r.name))
    return Analysis(tuple(results), reference, problem, precision, checked_line(runs),
                    busy_line(runs, any(r.set_aside for r in results), kept))

