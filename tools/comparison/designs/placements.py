"""Over placements: each program beside its placement variants, builds whose code the linker
put elsewhere (cmake/placements.cmake), so that a verdict says what the compiler made of
the workload and not where its loops happened to fall.

Every round runs each program as delivered and one of its variants. The K variants come in
cycles of K rounds: in slot s of every cycle a program runs its variant perm[s], a fixed
shuffle of its own, so that slot s always pairs the same variant of a program with the same
variant of the reference. The slot, not the run, is then the unit of the ratio over
placements: each slot's log ratio is the median over the cycles, and the interval comes
from the K slots, so that it holds the placements' spread as well as the machine's noise,
with placement a random effect drawn once for each variant. The sampling ends after a whole
cycle once the budget is spent; there are no early looks, so every interval is at the
whole error. A variant is a Program whose base and offset say what it is of."""

import dataclasses
import math
import random
import statistics
from collections.abc import Callable, Sequence
from pathlib import Path

from ..base import errors
from ..deciding import sampling, stats
from ..deciding.sampling import Decision, counted_rounds, spent_s
from ..base.model import Program, Run
from ..running import builds
from ..base.settings import Settings
from .plain import PlainRule

# How far into a cycle's last round the budget may look to run out before the time left
# counts the next cycle as well: its second half.
TOSS_UP = 0.5


@dataclasses.dataclass(frozen=True)
class Spread:
    """A program's figures over its placements, beside its ratio as delivered."""
    ratio: stats.Ratio  # over the slots, each the median of its cycles' log ratios
    slots: int
    spread: float  # how far the slowest of the program's own variants is from its fastest, as a share
    fastest: int  # the offsets of its fastest and slowest variants
    slowest: int
    # Whether its variants differ beyond the machine's noise, from their runs: noise alone
    # makes a spread of tens of per cent with few runs a placement.
    between: stats.Between | None = None

    @property
    def beyond_noise(self) -> bool:
        return self.between is not None and self.between.p is not None and self.between.p < NOISE_P


# The chance below which the placements' spread is said to be beyond what noise makes.
NOISE_P = 0.05


def variant_name(base: str, offset: int) -> str:
    """A variant's name: made here once, and never read back, since the Program says it."""
    return f"{base}@{offset}"


def variants(program: Program, wanted: int) -> list[Program]:
    """The program's first `wanted` placement variants, as its build made them."""
    build = program.build or {}
    tree = build.get("build_tree")
    found = [dataclasses.replace(program, name=variant_name(program.name, p["offset"]),
                                 path=Path(tree, p["program"]).resolve() if tree else None,
                                 base=program.name, offset=p["offset"], build=None)
             for p in build.get("placements", [])][:wanted]
    if len(found) < wanted or not all(v.path and v.path.is_file() for v in found):
        raise errors.NoPlacements(program.name, len(found), wanted)
    return found


