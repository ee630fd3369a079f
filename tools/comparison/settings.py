"""How a comparison samples and decides, with every default written once: the options'
help text and the journal both take them from here."""

import dataclasses

# Counted rounds before the precision is first looked at: fewer leave the interval's own
# width too uncertain to stop on. And at the most, whatever the budget.
MIN_ROUNDS = 8
MAX_ROUNDS = 200

# The defaults of the options, in the units the options take.
PRECISION_PCT = 2.0
MAX_TIME_MIN = 12.0
WARMUP_ROUNDS = 1
ORDER = "shuffled"
ORDERS = ("shuffled", "alternate")
TIMEOUT_S = 300.0


@dataclasses.dataclass(frozen=True)
class Settings:
    """Kept in the comparison's journal, so a resumed comparison goes on exactly as it
    began."""
    seed: int
    warmup: int
    rounds: int | None  # exactly this many counted rounds; None: until precise enough
    min_rounds: int  # counted rounds before the precision is first looked at
    max_rounds: int  # counted rounds at the most, whatever the precision reached
    precision: float  # the interval half-width asked of every ratio, 0.02 for ±2 %
    max_time_s: float | None  # the budget for counted runs' wall time; None: no budget
    order: str  # one of ORDERS
    pin: int | None  # the processor every run is pinned to
    timeout_s: float
    reference: str | None  # as asked; None: the fastest that never failed
    wine_prefix: str

    @property
    def last_round(self) -> int:
        """The counted rounds at the most: fixed, or the most the sampling may reach."""
        return self.rounds if self.rounds is not None else self.max_rounds

    # The record's history:
    #   1: every field above, by its name.
    def to_record(self) -> dict:
        return dataclasses.asdict(self)

    @classmethod
    def from_record(cls, record: dict) -> "Settings":
        return cls(**record)
