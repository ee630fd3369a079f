"""From raw runs to each program's figures and verdict: pure functions, no I/O.

The reference is fixed before any run: the one asked for, or the first program. Chosen
from the data (the fastest median, say), it would be the program that noise made look
fastest, and every other would look slower for it."""

import dataclasses
import statistics
from collections.abc import Sequence

from ..records.model import Run
from ..running.checks import PASSES, PRIME_COUNT, announced
from ..settings import Settings
from .pairing import BUSY, QUIET_ROUNDS_NEEDED, is_busy
from .stats import Verdict
from . import pairing, placements, sampling, stats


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
    # Over placements: the ratio over the program's placements and their spread; the verdict
    # above is then this ratio's, and `ratio` the one as delivered.
    over: placements.OverPlacements | None = None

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
    passes: tuple[int, ...] = (PASSES,)  # what the counted runs announced, each count once


def reference_of(names: Sequence[str], asked: str | None) -> str | None:
    """The reference: the one asked for, or the first program."""
    return asked if asked is not None else (names[0] if names else None)


def reference_problem(reference: str | None, names: Sequence[str], counted: dict[str, list[Run]],
                      failed: set[str]) -> str | None:
    """Why the reference cannot serve, when it cannot."""
    if reference not in names:
        return f"no program named {reference!r} to compare against"
    if reference in failed:
        return f"the reference {reference} failed a run, so no ratios are given"
    if not counted[reference]:
        return f"the reference {reference} has no counted runs yet, so no ratios are given"
    return None


def checked_line(runs: Sequence[Run]) -> str:
    """What the checks saw, so that a reader knows the programs worked, not only how fast."""
    if not runs:
        return "no run was made"
    good = sum(r.error is None for r in runs)
    line = f"{len(runs)} run{'s' * (len(runs) != 1)} checked: "
    counts = sorted({n for n in (announced(r.stdout.kept) for r in runs if r.error is None) if n}) or [PASSES]
    what = f"printed {' or '.join(map(str, counts))} iterations and {PRIME_COUNT} primes, status 0"
    if good == len(runs):
        return line + ("each " if len(runs) > 1 else "it ") + what
    return line + f"{good} {what}; {len(runs) - good} failed (listed below)"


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


def ratio_of(name: str, counted: dict[str, list[Run]], reference: str, settings: Settings,
             ratios: int) -> tuple[stats.Ratio | None, int, int]:
    """A program's ratio to the reference, from the runs up to its last one: a program that
    stopped being run keeps the ratio it had then. With it, the rounds set aside for a
    busy machine and those kept for want of quiet ones."""
    own = counted[name]
    last = max(r.index for r in own)
    upto = [r for runs in counted.values() for r in runs if r.index <= last]
    levels = pairing.Levels(upto) if settings.drift else None
    logs, set_aside, busy_kept = pairing.log_ratios(own, [r for r in counted[reference] if r.index <= last], levels)
    if not logs:
        return None, set_aside, busy_kept
    confidence = sampling.confidence_at(len(own), settings, ratios)
    return stats.log_ratio(logs, confidence, settings.interval), set_aside, busy_kept


def analyze(names: Sequence[str], runs: Sequence[Run], settings: Settings) -> Analysis:
    counted = {name: [r for r in runs if r.program == name and r.counted] for name in names}
    failed = {r.program for r in runs if r.error is not None}
    # Over placements, the variants are the programs' own: each program fails with any of them.
    shown = placements.base_names(names) if settings.placements else list(names)
    for name in names:
        base = placements.VARIANT.match(name)
        if settings.placements and base and name in failed:
            failed.add(base[1])
    reference = reference_of(shown, settings.reference)
    problem = reference_problem(reference, shown, counted, failed)

    results, kept = [], []
    for name in shown:
        samples = [r.reported_ms for r in counted[name]]
        failures = tuple(r for r in runs if r.program == name and r.error is not None)
        if not samples:
            results.append(ProgramResult(name, None, None, None, None, False, ("no counted runs",), failures, 0, 0))
            continue
        summary = stats.summarize(samples)
        ratio, settled, set_aside = None, False, 0
        verdict = Verdict.REFERENCE if name == reference and problem is None else None
        over = None
        if name != reference and problem is None:
            ratio, set_aside, busy_kept = ratio_of(name, counted, reference, settings, len(shown) - 1)
            if busy_kept:
                kept.append(name)
            if ratio is not None:
                verdict = stats.verdict(ratio, settings.precision)
                settled = sampling.ratio_settled(ratio, settings.precision)
            if settings.placements:
                over = placements.over_placements(name, counted, reference, settings,
                                                  sampling.confidence_at(0, settings, len(shown) - 1))
                verdict = None if over is None else stats.verdict(over.ratio, settings.precision)
        if settings.placements:
            failures += tuple(r for r in runs if r.error is not None and r.program.startswith(f"{name}@"))
        results.append(ProgramResult(
            name, summary, statistics.median(r.wall_s for r in counted[name]), ratio, verdict, settled,
            tuple(stats.summary_warnings(summary, is_busy(counted[name][0]))), failures,
            sum(map(is_busy, counted[name])), set_aside, over))
    results.sort(key=lambda r: (r.summary is None, r.summary.median if r.summary else 0, r.name))
    passes = tuple(sorted({n for n in (announced(r.stdout.kept) for r in runs if r.counted) if n})) or (PASSES,)
    return Analysis(tuple(results), reference, problem, settings.precision, checked_line(runs),
                    busy_line(runs, any(r.set_aside for r in results), kept), passes)
