"""The designs of a comparison: how its rounds are made up, when it stops, what each verdict
rests on, how long it has left. Each design is one module here with its rule (a PlainRule
or a kind of it); its words and its columns are presenting/design_words.py's, so that a rule
knows none of them. The loop and the figures take the rule alone; the rest of the runner
asks the design it is given and never which one it is. A new design is a new module and a
line in RULES."""

from collections.abc import Sequence

from ..base.model import Program
from ..base.settings import Settings
from .placements import OverPlacements
from .plain import PlainRule

# The first whose applies(settings) is the comparison's.
RULES = (OverPlacements, PlainRule)


def kind_of(settings: Settings) -> type[PlainRule]:
    return next(rule for rule in RULES if rule.applies(settings))


def rule_of(settings: Settings, programs: Sequence[Program]) -> PlainRule:
    """The rule of the design a comparison of these programs with these settings is made to."""
    return kind_of(settings)(settings, programs)


def programs_for(settings: Settings, programs: Sequence[Program], top) -> list[Program]:
    """The programs a new comparison runs: those given, and whatever its design adds."""
    return kind_of(settings).programs_for(settings, programs, top)
