"""The comparison's data: the programs it runs and the runs it made. Plain values, shared
by the runner that makes them, the journal that keeps them and the analysis that reads
them."""

import dataclasses
from pathlib import Path

from .parse import PASSES


@dataclasses.dataclass(frozen=True)
class Program:
    name: str
    path: Path
    launcher: tuple[str, ...]  # what runs the file, empty to run it directly
    passes: int = PASSES  # what its header must announce

    @property
    def command(self) -> list[str]:
        return [*self.launcher, str(self.path)]

    @property
    def uses_wine(self) -> bool:
        return bool(self.launcher) and Path(self.launcher[0]).name.startswith("wine")


@dataclasses.dataclass(frozen=True)
class Output:
    """What a run wrote to one stream: the first bytes of it, and how many there were."""
    kept: bytes
    size: int

    @property
    def cut(self) -> int:
        return self.size - len(self.kept)


@dataclasses.dataclass(frozen=True)
class Run:
    program: str
    index: int  # place of its round in the plan, warm-up rounds included, 0-based
    round: int  # 1-based among the counted rounds; 0 for warm-up
    position: int  # place in the round's order, 1-based
    wall_s: float
    status: int | None  # None when it never ended by itself
    stdout: Output
    stderr: Output
    reported_ms: int | None  # None when a check failed
    error: str | None
    # How busy the machine's other processors were while it ran, 0 to 1: work elsewhere
    # slows a run even on a processor of its own. None where it cannot be read.
    machine_busy: float | None = None

    @property
    def counted(self) -> bool:
        return self.round > 0 and self.error is None


@dataclasses.dataclass(frozen=True)
class Settings:
    """How a comparison samples and decides; kept in its journal, so a resumed comparison
    goes on exactly as it began."""
    seed: int
    warmup: int
    rounds: int | None  # exactly this many counted rounds; None: until precise enough
    min_rounds: int  # counted rounds before the precision is first looked at
    max_rounds: int  # counted rounds at the most, whatever the precision reached
    precision: float  # the interval half-width asked of every ratio, 0.02 for ±2 %
    max_time_s: float | None  # the budget for counted runs' wall time; None: no budget
    order: str  # "shuffled" or "alternate"
    pin: int | None  # the processor every run is pinned to
    timeout_s: float
    reference: str | None  # as asked; None: the fastest that never failed
    wine_prefix: str
