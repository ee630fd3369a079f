"""How a comparison samples and decides, with every default written once: the options'
help text and the journal both take them from here."""

import dataclasses

from .timing import Timing

# Counted rounds before the precision is first looked at: fewer leave the interval's own
# width too uncertain to stop on. And at the most, whatever the budget.
MIN_ROUNDS = 8
MAX_ROUNDS = 400

# The most a comparison may be asked, checked by the options and again by the journal's
# reader: nothing is run that its own folder could not be read back with.
MOST_ROUNDS = 10**4
MOST_WARMUP = 1000
MOST_PLACEMENTS = 256
MOST_LANES = 4096
MOST_MINUTES = 10**6  # about two years, and its seconds still a finite number
LONGEST_NAME = 256
# A gate's threshold, in per cent: no ratio is below 0, so "faster by 100 %" is none.
MOST_SLOWER_PCT = 10**4
MOST_FASTER_PCT = 99

# The defaults of the options, in the units the options take.
PRECISION_PCT = 2.0
MAX_TIME_MIN = 8.0
# No warm-up round unless asked: on the machine this was built on a lane's first run of a
# program took what its next one took (docs/measurement.md, "Warm-up"), in one lane and
# in fourteen, the Wine builds too; what a comparison's own runs show of a need for one is
# said under its table.
WARMUP_ROUNDS = 0
ORDER = "chained"
ORDERS = ("chained", "balanced", "shuffled", "alternate")
TIMEOUT_S = 300.0
WINE_PREFIX = "build/wineprefix"  # under the project's root
HISTORY_FILE = "build/history.sqlite"  # under the project's root, where --history names no file
# How each ratio is decided (sampling.py, pairing.py and carry.py say why): the interval,
# whether the drift between a program's run and the reference's is taken out, whether only
# the rounds whose two runs followed alike are judged, whether a program whose ratio is
# settled stops being run, and the error allowed all ratios together.
INTERVAL = "signed-rank"
DRIFT = False


def judged_alike(order: str) -> bool:
    """Whether an order's ratios rest only on the rounds whose two runs followed alike: in
    every order but the chained one a program never follows itself within a round, so a
    carry from it falls on every program but itself; the chained order puts each program
    after itself as often as after any other, and every round can be judged."""
    return order != "chained"


