"""The designs of a comparison: how its rounds are made up, when it stops, what each verdict
rests on, how long it has left, and how its method is said. Each design is one module here
and one class, a Plain or a kind of it; the rest of the runner asks the design it is given
and never which one it is. A new design is a new module and a line in DESIGNS."""

from collections.abc import Sequence

from ..records.model import Program
from ..settings import Settings
from .placements import OverPlacements
from .plain import Plain

# The first whose applies(settings) holds is the comparison's.
DESIGNS = (OverPlacements, Plain)


def of(settings: Settings, programs: Sequence[Program]) -> Plain:
    """The design a comparison of these programs with these settings is made to."""
    return next(design for design in DESIGNS if design.applies(settings))(settings, programs)


def programs_for(settings: Settings, programs: Sequence[Program], top) -> list[Program]:
    """The programs a new comparison runs: those given, and whatever its design adds."""
    return next(design for design in DESIGNS if design.applies(settings)).programs_for(settings, programs, top)

