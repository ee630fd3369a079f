"""What the history says: each program's ratios over time against one reference on one
machine kind, and where it stepped. Pure: no I/O, no words.

A step is only ever said from a ratio paired in one comparison: the build against the one
before it (--against-last), round by round, with its interval. Two sessions' ratios against
the reference are two samples of two sessions' noise; where they moved apart without a
paired step to show it, the series moved unpaired, which is said and never counted as a
step. Pairs of one build (the same checksum) in two sessions are the machine's own record
of false alarms: how often the unpaired view would have called a build that did not change
different."""

import dataclasses
from collections.abc import Sequence

from ..base.kept import KeptComparison, KeptRatio
from .stats import Verdict


def step_of(ratio: KeptRatio, precision: float) -> Verdict | None:
    """SLOWER or FASTER where the paired ratio's whole interval lies past ±precision, the
    same where its verdict was the same; None where it says neither (undecided, no
    interval)."""
    if not ratio.bounded:
        return None
    if ratio.low > 1 + precision:
        return Verdict.SLOWER
    if ratio.high < 1 - precision:
        return Verdict.FASTER
    return Verdict.SAME if ratio.verdict == str(Verdict.SAME) else None


def moved_unpaired(before: KeptRatio, after: KeptRatio) -> bool:
    """Whether two sessions' ratios against the reference lie apart: their intervals do not
    meet."""
    return before.bounded and after.bounded and (after.low > before.high or after.high < before.low)


@dataclasses.dataclass(frozen=True)
class Point:
    comparison: KeptComparison
    ratio: KeptRatio  # against the reference
    step: KeptRatio | None = None  # against the build before it, where one was run beside it
    step_from: KeptComparison | None = None  # the comparison that build was last run in, where it is kept
    moved: bool = False  # apart from the point before it, unpaired
    unchanged: bool = False  # the build is the one of the point before it


@dataclasses.dataclass(frozen=True)
class Series:
    program: str
    reference: str
    machine_kind: str
    points: tuple[Point, ...]

    @property
    def same_build_pairs(self) -> tuple[int, int]:
        """Of consecutive points of one build (one checksum, and the reference's too), how
        many there are and how many of them moved apart unpaired."""
        pairs = [p for p in self.points if p.unchanged]
        return len(pairs), sum(p.moved for p in pairs)


def series(kept: Sequence[KeptComparison]) -> list[Series]:
    """Every program's series, in the order the comparisons ended: a program against a
    reference on a machine kind, its steps joined to the comparison whose build each was
    taken against."""
    found: dict[tuple[str, str, str], list[Point]] = {}
    last_run: dict[str, KeptComparison] = {}  # each build's checksum: the latest comparison it ran in
    for comparison in kept:
        steps = {r.program: r for r in comparison.ratios if r.step}
        for ratio in comparison.ratios:
            if ratio.step:
                continue
            key = (ratio.program, ratio.against, comparison.machine_kind)
            points = found.setdefault(key, [])
            step = steps.get(ratio.program)
            before = points[-1] if points else None
            unchanged = (before is not None and before.ratio.sha256 == ratio.sha256 is not None
                         and before.ratio.against_sha256 == ratio.against_sha256)
            points.append(Point(comparison, ratio, step, step and last_run.get(step.against_sha256),
                                before is not None and moved_unpaired(before.ratio, ratio), unchanged))
        for _, sha, _ in comparison.builds:
            if sha is not None:
                last_run[sha] = comparison
    return [Series(program, reference, kind, tuple(points)) for (program, reference, kind), points in found.items()]


def paired_same_builds(kept: Sequence[KeptComparison]) -> tuple[int, int]:
    """Steps paired against a build of the same checksum (a build that did not change, run
    twice), and how many of them were called different."""
    same = [(r, c.precision) for c in kept for r in c.ratios
            if r.step and r.sha256 is not None and r.sha256 == r.against_sha256]
    return len(same), sum(step_of(r, precision) in (Verdict.SLOWER, Verdict.FASTER) for r, precision in same)
