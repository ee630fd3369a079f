"""How far what runs carry to the next ones moves each ratio over the rounds it rests on:
the carries no order cancels (one that falls on some programs more than on others, one
that lasts two runs), estimated from a comparison's own runs, so that a verdict they move
says so (docs/measurement.md)."""

import dataclasses
from collections.abc import Sequence

import numpy
from scipy import stats as scipy_stats

from . import carry, stats

@dataclasses.dataclass(frozen=True)
class Moved(carry.Shown):
    """How far the carries the runs show move one program's ratio over the rounds it rests
    on, as a factor on it, with its interval: what no order cancels (a carry that falls on
    one program and not the others, or lasts two runs) and what this order leaves."""
    ratio: float
    low: float
    high: float

    def to_record(self) -> dict:
        """As results.json gives it: the factor, its interval and whether it shows."""
        return {**dataclasses.asdict(self), "shows": self.shows}


# A run as the carry's model sees it: its program, the program one run before it and two
# runs before it on its processor (None: it follows none).
Seen = tuple[str, str | None, str | None]
# Programs past this many, and the carry onto each is not estimated: the model's columns
# grow as the square of the programs.
EACH_ONTO_MOST = 8


# The chance allowed that a move is said of ratios no carry moves, shared among them and
# between the two models, most of it to the one that can tell a move this small: a move
# is said only on a verdict it changes, beside the verdict's own error, not instead of it.
MOVES_ERROR = 0.05
LASTING_SHARE = 0.8


def moved(rows: Sequence[tuple[object, Seen, float]], rounds: dict[str, Sequence[tuple[Seen, Seen]]],
          error: float = MOVES_ERROR) -> dict[str, Moved]:
    """Rows of (the round on its lane, the run as seen, its log time), of runs that follow
    one; for each program's ratio, its rounds as (its run, the reference's): how far the
    carries move each ratio, by two models of them. A carry the same onto every program,
    from the run before and the run two before: few effects, so a small move is told,
    and what the chained order leaves of one that lasts two runs shows. And onto each program a carry of its own from the run before (with the common
    one from two before), which no order cancels: many effects, so that only a larger
    move is told. Each ratio gets the first that shows, or the first told. The error is
    shared LASTING_SHARE to the first, the rest to the second."""
    names = {seen[0] for _, seen, _ in rows}
    lasting = moves(rows, rounds, error * LASTING_SHARE, each_onto=False)
    onto = moves(rows, rounds, error * (1 - LASTING_SHARE), each_onto=True) if len(names) <= EACH_ONTO_MOST else {}
    found = {}
    for name in rounds:
        told_of = [m for m in (lasting.get(name), onto.get(name)) if m is not None]
        shown = [m for m in told_of if m.shows]
        if told_of:
            found[name] = (shown or told_of)[0]
    return found


def moves(rows: Sequence[tuple[object, Seen, float]], rounds: dict[str, Sequence[tuple[Seen, Seen]]],
          error: float, each_onto: bool) -> dict[str, Moved]:
    """Each log time taken as its round's and its program's effects, the effect of the run
    before it (onto its own program, where `each_onto`), the effect of the run two before,
    and noise (least squares within each round, as carry.estimate()); each effect against
    the typical one. A ratio is moved by the mean, over its rounds, of its run's effects
    less the reference's, with a normal interval at `error` shared among the ratios. Empty
    where the runs cannot tell."""
    names = sorted({seen[0] for _, seen, _ in rows})
    after = sorted({seen[1] for _, seen, _ in rows})
    two = sorted({seen[2] for _, seen, _ in rows if seen[2] is not None})
    if len(after) < 2 or not rounds:
        return {}
    onto = names if each_onto else [None]
    # Columns: each program's speed but the first's, the run before onto each program (the
    # first predecessor its base), the run two before (the first its base).
    column: dict[tuple, int] = {}
    for name in names[1:]:
        column[("own", name)] = len(column)
    for target in onto:
        for before in after[1:]:
            column[("one", before, target)] = len(column)
    for before in two[1:]:
        column[("two", before)] = len(column)

    def one(seen: Seen) -> numpy.ndarray:
        x = numpy.zeros(len(column))
        if ("own", seen[0]) in column:
            x[column[("own", seen[0])]] = 1.0
        target = seen[0] if each_onto else None
        if ("one", seen[1], target) in column:
            x[column[("one", seen[1], target)]] = 1.0
        if ("two", seen[2]) in column:
            x[column[("two", seen[2])]] = 1.0
        return x

    fit = carry.within_rounds([block for block, _, _ in rows], numpy.array([one(seen) for _, seen, _ in rows]),
                              numpy.array([value for *_, value in rows]))
    if fit is None:
        return {}

    def effect(key) -> numpy.ndarray:
        e = numpy.zeros(len(column))
        if key in column:
            e[column[key]] = 1.0
        return e

    def typical(keys) -> numpy.ndarray:
        """The typical effect among these: their mean less the highest and the lowest (of
        four or more), so that one program that carries stands out from the rest; of
        fewer, the lower median."""
        ranked = [keys[n] for _, n in sorted((float(effect(k) @ fit.beta), n) for n, k in enumerate(keys))]
        middle = ranked[1:-1] if len(ranked) >= 4 else [ranked[(len(ranked) - 1) // 2]]
        return numpy.mean([effect(k) for k in middle], axis=0)

    base_one = {target: typical([("one", before, target) for before in after]) for target in onto}
    base_two = typical([("two", before) for before in two]) if two else numpy.zeros(len(column))

    def carried(seen: Seen) -> numpy.ndarray:
        """The carry onto a run, as a contrast on the effects: none where it follows none."""
        c = numpy.zeros(len(column))
        target = seen[0] if each_onto else None
        if seen[1] is not None and target in base_one:
            c += effect(("one", seen[1], target)) - base_one[target]
        if seen[2] is not None and two:
            c += effect(("two", seen[2])) - base_two
        return c

    z = float(scipy_stats.norm.ppf(1 - error / (2 * len(rounds))))
    found = {}
    for name, pairs in rounds.items():
        if not pairs:
            continue
        contrast = numpy.mean([carried(a) - carried(b) for a, b in pairs], axis=0)
        if fit.told(contrast[numpy.newaxis]):
            found[name] = Moved(*fit.factor(contrast, z))
    return found


def moves_verdict(moved: Moved | None, judged: stats.Ratio | None, precision: float) -> bool:
    """Whether a move that shows changes the verdict: the ratio taken back by it, its
    interval with it, would be judged otherwise. A move too small for that is the ratio's
    own, and is left to results.json."""
    if moved is None or not moved.shows or judged is None:
        return False
    back = stats.Ratio(judged.value / moved.ratio, judged.low / moved.ratio, judged.high / moved.ratio, judged.rounds)
    return stats.verdict(back, precision) != stats.verdict(judged, precision)
