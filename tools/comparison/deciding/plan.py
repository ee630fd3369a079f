"""Which order the programs run in, round by round: the same seed gives the same orders,
so that a resumed comparison goes on exactly as it would have."""

import random
from collections.abc import Sequence

from ..settings import Settings


def order_of(settings: Settings, names: Sequence[str], index: int) -> list[str]:
    """The order of round `index` (warm-up rounds included, 0-based)."""
    if settings.order == "alternate":
        return list(names) if index % 2 == 0 else list(reversed(names))
    order = list(names)
    # A generator of the round's own, so a resumed comparison gets the same orders.
    random.Random(f"{settings.seed}/{index}").shuffle(order)
    return order


def round_number(settings: Settings, index: int) -> int:
    """The counted round that round `index` is, 1-based; 0 for a warm-up round."""
    return index + 1 - settings.warmup if index >= settings.warmup else 0
