"""Which order the programs run in, round by round: the same seed gives the same rows,
so that a resumed comparison goes on as it would have.

The rows are balanced: the rounds come in blocks of a Williams square (as many rounds as
programs, twice as many for an odd number), in which every program follows every other
equally often, its rows in a shuffled order and the programs given to its places at
random, a block at a time. A run can be slowed by the one before it (a cache left cold,
a frequency the last program set); in a balanced order such a carry from one program
falls on every other alike, the reference included, where a shuffle leaves that to
chance. But within a round no program follows itself, so the carry falls on every
program but the one it comes from: that one looks faster by it, and a carry from the
reference slows every other program and never the reference, which moves every ratio.

The chained order, the default, mends that where it begins: each round a lane begins is
its row turned to begin with the program the lane ran last, so that the round's first
run follows a run of its own program. Every program then follows itself as often as it
follows any other, in one lane or in many: a carry from any program falls on every
program alike, the one it comes from too, and moves no ratio, so the ratio of every round
can be judged. With two programs a lane's runs go a, b, b, a, a, b: both runs of a round
follow the same program, and the carry cancels round by round. A round's turn is the
lane's, so it is chosen as the round begins; a journal's runs say which it was.

What no order cancels is said where the runs show it (moves.py): a carry that falls
on some programs and not others, or that lasts two runs. The balanced order stays, with
its ratios judged on the rounds whose two runs followed alike (carry.alike), for the
journals made with it, and as a setting with a shuffle of each round and the programs in
turn then reversed."""

import functools
import random
from collections.abc import Callable, Iterable, Sequence

from ..base.settings import Settings


@functools.cache
def williams(n: int) -> tuple[tuple[int, ...], ...]:
    """The rows of a Williams square of n: each ordered pair of places adjacent once in it
    (twice, for odd n, where the square is followed by its rows reversed)."""
    first, low, high = [0], 1, n - 1
    while len(first) < n:
        first.append(low)
        low += 1
        if len(first) < n:
            first.append(high)
            high -= 1
    rows = [tuple((x + i) % n for x in first) for i in range(n)]
    if n % 2:
        rows += [tuple(reversed(row)) for row in rows]
    return tuple(rows)


def balanced(settings: Settings, names: Sequence[str], index: int) -> list[str]:
    """Round `index`'s row of its block, the block's rows shuffled and its places given to
    the programs at random, each by a generator of the block's own."""
    n = len(names)
    if n < 2:
        return list(names)
    rows = williams(n)
    block, row = divmod(index, len(rows))
    rng = random.Random(f"{settings.seed}/balanced/{block}")
    rows_order = list(range(len(rows)))
    rng.shuffle(rows_order)
    places = list(names)
    rng.shuffle(places)
    return [places[place] for place in rows[rows_order[row]]]


def turned(row: Sequence[str], first: str | None) -> list[str]:
    """The row turned to begin with `first`, where it is one of its programs."""
    if first not in row:
        return list(row)
    at = list(row).index(first)
    return [*row[at:], *row[:at]]


def order_of(settings: Settings, names: Sequence[str], index: int, first: str | None = None) -> list[str]:
    """The order of round `index` (warm-up rounds included, 0-based); in the chained
    order, that of a lane whose last run was of `first` (None: a lane's first round)."""
    if settings.order == "chained":
        return turned(balanced(settings, names, index), first)
    if settings.order == "balanced":
        return balanced(settings, names, index)
    if settings.order == "alternate":
        return list(names) if index % 2 == 0 else list(reversed(names))
    order = list(names)
    # A generator of the round's own, so a resumed comparison gets the same orders.
    random.Random(f"{settings.seed}/{index}").shuffle(order)
    return order


def first_of(settings: Settings, names: Sequence[str], index: int, placed: dict[str, int]) -> str | None:
    """The program a chained round began with, from the places its runs were made at (a
    journal's): the one turn of its row that puts each of them there; None where nothing
    was made, or no turn does, which a journal's reader refuses."""
    if settings.order != "chained" or not placed:
        return None
    row = balanced(settings, names, index)
    for first in row:
        order = turned(row, first)
        if all(name in order and order.index(name) + 1 == place for name, place in placed.items()):
            return first
    return None


def turns(settings: Settings, members: Callable[[int], Sequence[str]], runs: Iterable) -> dict[int, str | None]:
    """Each round's first program (first_of), by index, from the places the runs made of it
    (a journal's, each with its index, program and position) were made at; `members(index)`
    the round's programs."""
    placed: dict[int, dict[str, int]] = {}
    for run in runs:
        placed.setdefault(run.index, {})[run.program] = run.position
    return {index: first_of(settings, members(index), index, places) for index, places in placed.items()}


def round_number(settings: Settings, index: int) -> int:
    """The counted round that round `index` is, 1-based; 0 for a warm-up round."""
    return index + 1 - settings.warmup if index >= settings.warmup else 0


def rounds_planned(settings: Settings, lost) -> int:
    """How many rounds, by index, the plan holds where the rounds `lost` (by index: their
    lane went away mid-round) count nowhere: each counted one is made up by one more at the
    end, since what the design asks is rounds with runs, whatever their numbers."""
    return settings.warmup + settings.last_round + sum(index >= settings.warmup for index in set(lost))
