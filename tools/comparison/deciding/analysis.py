"""From raw runs to each program's figures and verdict: pure functions, no I/O, and no
words: the presenting layer says what the figures mean.

The design of the comparison (designs/) says which programs are compared, against which
reference, and at what confidence each ratio is judged; the reference is fixed before any
run: the one asked for, or the first program. Chosen from the data (the fastest median,
say), it would be the program that noise made look fastest, and every other would look
slower for it."""

import dataclasses
import math
import statistics
from collections.abc import Sequence

from . import carry, pairing, stats
from . import moves as moves_module
from ..base.model import Run, Stopped
from ..base.program_output import PASSES, announced
from ..base.timing import Timing
from .pairing import is_busy
from .stats import Verdict


@dataclasses.dataclass(frozen=True)
class ProgramResult:
    name: str
    summary: stats.Summary | None  # None when no run was counted
    wall_median_s: float | None  # the whole process, launcher included
    ratio: stats.Ratio | None  # paired in rounds; None for the reference, or without rounds in common with it
    verdict: Verdict | None  # None without a ratio
    settled: bool  # whether more rounds are no longer needed for its ratio (the design's rule)
    cautions: tuple[stats.Caution, ...]
    failures: tuple[Run, ...]
    busy_runs: int  # counted runs made while the machine was busy
    set_aside: int  # paired rounds left out of its ratio for a run on a busy machine
    # The ratio the verdict rests on: `ratio`, or one of the design's own (over placements,
    # the ratio over them), with the design's other figures beside it.
    judged: stats.Ratio | None = None
    extra: object | None = None
    # Its median over the reference's: what a reader who divides the medians gets, which
    # the ratio need not be (it pairs each round's runs, and a drift between rounds cancels).
    medians_ratio: float | None = None
    # The most memory its counted runs held, in KiB: least, median and most; None where
    # none was measured.
    peak_kib: tuple[int, float, int] | None = None
    # Its rounds by processor, where the final analysis found them apart: the verdict is
    # then BY_PROCESSOR where they lie on both sides of 1 or of the band around it, and the
    # spread a note beside the verdict where they lie on one.
    apart: stats.Apart | None = None
    # How far what runs carried to the next ones moves its ratio over the rounds it rests
    # on, estimated in the final analysis (None at the looks, or where the runs cannot
    # tell): a verdict it moves says so.
    moved: moves_module.Moved | None = None
    moves_verdict: bool = False  # whether the move changes the verdict: then its words say so

    @property
    def launch_overhead_ms(self) -> float | None:
        """How much longer the whole process took than the time it reported."""
        if self.summary is None:
            return None
        return self.wall_median_s * 1000 - self.summary.median


@dataclasses.dataclass(frozen=True)
class Checked:
    """What the checks of the runs found, so that a reader knows the programs worked."""
    runs: int  # every run made, counted or not: each one is checked
    good: int
    passes: tuple[int, ...]  # what the good runs announced, each count once
    uncounted: int = 0  # of them, runs the figures leave out: made past the rounds they end at


@dataclasses.dataclass(frozen=True)
class Busy:
    """Counted runs made while the machine was busy, and what became of them."""
    runs: int
    counted: int  # counted runs whose busy share was read
    set_aside: bool  # the rounds they were in were set aside from some ratio
    kept: tuple[str, ...]  # programs whose ratio kept them, for want of quiet rounds
    pinned: bool = False  # whether it was read on the runs' own processors (pinned), not the others


@dataclasses.dataclass(frozen=True)
class Cost:
    """Where the lanes' time went: the lanes by the wall time from the first run's start to
    the last one's end (for each stretch of runs in one number of lanes, where a resume went
    on in others), and of it the runs the figures count, the warm-up, the runs made past the
    end (kept, and counted nowhere), the failed ones and those stopped before they ended;
    the rest was between runs (the runner's own work, a lane waiting for a decision)."""
    spans: tuple[tuple[int, float], ...]  # (lanes, seconds), in the order they ran
    counted_s: float
    warmup_s: float
    past_s: float
    failed_s: float
    stopped_s: float = 0.0

    @property
    def total_s(self) -> float:
        return sum(lanes * seconds for lanes, seconds in self.spans)

    @property
    def between_s(self) -> float:
        return max(self.total_s - self.counted_s - self.warmup_s - self.past_s - self.failed_s - self.stopped_s, 0.0)