class OverPlacements(PlainRule):
    @staticmethod
    def applies(settings: Settings) -> bool:
        return settings.placements > 0

    @classmethod
    def programs_for(cls, settings: Settings, programs: Sequence[Program], top) -> list[Program]:
        """Each program, then its variants, each described by its own file."""
        return list(programs) + [builds.described(variant, top) for program in programs
                                 for variant in variants(program, settings.placements)]

    def __init__(self, settings: Settings, programs: Sequence[Program]):
        super().__init__(settings, programs)
        self.of = {p.name: p for p in self.programs}
        # Each compared program's variants, by rank of offset.
        self.variants = {name: sorted((p for p in self.programs if p.base == name), key=lambda p: p.offset)
                         for name in self.compared}

    # The rounds.
    def shuffle(self, base: str) -> list[int]:
        """Which of its variants, by rank of offset, a program runs in each slot of a cycle."""
        order = list(range(self.settings.placements))
        random.Random(f"{self.settings.seed}/placements/{base}").shuffle(order)
        return order

    def slot_of(self, index: int) -> int:
        return max(index - self.settings.warmup, 0) % self.settings.placements

    def variant_in(self, base: str, index: int) -> Program:
        own = self.variants[base]
        return own[self.shuffle(base)[self.slot_of(index)] % len(own)]

    def members(self, index: int) -> list[str]:
        """Every program, and its variant for this slot."""
        return [name for base in self.compared for name in (base, self.variant_in(base, index).name)]

    def owner(self, name: str) -> str:
        """A variant's runs are its program's: it fails with any of them."""
        return self.of[name].base or name

    def slot(self, name: str) -> str:
        base = self.of[name].base
        return f"{base}, a placement" if base is not None else name

    # The rule.
    @property
    def has_looks(self) -> bool:
        """No early looks: the sampling runs to the budget in whole cycles."""
        return False

    def least_rounds(self, ratios: int) -> int:
        """A whole cycle at least: the ratio over placements comes from its slots."""
        return max(super().least_rounds(ratios), self.settings.placements)

    def figures(self, name: str, counted: dict[str, list[Run]], reference: str, ratios: int,
                ratio: stats.Ratio | None) -> tuple[stats.Ratio | None, Spread | None]:
        """The ratio over placements, from the slots, and the program's own variants' spread."""
        if not self.variants.get(name) or not self.variants.get(reference):
            return None, None
        runs_of = {(r.program, r.index): r for runs in counted.values() for r in runs}
        by_slot = {}
        for index in sorted({r.index for r in counted[name]}):
            mine = runs_of.get((self.variant_in(name, index).name, index))
            theirs = runs_of.get((self.variant_in(reference, index).name, index))
            if mine and theirs:
                by_slot.setdefault(self.slot_of(index), []).append(math.log(mine.reported_ms / theirs.reported_ms))
        if not by_slot:
            return None, None
        units = [statistics.median(logs) for logs in by_slot.values()]
        logs = {v.offset: [math.log(r.reported_ms) for r in counted[v.name]] for v in self.variants[name]
                if counted.get(v.name)}
        medians = {offset: statistics.median(values) for offset, values in logs.items()}
        fastest, slowest = min(medians, key=medians.get), max(medians, key=medians.get)
        over = stats.log_ratio(units, self.confidence(0, ratios, True), self.settings.interval)
        return over, Spread(over, len(units), math.exp(medians[slowest] - medians[fastest]) - 1, fastest, slowest,
                            stats.between_groups(list(logs.values())))

    def decide(self, runs: Sequence[Run], analyze: Callable) -> Decision:
        """After a counted round: whether the sampling ends, only ever after a whole cycle."""
        settings, rounds = self.settings, counted_rounds(runs)
        if not self.decides_at(rounds):
            return Decision(False)
        if settings.rounds is not None:
            return Decision(True, why=sampling.ROUNDS) if rounds >= settings.rounds else Decision(False)
        if settings.max_time_s is not None and spent_s(runs, settings.lanes) >= settings.max_time_s:
            return Decision(True, why=sampling.BUDGET)
        return Decision(True, why=sampling.LAST_ROUND) if rounds >= settings.max_rounds else Decision(False)

    def decides_at(self, round_number: int) -> bool:
        return round_number % self.settings.placements == 0

    # The time it takes.
    @property
    def CROSSING_ROUNDS(self) -> int:
        return self.settings.placements  # the rest of the cycle the budget runs out in

    def rounds_left(self, spent: float, round_s: float, done: int, lanes: int | None = None) -> int:
        """The sampling ends only after a whole cycle of the placements. When the budget
        looks to run out in a cycle's last round, whether it does is a toss-up of the pace:
        the next cycle is counted too, since ending early is the better surprise."""
        settings = self.settings
        left = super().rounds_left(spent, round_s, done, lanes)
        if settings.rounds is not None:
            return left
        cycle_end = -(-(done + left) // settings.placements) * settings.placements
        if settings.max_time_s is not None and cycle_end - done == left and \
                (settings.max_time_s - spent) / round_s > left - 1 + TOSS_UP:
            cycle_end += settings.placements
        return max(min(cycle_end - done, settings.max_rounds - done), 0)
