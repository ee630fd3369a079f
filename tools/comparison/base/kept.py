"""A comparison as the history keeps it: when and where it was made, what it compared, and
each ratio with its interval and verdict. Plain values, made from a comparison's own
figures when it is recorded, and read back from the store to say what the history holds.
Each type owns its stored form (a row of the store, as a dict of its columns), used by the
store's writer and reader alike."""

import dataclasses

from . import fields as f
from .model import SHA256, Machine


@dataclasses.dataclass(frozen=True)
class KeptRatio:
    """One program's time over another's, paired round by round in one comparison: over
    the reference's, or over an earlier build of its own (a step)."""
    program: str
    sha256: str | None  # of the program's file; None for a shell line of no file
    against: str  # the reference, or the program the earlier build was run as
    against_sha256: str | None
    value: float
    low: float | None  # the interval; None where the rounds gave none
    high: float | None
    rounds: int  # paired rounds it rests on
    verdict: str | None  # as the comparison judged it (Verdict's words)
    step: bool = False  # against an earlier build of the program, not the reference

    @property
    def bounded(self) -> bool:
        return self.low is not None and self.high is not None

    # The row's history:
    #   1: program, sha256, against, against_sha256, value, low, high, rounds, verdict, step.
    COLUMNS = ("program", "sha256", "against", "against_sha256", "value", "low", "high", "rounds", "verdict", "step")

    def to_record(self) -> dict:
        return {**dataclasses.asdict(self), "step": int(self.step)}

    @classmethod
    def from_record(cls, record: dict) -> "KeptRatio":
        f.only(record, cls.COLUMNS, "a kept ratio")

        def checksum(name):
            found = f.text(record, name, none=True)
            if found is not None and not SHA256.fullmatch(found):
                raise f.BadField(name, "is not a SHA-256 in hex")
            return found
        return cls(f.text(record, "program", longest=1024), checksum("sha256"), f.text(record, "against", longest=1024),
                   checksum("against_sha256"), f.number(record, "value", least=0, most=1e9),
                   f.number(record, "low", least=0, most=1e9, none=True), f.number(record, "high", least=0, most=1e9, none=True),
                   f.whole(record, "rounds", 0, 10**9), f.text(record, "verdict", none=True, longest=64),
                   bool(f.whole(record, "step", 0, 1)))


@dataclasses.dataclass(frozen=True)
class KeptComparison:
    """A comparison in the history: one row, whatever resumes or redraws it later."""
    identity: str  # what tells it from every other, however its folder was copied or named
    folder: str
    ended: str | None  # when its last run ended, ISO 8601 in UTC
    complete: bool
    machine: Machine
    reference: str | None
    precision: float
    builds: tuple[tuple[str, str | None, dict | None], ...]  # (name, sha256, build record) of each program
    ratios: tuple[KeptRatio, ...]

    def build_of(self, name: str) -> dict | None:
        return next((build for each, _, build in self.builds if each == name), None)

    @property
    def machine_kind(self) -> str:
        """The machine as a series is kept apart by: the processor, the kernel and Wine."""
        _, kernel, wine = self.machine.identity()
        return f"{self.machine.cpu_model}, Linux {kernel}" + (f", {wine}" if wine else "")