def cost(made: Sequence[Run], counted: Sequence[Run], lanes: int, stopped: Sequence[Stopped] = ()) -> Cost | None:
    """Where the time of the runs `made` and `stopped` went, those the figures count being
    `counted`; None where a run has no start on record (an older journal's)."""
    if not made or any(r.started is None for r in made):
        return None
    # Stretches of runs in one number of lanes, in the order they began: a stopped run is
    # of the stretch it was stopped in.
    stretches: list[tuple[int, list]] = []
    for each in sorted([*made, *stopped], key=lambda r: r.started):
        if isinstance(each, Run):
            count = max(each.lanes or lanes, 1)
        else:
            count = stretches[-1][0] if stretches else max(lanes, 1)
        if not stretches or stretches[-1][0] != count:
            stretches.append((count, []))
        stretches[-1][1].append(each)
    spans = tuple((count, max(r.started + r.wall_s for r in runs) - min(r.started for r in runs))
                  for count, runs in stretches)
    kept = {(r.index, r.program) for r in counted if r.error is None and r.counted}
    parts = {"counted": 0.0, "warmup": 0.0, "past": 0.0, "failed": 0.0}
    for run in made:
        part = ("failed" if run.error is not None else "warmup" if run.round == 0 else
                "counted" if (run.index, run.program) in kept else "past")
        parts[part] += run.wall_s
    return Cost(spans, parts["counted"], parts["warmup"], parts["past"], parts["failed"],
                sum(s.wall_s for s in stopped))


# Why the reference cannot serve.
NOT_COMPARED, FAILED, NO_RUNS = "not compared", "failed", "no runs"


@dataclasses.dataclass(frozen=True)
class ReferenceProblem:
    kind: str  # NOT_COMPARED, FAILED or NO_RUNS
    name: str | None


@dataclasses.dataclass(frozen=True)
class Analysis:
    results: tuple[ProgramResult, ...]  # fastest median first, failed ones last
    reference: str | None
    reference_problem: ReferenceProblem | None  # None when the reference can serve
    precision: float
    checked: Checked
    busy: Busy | None  # None when no counted run was made on a busy machine
    passes: tuple[int, ...] = (PASSES,)  # what the counted runs announced, each count once
    peak_measured: bool = False  # whether any counted run's peak memory was measured
    peak_differs: bool = False  # whether two programs' peaks differ by more than their noise
    lanes: int = 1  # the lanes the rounds were made in
    cost: "Cost | None" = None  # where the lanes' time went, where every run made is known
    # What a run carried to the next on its processor, estimated in the final analysis;
    # None at the looks, or where the runs cannot tell.
    carry_over: carry.Carry | None = None
    judged_alike: bool = False  # whether the ratios rest on the rounds that followed alike only
    chained: bool = False  # whether each lane's round began with the program it ran last
    timing: Timing = Timing()  # how the runs were timed and checked


def reference_problem(reference: str | None, names: Sequence[str], counted: dict[str, list[Run]],
                      failed: set[str]) -> ReferenceProblem | None:
    """Why the reference cannot serve, when it cannot."""
    if reference not in names:
        return ReferenceProblem(NOT_COMPARED, reference)
    if reference in failed:
        return ReferenceProblem(FAILED, reference)
    if not counted[reference]:
        return ReferenceProblem(NO_RUNS, reference)
    return None


def checked(runs: Sequence[Run], counted: int | None = None) -> Checked:
    counts = sorted({n for n in (announced(r.stdout.kept) for r in runs if r.error is None) if n}) or [PASSES]
    return Checked(len(runs), sum(r.error is None for r in runs), tuple(counts),
                   0 if counted is None else len(runs) - counted)


# Peaks whose ranges do not overlap, and whose medians are at least this far apart: a
# program's peak barely moves from run to run, so disjoint ranges alone can be a few KiB.
PEAK_APART = 0.05


def peak_of(runs: Sequence[Run]) -> tuple[int, float, int] | None:
    peaks = [r.peak_kib for r in runs if r.peak_kib is not None]
    return (min(peaks), statistics.median(peaks), max(peaks)) if peaks else None


def peaks_differ(peaks: Sequence[tuple[int, float, int]]) -> bool:
    """Whether any two programs' peak memory differ by more than their runs vary."""
    return any(p[2] < q[0] and q[1] > p[1] * (1 + PEAK_APART) for p in peaks for q in peaks)


