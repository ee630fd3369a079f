"""What a run carries to the next on its processor (a cache left warm or cold, a clock
the last program set), from a comparison's own runs: which program each run followed in
its lane, whether a round's two runs followed alike, the carry from each program, and
how far the carries the runs show move each ratio, each estimated with its interval.

The chained order (plan.py) puts every program after each as often, itself too, so that
a carry from one program onto the next, whatever that is, moves no ratio, and every round
is judged. The balanced order puts every program after every other but never after
itself, so that the program a carry comes from looks faster by it, and a carry from the
reference moves every ratio; there a ratio is judged on the rounds whose two runs
followed alike, the same program or neither of the two, which are carried the same on
average. Neither order cancels a carry that falls on one program more than on others,
or that lasts two runs: moves.py estimates what such carries do to each ratio over the
rounds it rests on, and a verdict it moves says so. What each costs and holds is
measured in docs/measurement.md."""

import dataclasses
from collections.abc import Sequence

import numpy
from scipy import stats as scipy_stats

from ..base.model import Run

# (round index, program) -> the program its run followed in its lane; None for a lane's first.
Followed = dict[tuple[int, str], str | None]


# A run follows the one before it on its processor only where it began within this long of
# that one's end: after longer (a resume, a lane kept waiting, a --prepare that takes its
# time) what the processor carries is no longer that run's, and the run follows none.
FOLLOW_GAP_S = 5.0


def followed(made: Sequence[Run], back: int = 1) -> Followed:
    """The program each run followed on its lane's processor, among every run made there
    (failed and uncounted ones too, since they ran), in the order they began (for runs that
    do not say when, a journal's oldest, the order of the index and the places): none for
    a lane's first, for its first on another processor (the lane moved, or a resume gave it
    another), and for one begun long after the last ended. With `back` 2, the program of
    the run before that one, where the run follows both."""
    before: Followed = {}
    stretch: dict[int, list[Run]] = {}  # each lane's last runs, each following the one before
    for run in sorted(made, key=lambda r: (r.lane, r.started or 0.0, r.index, r.position)):
        runs = stretch.get(run.lane, [])
        previous = runs[-1] if runs else None
        follows = previous is not None and (previous.cpu, previous.host) == (run.cpu, run.host) and \
            (run.started is None or previous.started is None or
             run.started - (previous.started + previous.wall_s) <= FOLLOW_GAP_S)
        runs = runs if follows else []
        before[(run.index, run.program)] = runs[-back].program if len(runs) >= back else None
        stretch[run.lane] = [*runs, run][-back:]
    return before


def alike(a: Run, b: Run, before: Followed) -> bool:
    """Whether two runs of one round followed alike: the same program, or neither of the two
    (a lane's first run follows none, which is neither)."""
    after_a, after_b = before.get((a.index, a.program)), before.get((b.index, b.program))
    return after_a == after_b or not ({after_a, after_b} & {a.program, b.program})


class Shown:
    """A factor on a time with its interval (ratio, low, high): it shows where the interval
    leaves out 1."""

    @property
    def shows(self) -> bool:
        return self.low > 1 or self.high < 1


@dataclasses.dataclass(frozen=True)
class Carried(Shown):
    """The runs after one program against the runs after the typical other, the programs'
    own speeds and each round's processor held: their time ratio and its interval."""
    after: str
    against: str  # the typical program it is set against: the lower median of their effects
    ratio: float
    low: float
    high: float


@dataclasses.dataclass(frozen=True)
class Carry:
    """The carry from each program that ran before another but the typical one, at the error
    allowed shared among them, and how many runs it was estimated from."""
    carried: tuple[Carried, ...]
    runs: int

    @property
    def shown(self) -> tuple[Carried, ...]:
        return tuple(c for c in self.carried if c.shows)

    def to_record(self) -> dict:
        """As results.json gives it, each program's ratio with its interval and whether it shows."""
        return {"runs": self.runs, "after": [{**dataclasses.asdict(c), "shows": c.shows} for c in self.carried]}

    @property
    def widest(self) -> float:
        """The farthest from 1 any interval reaches, as a share: a carry within it is all
        the comparison could have missed."""
        return max(max(c.high - 1, 1 - c.low) for c in self.carried)


# The chance allowed that a comparison of programs that carry nothing says one does: the
# line is a finding of its own, beside verdicts that a carry does not move.
CARRY_ERROR = 0.01
# Fewer runs after a program than this, or fewer runs to spare once every effect is fitted,
# and no carry is estimated.
CARRY_RUNS = 8