ALIKE = judged_alike(ORDER)
DROP_SETTLED = True
ERROR = 0.05
# Where the lanes run, as the options and the code take it: a processor's number (one lane,
# there), AUTO (lanes on quiet processors, each claimed), or None (one lane, wherever the
# system puts it). The stored record keeps it as pin and unpinned.
AUTO = "auto"
Pin = int | str | None
# The journal's file in a comparison's folder: records/journal.py writes it, and the
# exports' manifest lists it beside them.
JOURNAL_FILE = "journal.jsonl"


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
    pin: int | None  # the processor of the one lane, where one was asked for
    timeout_s: float
    reference: str | None  # as asked; None: the first program
    wine_prefix: str
    interval: str = INTERVAL  # stats.SIGN or stats.SIGNED_RANK
    drift: bool = DRIFT
    alike: bool = ALIKE
    drop_settled: bool = DROP_SETTLED
    # The chance allowed that any look shows an interval that misses its ratio; with
    # family, shared by all the ratios, so that it holds for all of them at once.
    error: float = ERROR
    family: bool = False
    # Over placements: how many placement variants of each program, one of each run every
    # round beside the programs themselves; 0 for a comparison of the programs alone.
    placements: int = 0
    # How many lanes run rounds at once, each on a processor of its own; the budget is the
    # minutes they run for, together. unpinned: one lane, wherever the system puts it.
    lanes: int = 1
    unpinned: bool = False
    # A lane on each hardware thread of a core, where not one lane a core, the core's other
    # threads left quiet.
    every_thread: bool = False
    # A CI job's gate: the share by which a ratio's whole interval must lie above 1 (slower)
    # or below it (faster) for the comparison to fail; None for no gate on that side.
    fail_slower: float | None = None
    fail_faster: float | None = None
    # Only which way each ratio lies, and roughly by how much: a ratio whose interval leaves
    # out 1, or lies within ±the precision, needs no more rounds however wide it is.
    quick: bool = False
    # How each run is timed and what else is checked of it (timing.py).
    timing: Timing = Timing()
    # What each run reads on standard input (a file, read from its start), where not the
    # one newline a benchmark's program waits for.
    input: str | None = None
    # Shell commands around the runs, each with the program's parameters put in: once a
    # program before its first run, before each run (not timed), once a program at the end.
    setup: str | None = None
    prepare: str | None = None
    cleanup: str | None = None

    def in_lanes(self, lanes: int) -> "Settings":
        """These settings run in `lanes` lanes: a warm-up round for each lane, since its
        processor's first runs are as cold as the first lane's. From here on `warmup`
        counts the rounds of all of them, as the loop hands them out."""
        return dataclasses.replace(self, lanes=lanes, warmup=self.warmup * lanes)

    @property
    def lane_warmup(self) -> int | None:
        """The warm-up rounds of each lane, as asked; None where they are not shared out
        evenly (a record of one lane's warm-up resumed in several cannot be)."""
        return self.warmup // self.lanes if self.warmup % self.lanes == 0 else None

    @property
    def pinning(self) -> Pin:
        return self.pin if self.pin is not None else (None if self.unpinned else AUTO)

    def pinned(self, pinning: Pin) -> "Settings":
        """These settings with the lanes placed as `pinning` says."""
        return dataclasses.replace(self, pin=pinning if isinstance(pinning, int) else None, unpinned=pinning is None)

    @property
    def last_round(self) -> int:
        """The counted rounds at the most: fixed, or the most the sampling may reach."""
        return self.rounds if self.rounds is not None else self.max_rounds

    # The record's history:
    #   1: seed to wine_prefix, by name; the reference None meant the fastest that never
    #      failed, and every ratio was decided at 95 % with the sign test.
    #   2: interval, drift, drop_settled, error, family and placements added; the reference
    #      None means the first program. A record of 1 is refused: its rounds were decided
    #      otherwise.
    #   3: lanes and unpinned added; a record without them ran in one lane, unpinned where
    #      its pin is null.
    #   4: fail_slower and fail_faster added; a record without them had no gate.
    #   5: alike added; a record without it judged every round, and is drawn again so.
    #   6: timing (its own record), input, setup, prepare and cleanup added; a record
    #      without them timed its runs by the benchmark's lines, each with a newline to read.
    #   7: quick added; a record without it sampled every ratio to its precision (or its
    #      gate).
    #   8: every_thread added; a record without it put its lanes on any processor, as
    #      every_thread does.
    #   9: order may be "chained", the default, and alike is then false; a record of 8
    #      names the order it ran in.
    def to_record(self) -> dict:
        return {**dataclasses.asdict(self), "timing": self.timing.to_record()}

    @classmethod
    def from_record(cls, record: dict) -> "Settings":
        """The settings a journal holds, each field checked: they decide what is run."""
        from . import fields as f
        f.only(record, [field.name for field in dataclasses.fields(cls)], "the settings")
        return cls(
            seed=f.whole(record, "seed"), warmup=f.whole(record, "warmup", 0, MOST_WARMUP * MOST_LANES),
            rounds=f.whole(record, "rounds", 1, MOST_ROUNDS, none=True),
            min_rounds=f.whole(record, "min_rounds", 1, MAX_ROUNDS),
            max_rounds=f.whole(record, "max_rounds", 1, MOST_ROUNDS),
            precision=f.number(record, "precision", above=0, most=0.5),
            max_time_s=f.number(record, "max_time_s", above=0, most=MOST_MINUTES * 60, none=True),
            order=f.text(record, "order", choices=ORDERS), pin=f.whole(record, "pin", 0, 1 << 16, none=True),
            timeout_s=f.number(record, "timeout_s", above=0), reference=f.text(record, "reference", none=True),
            wine_prefix=f.text(record, "wine_prefix"),
            interval=f.text(record, "interval", choices=("sign", "signed-rank"), default=INTERVAL),
            drift=f.flag(record, "drift", DRIFT), alike=f.flag(record, "alike", False),
            drop_settled=f.flag(record, "drop_settled", DROP_SETTLED),
            error=f.number(record, "error", above=0, most=0.5, default=ERROR), family=f.flag(record, "family", False),
            placements=f.whole(record, "placements", 0, MOST_PLACEMENTS, default=0),
            lanes=f.whole(record, "lanes", 1, MOST_LANES, default=1),
            unpinned=f.flag(record, "unpinned", record.get("pin") is None and "lanes" not in record),
            fail_slower=f.number(record, "fail_slower", above=0, most=MOST_SLOWER_PCT / 100, none=True, default=None),
            fail_faster=f.number(record, "fail_faster", above=0, most=MOST_FASTER_PCT / 100, none=True, default=None),
            quick=f.flag(record, "quick", False), every_thread=f.flag(record, "every_thread", True),
            timing=Timing.from_record(f.mapping(record, "timing", none=False)) if "timing" in record else Timing(),
            input=f.text(record, "input", none=True, default=None),
            setup=f.text(record, "setup", none=True, default=None),
            prepare=f.text(record, "prepare", none=True, default=None),
            cleanup=f.text(record, "cleanup", none=True, default=None))