def busy(runs: Sequence[Run], set_aside: bool, kept: Sequence[str]) -> Busy | None:
    counted = [r for r in runs if r.counted and r.machine_busy is not None]
    found = sum(map(is_busy, counted))
    pinned = all(r.cpu is not None for r in counted)
    return Busy(found, len(counted), set_aside, tuple(kept), pinned) if found else None


def ratio_of(design, name: str, counted: dict[str, list[Run]], reference: str, ratios: int,
             final_at: int | None, before: carry.Followed | None) -> tuple[stats.Ratio | None, list, list, int, int]:
    """A program's ratio to the reference, from the runs up to its last one: a program that
    stopped being run keeps the ratio it had then; with the rounds it rests on (its run and
    the reference's) and their log ratios, the rounds set aside for a busy machine, and those kept for want of
    quiet ones. A ratio whose rounds are where the comparison ended (final_at) other than by
    a look is judged at the final share; rounds set aside never leave it too few for an
    interval at its own. Given what each run followed (`before`), only its rounds whose two
    runs followed alike."""
    own = counted[name]
    last = max(r.index for r in own)
    final = len(own) == final_at
    upto = [r for runs in counted.values() for r in runs if r.index <= last]
    levels = pairing.Levels(upto) if design.settings.drift else None
    needed = max(pairing.QUIET_ROUNDS_NEEDED,
                 stats.least_rounds(design.confidence(len(own), ratios, final), design.settings.interval))
    kept, set_aside, busy_kept = pairing.judged(own, [r for r in counted[reference] if r.index <= last], needed,
                                                before)
    if not kept:
        return None, kept, [], set_aside, busy_kept
    logs = pairing.log_ratios(kept, levels)
    return design.ratio(logs, len(own), ratios, final), kept, logs, set_aside, busy_kept


def processors_apart(design, name: str, counted: dict[str, list[Run]], reference: str,
                     ratios: int) -> stats.Apart | None:
    """Whether a ratio differs between the processors its rounds ran on: tested once, on the
    comparison's final runs, at the error allowed shared by the ratios, so that identical
    programs are flagged in at most that share of comparisons. Every quiet round is tested,
    not only those the ratio rests on: those leave too few a processor to tell, and a
    carry-over, which the order spreads over the lanes alike, was measured not to make the
    test flag (docs/measurement.md)."""
    found = stats.apart(pairing.by_processor(counted[name], counted[reference]))
    if found is None or found.p >= design.settings.error / max(ratios, 1):
        return None
    return found


def carried(runs: Sequence[Run], before: carry.Followed) -> carry.Carry | None:
    """What each program carried to the run after it, from the quiet counted runs that
    followed one, each round on its lane a block of its own."""
    rows = [((r.lane, r.index), r.program, before[(r.index, r.program)], math.log(r.reported_ms))
            for r in runs if r.counted and not is_busy(r) and before.get((r.index, r.program)) is not None]
    return carry.estimate(rows)


def carry_moves(runs: Sequence[Run], made: Sequence[Run], before: carry.Followed,
                rounds: dict[str, list[tuple[Run, Run]]]) -> dict[str, moves_module.Moved]:
    """How far what runs carried to the next ones moves each ratio over the rounds it rests
    on, from the quiet counted runs that followed one, as carried() takes them."""
    two = carry.followed(made, back=2)

    def seen(run: Run) -> moves_module.Seen:
        return run.program, before.get((run.index, run.program)), two.get((run.index, run.program))

    rows = [((r.lane, r.index), seen(r), math.log(r.reported_ms))
            for r in runs if r.counted and not is_busy(r) and before.get((r.index, r.program)) is not None]
    return moves_module.moved(rows, {name: [(seen(a), seen(b)) for a, b in pairs] for name, pairs in rounds.items()})


def first_apart(runs: Sequence[Run], reference: Sequence[Run]) -> bool:
    """Whether a program's ratio in each lane's first counted rounds stood apart from the
    rounds after it there beyond the noise; a round on a busy processor says nothing of
    warm-up, and is left out."""
    lanes: dict[int, list[float]] = {}
    for a, b in pairing.paired(runs, reference):
        if not (is_busy(a) or is_busy(b)):
            lanes.setdefault(a.lane, []).append(math.log(a.reported_ms / b.reported_ms))
    return stats.first_rounds_apart(list(lanes.values()))