def estimate(rows: Sequence[tuple[object, str, str, float]], error: float = CARRY_ERROR) -> Carry | None:
    """Rows of (the round on its lane, the program, the program it followed, its log time):
    each log time taken as its round's, its program's and its predecessor's effects and noise
    (least squares, within each round, so that a processor's speed and the moment's drop
    out); the effect of following each program against the typical program's, with a normal
    interval at `error` shared among them. None where the runs cannot tell."""
    names = sorted({r[1] for r in rows} | {r[2] for r in rows})
    after = sorted({r[2] for r in rows})
    if len(after) < 2 or any(sum(r[2] == name for r in rows) < CARRY_RUNS for name in after):
        return None
    # The programs' own speeds (one left out as the base) and the predecessors' effects.
    columns = [[float(r[1] == name) for r in rows] for name in names[1:]]
    columns += [[float(r[2] == name) for r in rows] for name in after[1:]]
    x = numpy.array(columns).T
    fit = within_rounds([r[0] for r in rows], x, numpy.array([r[3] for r in rows]))
    if fit is None:
        return None
    # Each predecessor's effect (the first's is nought) against the typical one's: the lower
    # median of them, so that one program that carries stands out from the rest, and of two,
    # the one that carries more from the other.
    effects = numpy.zeros((len(after), x.shape[1]))
    first = len(names) - 1
    for n in range(1, len(after)):
        effects[n, first + n - 1] = 1.0
    typical = sorted(range(len(after)), key=lambda n: float(effects[n] @ fit.beta))[(len(after) - 1) // 2]
    z = float(scipy_stats.norm.ppf(1 - error / (2 * len(after))))
    if not fit.told(effects - effects[typical]):
        return None
    carried = [Carried(name, after[typical], *fit.factor(effects[n] - effects[typical], z))
               for n, name in enumerate(after) if n != typical]
    return Carry(tuple(carried), len(rows))


@dataclasses.dataclass(frozen=True)
class Fit:
    """Least squares of log times within rounds: the effects' estimates, their covariance,
    and the span of the rows, which says what the runs can tell at all."""
    beta: numpy.ndarray
    covariance: numpy.ndarray
    span: numpy.ndarray

    def told(self, contrasts: numpy.ndarray) -> bool:
        """Whether the runs tell these contrasts of the effects apart from nought at all:
        each lies in the span of the rows. Where it does not (two programs in the chained
        order, whose rounds' two runs follow the same program, so that within a round
        nothing is left of the run before), least squares would give nought with no error
        at all."""
        return all(numpy.linalg.norm(c - self.span @ c) <= 1e-6 * max(numpy.linalg.norm(c), 1.0) for c in contrasts)

    def factor(self, contrast: numpy.ndarray, z: float) -> tuple[float, float, float]:
        """A contrast of the log effects as a factor on a time, with its normal interval
        at `z`: (factor, low, high)."""
        value = float(contrast @ self.beta)
        half = z * float(numpy.sqrt(max(contrast @ self.covariance @ contrast, 0.0)))
        return float(numpy.exp(value)), float(numpy.exp(value - half)), float(numpy.exp(value + half))


def within_rounds(blocks: Sequence[object], x: numpy.ndarray, y: numpy.ndarray) -> Fit | None:
    """Least squares of log times `y` on the effects `x` within each round (`blocks`, a
    row's round on its lane), so that a processor's speed and the moment's drop out; None
    with fewer than CARRY_RUNS runs to spare once every effect and round is fitted."""
    members: dict[object, list[int]] = {}
    for n, block in enumerate(blocks):
        members.setdefault(block, []).append(n)
    x, y = x.astype(float), y.astype(float)
    for rows in members.values():
        x[rows] -= x[rows].mean(axis=0)
        y[rows] -= y[rows].mean()
    spare = len(y) - len(members) - numpy.linalg.matrix_rank(x)
    if spare < CARRY_RUNS:
        return None
    beta, *_ = numpy.linalg.lstsq(x, y, rcond=None)
    residual = y - x @ beta
    # One pseudo-inverse for the covariance and the rows' span: pinv(x'x) x'x = pinv(x) x.
    gram = x.T @ x
    inverse = numpy.linalg.pinv(gram)
    return Fit(beta, inverse * float(residual @ residual) / spare, inverse @ gram)
