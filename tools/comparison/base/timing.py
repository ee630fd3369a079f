"""How a comparison times its runs, and what it checks of them beyond that, as one value:
written once in the settings, read by the check of every run (running/checks.py), the
journal's reading of them, and the words.

A run is timed by one of three, the same for every program of a comparison, since a ratio
of two kinds of time would measure nothing:

- BENCHMARK: this project's programs, each of which prints its passes and then its count
  of primes and the milliseconds the passes took (program_output.py), and is checked
  exactly for it;
- WALL: the wall clock of the whole process, from before it starts to its exit, as the
  runner sees it (a process's start is part of it: the comparison says how much);
- PRINTED: a time the program prints, found by a pattern whose first group is the number,
  in the unit the pattern names after it (or a group named "unit" says).

Beside the time, a run must end with the exit status asked (0 unless told; None: any), and
where asked, print output that the pattern `matches` finds, and the reference's own output
(`same`: checked against what the reference printed, its times masked)."""

import dataclasses
import re

BENCHMARK, WALL, PRINTED = "benchmark", "wall", "printed"
BYS = (BENCHMARK, WALL, PRINTED)
# As asked where nothing was: the programs decide (session.new), before the comparison's
# settings are kept; never in a record.
AUTO = "auto"
# A unit as a pattern may name it after its number, in milliseconds.
UNITS = {"ns": 1e-6, "nanoseconds": 1e-6, "us": 1e-3, "µs": 1e-3, "microseconds": 1e-3, "ms": 1.0,
         "milliseconds": 1.0, "msec": 1.0, "s": 1000.0, "sec": 1000.0, "secs": 1000.0, "seconds": 1000.0,
         "second": 1000.0, "min": 60000.0, "minutes": 60000.0}
UNIT = re.compile(r"\s*(" + "|".join(sorted(map(re.escape, UNITS), key=len, reverse=True)) + r")\b")


@dataclasses.dataclass(frozen=True)
class Timing:
    by: str = BENCHMARK
    pattern: str | None = None  # PRINTED: the pattern of the time
    status: int | None = 0  # the exit status each run must end with; None: any
    matches: str | None = None  # a pattern each run's output must hold
    same: bool = False  # each run prints the reference's output

    @property
    def benchmark(self) -> bool:
        return self.by == BENCHMARK

    # The record's history (in the settings' record, as "timing"):
    #   1: by, pattern, status, matches, same; a journal without it timed by the benchmark's
    #      own lines, each run ending with status 0.
    def to_record(self) -> dict:
        return dataclasses.asdict(self)

    @classmethod
    def from_record(cls, record: dict) -> "Timing":
        from . import fields as f
        f.only(record, [field.name for field in dataclasses.fields(cls)], "the timing")
        made = cls(f.text(record, "by", choices=BYS), f.text(record, "pattern", none=True, longest=1024),
                   f.whole(record, "status", 0, 255, none=True), f.text(record, "matches", none=True, longest=1024),
                   f.flag(record, "same"))
        for field, pattern in (("pattern", made.pattern), ("matches", made.matches)):
            if pattern is not None and problem(pattern, field == "pattern") is not None:
                raise f.BadField(field, problem(pattern, field == "pattern"))
        if (made.by == PRINTED) != (made.pattern is not None):
            raise f.BadField("pattern", "is given where, and only where, a run is timed by what it prints")
        return made


def problem(pattern: str, timed: bool) -> str | None:
    """Why a pattern cannot be used (it does not compile, or, for a time, has no group for
    the number), or None."""
    try:
        compiled = re.compile(pattern)
    except re.error as error:
        return f"it is no regular expression ({error})"
    if timed and compiled.groups < 1:
        return "it has no group: put the number in parentheses, as 'took ([0-9.]+) ms'"
    return None


class NoTime(Exception):
    """The run's output holds no time the pattern finds, or one without a unit."""


def printed_ms(pattern: str, text: str) -> float:
    """The time the pattern finds in the output, in milliseconds; raises NoTime."""
    found = re.search(pattern, text)
    if found is None:
        raise NoTime("no time matching the pattern")
    try:
        number = float(found.group(1))
    except (TypeError, ValueError):
        raise NoTime(f"{found.group(1)!r} where the pattern's first group is, which is no number") from None
    unit = found.groupdict().get("unit")
    if unit is None:
        named = UNIT.match(found.string, found.end(1), found.end()) or UNIT.match(found.string, found.end(1))
        unit = named.group(1) if named else None
    if unit not in UNITS:
        raise NoTime(f"a number, {number:g}, in no unit the pattern names (ms, s, us, ns, min: after the number, or "
                     f"as a group named unit)")
    return number * UNITS[unit]
