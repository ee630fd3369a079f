"""The comparison's loop: round after round in the plan's order until its design says
enough. It makes no run itself: the runner gives it real processes to run, the
calibration simulated ones, so that the loop the calibration checks is the one that ships."""

from collections.abc import Callable, Iterable, Sequence

from . import plan, sampling
from .sampling import Decision
from ..records.model import Run
from ..running.signals import check_stop, deferred


def measure(design, run: Callable[[str, int, int, int], Run], analyze: Callable[[Sequence[Run]], object],
            done: Iterable[Run] = (), keep: Callable[[Run], None] = lambda run: None,
            on_run: Callable[[str, int, Run | None], None] = lambda name, round_number, run: None,
            on_decided: Callable[[int, Decision], None] = lambda round_number, decision: None) -> list[Run]:
    """Runs the plan; returns every run, those in `done` (from a journal) first, which are
    not made again. run(name, index, round, position) makes one run. keep(run) is called as
    each run ends, before anything else sees it. on_run(name, round, None) is called as a
    run starts and on_run(name, round, run) when it has ended. A program that fails once is
    not run again, so a hang or a crash costs one timeout, and the others go on. After each
    counted round, design.decide(runs, analyze) says whether to stop and which programs
    need no more runs, and on_decided(round, decision) is told."""
    settings = design.settings
    runs = list(done)
    made = {(r.index, r.program) for r in runs}
    failed = {r.program for r in runs if r.error is not None}
    settled: set[str] = set()
    round_number = 0
    for index in range(settings.warmup + settings.last_round):
        round_number = plan.round_number(settings, index)
        for position, name in enumerate(plan.order_of(settings, design.members(index), index), start=1):
            if nothing_left(design, failed):
                on_decided(round_number, Decision(True, why=sampling.NOTHING_LEFT))
                return runs
            if name in failed or name in settled or (index, name) in made:
                continue
            check_stop()
            on_run(name, round_number, None)
            made_run = run(name, index, round_number, position)
            # Kept whole or not at all: a run in the journal is in every export too.
            with deferred():
                keep(made_run)
                runs.append(made_run)
            if made_run.error is not None:
                failed.add(name)
            on_run(name, round_number, made_run)
        if round_number > 0:
            # What an uninterrupted comparison had seen here: a resumed one has later runs too.
            decision = design.decide([r for r in runs if r.index <= index], analyze)
            settled |= decision.settled
            on_decided(round_number, decision)
            if decision.stop:
                return runs
    on_decided(round_number, Decision(True, why=sampling.LAST_ROUND))
    return runs


def nothing_left(design, failed: set[str]) -> bool:
    """Whether no ratio can come of more runs: the reference failed, or every program but
    it (for a comparison of more than one); a program timed alone runs its rounds."""
    owners = {design.owner(name) for name in failed}
    reference = design.reference({})
    others = [name for name in design.shown if name != reference]
    return bool(others) and (reference in owners or all(name in owners for name in others))


class _Another(Exception):
    """The loop asked for another run."""


def ending(design, analyze: Callable, done: Iterable[Run]) -> Decision | None:
    """How the loop ended on the runs done, replayed: None where it would make another run,
    for a comparison not finished, whatever its last export says."""
    decisions = []

    def another(*_):
        raise _Another
    try:
        measure(design, another, analyze, done, on_decided=lambda number, decision: decisions.append(decision))
    except _Another:
        return None
    return decisions[-1]


def remaining(design, analyze: Callable, done: Iterable[Run]) -> bool:
    """Whether the loop would make another run after those done."""
    return ending(design, analyze, done) is None
