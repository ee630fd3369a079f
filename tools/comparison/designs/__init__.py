"""The designs of a comparison: how its rounds are made up, when it stops, what each verdict
rests on, how long it has left, and how its method is said. Each design is one module here
with three classes: its rule (a PlainRule or a kind of it), its words and its columns; the rest
of the runner asks the design it is given and never which one it is. The loop and the
figures take the rule alone, the sentences the words, the table and the exports the
columns. A new design is a new module and a line in DESIGNS."""

import dataclasses
from collections.abc import Sequence

from ..base.model import Program
from ..base.settings import Settings
from .placements import OverPlacements, PlacementColumns, PlacementWords
from .plain import PlainRule, PlainColumns, PlainWords


@dataclasses.dataclass(frozen=True)
class Kind:
    rule: type[PlainRule]
    words: type[PlainWords]
    columns: type[PlainColumns]


# The first whose rule applies(settings) is the comparison's.
DESIGNS = (Kind(OverPlacements, PlacementWords, PlacementColumns), Kind(PlainRule, PlainWords, PlainColumns))


@dataclasses.dataclass(frozen=True)
class Design:
    """A comparison's design, its three parts together."""
    rule: PlainRule
    words: PlainWords
    columns: PlainColumns

    @property
    def settings(self) -> Settings:
        return self.rule.settings

    @property
    def programs(self) -> tuple[Program, ...]:
        return self.rule.programs


def kind_of(settings: Settings) -> Kind:
    return next(kind for kind in DESIGNS if kind.rule.applies(settings))


def rule_of(settings: Settings, programs: Sequence[Program]) -> PlainRule:
    """The rule of the design a comparison of these programs with these settings is made to."""
    return kind_of(settings).rule(settings, programs)


def of(settings: Settings, programs: Sequence[Program]) -> Design:
    """The design a comparison of these programs with these settings is made to."""
    kind = kind_of(settings)
    rule = kind.rule(settings, programs)
    return Design(rule, kind.words(rule), kind.columns())


def programs_for(settings: Settings, programs: Sequence[Program], top) -> list[Program]:
    """The programs a new comparison runs: those given, and whatever its design adds."""
    return kind_of(settings).rule.programs_for(settings, programs, top)