def analyze(design, runs: Sequence[Run], final_at: int | None = None, made: Sequence[Run] | None = None,
            final: bool = False, stopped: Sequence[Stopped] = ()) -> Analysis:
    """Each compared program's figures and verdict, as its design judges them; final_at, the
    counted rounds the comparison ended at other than by a look's decision, if it did;
    made, every run made where `runs` are only those the figures count, so that what was
    checked is every run, as the journal holds them. `final`, the comparison's own last
    analysis, where each ratio is also tested for a difference between processors (at the
    looks it would be tested again and again, and the loop's rule is the ratios'). `stopped`,
    the runs stopped before they ended, for where the lanes' time went."""
    settings = design.settings
    counted = {name: [r for r in runs if r.program == name and r.counted] for name in design.names}
    failed = {design.owner(r.program) for r in runs if r.error is not None}
    compared = design.compared
    reference = design.reference(counted)
    problem = reference_problem(reference, compared, counted, failed)
    ratios = len(compared) - 1
    # What each run followed: for the rounds a ratio rests on, and, once, for the carry the
    # final analysis says (at the looks nobody reads it, and the loop asks for one a look).
    alike = settings.alike
    before = carry.followed(made if made is not None else runs) if alike or final else {}
    carry_over = carried(runs, before) if final else None

    results, kept, rounds = [], [], {}
    for name in compared:
        failures = tuple(r for r in runs if r.error is not None and design.owner(r.program) == name)
        if not counted[name]:
            results.append(ProgramResult(name, None, None, None, None, False, (stats.Caution(stats.NO_RUNS),),
                                         failures, 0, 0))
            continue
        summary = stats.summarize([r.reported_ms for r in counted[name]])
        ratio, judged, extra, settled, set_aside = None, None, None, False, 0
        verdict = Verdict.REFERENCE if name == reference and problem is None else None
        if name != reference and problem is None:
            ratio, rests_on, logs, set_aside, busy_kept = ratio_of(design, name, counted, reference, ratios,
                                                                   final_at, before if alike else None)
            rounds[name] = rests_on
            if busy_kept:
                kept.append(name)
            if ratio is not None:
                settled = design.settled(ratio, logs)
            judged, extra = design.figures(name, counted, reference, ratios, ratio)
            verdict = None if judged is None else stats.verdict(judged, settings.precision)
            found_apart = processors_apart(design, name, counted, reference, ratios) if final and judged else None
            if found_apart is not None and stats.straddles(found_apart, settings.precision):
                verdict = Verdict.BY_PROCESSOR
        else:
            found_apart = None
        results.append(ProgramResult(
            name, summary, statistics.median(r.wall_s for r in counted[name]), ratio, verdict, settled,
            stats.cautions(summary, name != reference and problem is None and
                           first_apart(counted[name], counted[reference])), failures,
            sum(map(is_busy, counted[name])), set_aside, judged, extra, peak_kib=peak_of(counted[name]),
            apart=found_apart))
    if final and problem is None:
        moves = carry_moves(runs, made if made is not None else runs, before, rounds)
        results = [dataclasses.replace(r, moved=moves.get(r.name), moves_verdict=moves_module.moves_verdict(
            moves.get(r.name), r.judged, settings.precision)) for r in results]
    if problem is None:
        medians = {r.name: r.summary.median for r in results if r.summary is not None}
        results = [dataclasses.replace(r, medians_ratio=medians[r.name] / medians[reference])
                   if r.name in medians and r.name != reference else r for r in results]
    results.sort(key=lambda r: (r.summary is None, r.summary.median if r.summary else 0, r.name))
    passes = tuple(sorted({n for n in (announced(r.stdout.kept) for r in runs if r.counted) if n})) or (PASSES,)
    every = checked(runs) if made is None else checked(made, len(runs))
    peaks = [r.peak_kib for r in results if r.peak_kib is not None]
    return Analysis(tuple(results), reference, problem, settings.precision, every,
                    busy(runs, any(r.set_aside for r in results), kept), passes, bool(peaks), peaks_differ(peaks),
                    settings.lanes, cost(made, runs, settings.lanes, stopped) if made is not None else None,
                    carry_over, alike, settings.order == "chained", settings.timing)
