"""A comparison over placements: each program beside its placement variants, builds whose
code the linker put elsewhere (cmake/placements.cmake), so that a ratio says what the
compiler made of the workload and not where its loops happened to fall.

Every round runs each program as delivered and one of its variants. The K variants come in
cycles of K rounds: in slot s of every cycle a program runs its variant perm[s], a fixed
shuffle of its own, so that slot s always pairs the same variant of a program with the same
variant of the reference. The slot, not the run, is then the unit of the ratio over
placements: each slot's log ratio is the median over the cycles, and the interval comes
from the K slots, so that it holds the placements' spread as well as the machine's noise,
with placement a random effect drawn once for each variant. The sampling ends after a whole
cycle once the budget is spent; there are no early looks, so every interval is at the
whole error."""

import dataclasses
import math
import random
import re
import statistics
from collections.abc import Sequence
from pathlib import Path

from ..records.model import Program, Run
from ..settings import Settings
from . import stats

VARIANT = re.compile(r"^(.*)@([0-9]+)$")


def variant_name(base: str, offset: int) -> str:
    return f"{base}@{offset}"


def variants(program: Program) -> list[Program]:
    """A program's placement variants, as its build listed them."""
    build = program.build or {}
    tree = build.get("build_tree")
    return [dataclasses.replace(program, name=variant_name(program.name, p["offset"]),
                                path=Path(tree, p["program"]).resolve() if tree else None,
                                base=program.name, offset=p["offset"], build=None)
            for p in build.get("placements", [])]


def base_names(names: Sequence[str]) -> list[str]:
    return [n for n in names if not VARIANT.match(n)]


def offsets_of(names: Sequence[str], base: str) -> list[int]:
    return sorted(int(m[2]) for m in map(VARIANT.match, names) if m and m[1] == base)


def shuffle(settings: Settings, base: str) -> list[int]:
    """Which of its variants, by rank of offset, a program runs in each slot of a cycle."""
    order = list(range(settings.placements))
    random.Random(f"{settings.seed}/placements/{base}").shuffle(order)
    return order


def slot_of(settings: Settings, index: int) -> int:
    return max(index - settings.warmup, 0) % settings.placements


def members(settings: Settings, names: Sequence[str], index: int) -> list[str]:
    """The programs of round `index`: every program, and its variant for this slot."""
    slot = slot_of(settings, index)
    found = []
    for base in base_names(names):
        offsets = offsets_of(names, base)
        found += [base, variant_name(base, offsets[shuffle(settings, base)[slot] % len(offsets)])]
    return found


def decide_stop(rounds: int, spent_s: float, settings: Settings) -> bool:
    """After a counted round: whether the sampling ends, only ever after a whole cycle."""
    if rounds % settings.placements:
        return False
    if settings.rounds is not None:
        return rounds >= settings.rounds
    return rounds >= settings.max_rounds or (settings.max_time_s is not None and spent_s >= settings.max_time_s)


@dataclasses.dataclass(frozen=True)
class OverPlacements:
    ratio: stats.Ratio  # over the slots, each the median of its cycles' log ratios
    slots: int
    spread: float  # how far the slowest of the program's own variants is from its fastest, as a share
    fastest: int  # the offsets of its fastest and slowest variants
    slowest: int


def over_placements(name: str, counted: dict[str, list[Run]], reference: str, settings: Settings,
                    confidence: float) -> OverPlacements | None:
    """A program's ratio to the reference over placements, and its own variants' spread."""
    names = list(counted)
    own, ref = offsets_of(names, name), offsets_of(names, reference)
    if not own or not ref:
        return None
    runs_of = {(r.program, r.index): r for runs in counted.values() for r in runs}
    by_slot = {}
    for index in sorted({r.index for r in counted[name]}):
        slot = slot_of(settings, index)
        mine = runs_of.get((variant_name(name, own[shuffle(settings, name)[slot] % len(own)]), index))
        theirs = runs_of.get((variant_name(reference, ref[shuffle(settings, reference)[slot] % len(ref)]), index))
        if mine and theirs:
            by_slot.setdefault(slot, []).append(math.log(mine.reported_ms / theirs.reported_ms))
    if not by_slot:
        return None
    units = [statistics.median(logs) for logs in by_slot.values()]
    medians = {offset: statistics.median(math.log(r.reported_ms) for r in counted[variant_name(name, offset)])
               for offset in own if counted.get(variant_name(name, offset))}
    fastest, slowest = min(medians, key=medians.get), max(medians, key=medians.get)
    return OverPlacements(stats.log_ratio(units, confidence, settings.interval), len(units),
                          math.exp(medians[slowest] - medians[fastest]) - 1, fastest, slowest)
