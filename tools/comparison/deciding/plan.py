"""Which order the programs run in, round by round: the same seed gives the same orders,
so that a resumed comparison goes on exactly as it would have.

The order of choice is balanced: the rounds come in blocks of a Williams square (as many
rounds as programs, twice as many for an odd number), in which every program follows
every other equally often, its rows in a shuffled order and the programs given to its
places at random, a block at a time. A run can be slowed by the one before it (a cache
left cold, a frequency the last program set); in a balanced order such a carry from one
program falls on every other alike, the reference included, so that no other program's
ratio is moved by it, where a shuffle leaves that to chance. It does not cancel from the
ratio of the program it comes from, which never follows itself and so looks faster by it,
nor, where it comes from the reference, from any ratio: it then slows every other program
and never the reference. No order of whole rounds cancels those, so the analysis judges a
ratio on the rounds whose two runs followed alike (carry.py, docs/measurement.md).
A shuffle of each round, and the programs in turn then reversed, are kept as settings."""

import functools
import random
from collections.abc import Sequence

from ..settings import Settings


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


def order_of(settings: Settings, names: Sequence[str], index: int) -> list[str]:
    """The order of round `index` (warm-up rounds included, 0-based)."""
    if settings.order == "balanced":
        return balanced(settings, names, index)
    if settings.order == "alternate":
        return list(names) if index % 2 == 0 else list(reversed(names))
    order = list(names)
    # A generator of the round's own, so a resumed comparison gets the same orders.
    random.Random(f"{settings.seed}/{index}").shuffle(order)
    return order


def round_number(settings: Settings, index: int) -> int:
    """The counted round that round `index` is, 1-based; 0 for a warm-up round."""
    return index + 1 - settings.warmup if index >= settings.warmup else 0


def rounds_planned(settings: Settings, lost) -> int:
    """How many rounds, by index, the plan holds where the rounds `lost` (by index: their
    lane went away mid-round) count nowhere: each counted one is made up by one more at the
    end, since what the design asks is rounds with runs, whatever their numbers."""
    return settings.warmup + settings.last_round + sum(index >= settings.warmup for index in set(lost))
