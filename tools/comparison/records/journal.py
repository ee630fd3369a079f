"""The journal: journal.jsonl in the output folder, written as the comparison goes, so that
nothing measured is lost to whatever happens later and an interrupted comparison can be
resumed. Its first line holds the settings, the programs and the machine, each later line
one run.

A run counts once its line is on disk: each line is written whole and flushed to disk
(fsync) before the runner goes on, and a line that cannot be written whole is taken back,
so that a full disk never leaves half a line. A line cut short all the same (the machine
lost power, the runner was killed mid-write) is cut off when the journal is resumed, and
its run is made again. A journal whose file is gone from the folder (the folder deleted
under the runner) stops the runs, since what is written to it is lost.

Read back, a journal is untrusted input: every field is checked for its type and range,
each run against the plan, and each run's time against its own stored output, so that a
hand-made record can build no verdict; the first field that fails is named with its line.

The format's history:
  1: {"journal": 1, "settings": {"comparison": Settings, "programs": [Program, ...]}},
     then one Run a line, each in its type's record.
  2: the same, with Settings of record 2: the ratios are decided otherwise, so a journal
     of 1 is not resumed.
  3: the first line holds "machine" too, the Machine the runs are made on, taken before
     the first: a comparison is one machine's, and its exports say which. A journal of 2
     still reads, with no machine.
  4: each run holds its lane and processor (Run record 3) and the settings their lanes
     (Settings record 3); a journal of 3 still reads, in one lane.
  5: each run its peak memory (Run record 4), the settings the gate (Settings record 4);
     a journal of 4 still reads, its runs not measured and with no gate.
  6: a run the comparison stopped before it ended has a line of its own, {"stopped":
     Stopped}; a journal of 5 still reads, with none.
  7: the settings say how runs are timed and checked (Settings record 6), each program
     its arguments or shell line (Program record 3), each run its user and system time
     and a time that may be a fraction of a millisecond (Run record 6), the machine what
     starting a process takes (Machine record 2); a journal of 6 still reads, its runs
     timed by the benchmark's lines.
  8: a run made in a resume that went on in another number of lanes says its lanes (Run
     record 7); a journal of 7 still reads, every run in its settings' lanes.
  9: the settings say whether a lane takes a core or a thread (Settings record 8), the
     machine its cores and frequency policy (Machine record 3); a journal of 8 still
     reads, its lanes on every thread and its policy not read.
  10: the settings' order may be "chained" (Settings record 9), each round's runs placed
     by the turn its lane began it in; a journal of 9 still reads, in the order it names.

It is read a line at a time, each at most LONGEST_LINE, so that a crafted file (a sparse
one of gigabytes, say) is refused at its first bad line, never read whole into memory."""

import dataclasses
import hashlib
import json
import os
import shutil
from collections.abc import Sequence
from pathlib import Path

from .. import designs
from ..base import errors
from ..deciding import plan
from ..base.errors import RunFailure
from ..base.run_checks import check_run
from ..base.settings import JOURNAL_FILE, Settings
from ..base import fields
from .folder import open_own
from ..base.model import LOST, Machine, Program, Run, Stopped

NAME = JOURNAL_FILE
VERSION = 10
READS = (2, 3, 4, 5, 6, 7, 8, 9, 10)  # the formats it reads back
# A run's line holds two outputs of at most KEPT_BYTES each, escaped in JSON at most six
# characters a byte: well within this.
LONGEST_LINE = 4 << 20


@dataclasses.dataclass(frozen=True)
class Contents:
    """What a journal holds."""
    settings: Settings
    programs: list[Program]
    runs: list[Run]
    machine: Machine | None  # None in a journal of format 2
    stopped: list[Stopped] = dataclasses.field(default_factory=list)  # none before format 6

    @property
    def lost(self) -> list[int]:
        """The rounds, by index, whose lane was lost mid-round: the loop counts them nowhere
        and makes each counted one up at the end."""
        return lost_rounds(self.stopped)


def identity(seed: int, runs: Sequence[Run]) -> str:
    """What tells one comparison from another however its folder was copied or named: its
    seed and its first runs, each with when it began and what it reported. A copy, or a
    copy resumed, shares it."""
    first = [(r.index, r.program, r.started, r.reported_ms) for r in runs[:8]]
    return hashlib.sha256(json.dumps([seed, first]).encode()).hexdigest()


def lost_rounds(stopped: Sequence[Stopped]) -> list[int]:
    return sorted({s.index for s in stopped if s.why == LOST})


class Journal:
    """An open journal that runs are added to."""

    def __init__(self, folder: Path, settings: Settings | None = None, programs: Sequence[Program] = (),
                 machine: Machine | None = None):
        """Starts a new journal with the settings, the programs and the machine (the folder
        holding none), or, without settings, goes on with the one in the folder, whose last
        line must be whole (repair())."""
        self.path = folder / NAME
        flags = os.O_WRONLY | (os.O_CREAT | os.O_EXCL if settings is not None else os.O_APPEND)
        try:
            self.fd = open_own(self.path, flags)
        except OSError as error:
            raise errors.OutUnwritable(folder, error.strerror) from None
        self.inode = os.fstat(self.fd).st_ino
        if settings is not None:
            self._write({"journal": VERSION, "settings": {"comparison": settings.to_record(),
                                                          "programs": [p.to_record() for p in programs]},
                         "machine": machine.to_record() if machine is not None else None})

    def _write(self, record: dict):
        line = (json.dumps(record) + "\n").encode()
        end = os.lseek(self.fd, 0, os.SEEK_END)
        try:
            written = 0
            while written < len(line):
                written += os.write(self.fd, line[written:])
            os.fsync(self.fd)
        except OSError as error:
            # Half a line would be read back as a damaged journal: take it back.
            try:
                os.ftruncate(self.fd, end)
            except OSError:
                pass
            raise errors.JournalUnwritable(self.path, error.strerror, free_bytes(self.path)) from None
        self.check_still_there()

    def check_still_there(self):
        """What is written to a journal that no name in its folder leads to is lost."""
        try:
            there = os.lstat(self.path).st_ino == self.inode and os.fstat(self.fd).st_nlink > 0
        except OSError:
            there = False
        if not there:
            raise errors.JournalGone(self.path)

    def add(self, run: Run):
        self._write(run.to_record())

    def add_stopped(self, stopped: Stopped):
        self._write({"stopped": stopped.to_record()})

    def close(self):
        os.close(self.fd)


def free_bytes(path: Path) -> int | None:
    try:
        return shutil.disk_usage(path.parent).free
    except OSError:
        return None


def line_count(folder: Path) -> int:
    try:
        return sum(line.endswith(b"\n") for line in lines_of(folder / NAME, folder, "--out"))
    except errors.ComparisonError:
        return 0


def lines_of(path: Path, folder: Path, option: str):
    """The journal's lines as bytes, one at a time; one longer than any the runner writes is
    refused with its number."""
    try:
        fd = open_own(path, os.O_RDONLY)
    except OSError as error:
        raise errors.NoJournal(option, folder, error.strerror) from None
    with os.fdopen(fd, "rb") as opened:
        number = 0
        while line := opened.readline(LONGEST_LINE + 1):
            number += 1
            if len(line) > LONGEST_LINE:
                raise errors.BadJournal(path, number, errors.NOT_A_LINE)
            yield line


def repair(folder: Path) -> errors.Notice | None:
    """Makes the journal's last line whole before a resume appends to it: a line that only
    lacks its newline gets one, a line cut short is cut off. Says what it did. Its caller
    has read the journal and found the rest of it good."""
    path = folder / NAME
    data = b"".join(lines_of(path, folder, "--resume"))
    if not data or data.endswith(b"\n"):
        return None
    start = data.rfind(b"\n") + 1
    fd = open_own(path, os.O_WRONLY)
    try:
        try:
            parsed(data[start:])
        except ValueError:
            os.ftruncate(fd, start)
            return errors.TornLineCut(path, len(data) - start)
        os.lseek(fd, 0, os.SEEK_END)
        os.write(fd, b"\n")
        return errors.NewlineCompleted(path)
    finally:
        os.close(fd)


def no_constants(name: str):
    raise ValueError(f"{name} is not a number JSON allows")


def parsed(line: bytes):
    """A JSON line, strict: NaN and Infinity are not JSON, and no record holds them; nested
    past what the parser can follow is no record either."""
    try:
        return json.loads(line, parse_constant=no_constants)
    except RecursionError:
        raise ValueError("nested too deep") from None


def read(folder: Path, option: str = "--resume") -> Contents:
    """The settings, the programs, the runs and the machine of the journal in `folder`, once
    every field is found good and they are found to fit together. A last line cut short,
    as a crash can leave it, is left out. `option` is what asked for it, for the message."""
    path = folder / NAME
    records, torn = [], None
    for number, line in enumerate(lines_of(path, folder, option), start=1):
        if torn is not None:
            raise errors.BadJournal(path, torn, errors.NOT_A_LINE)
        try:
            records.append(parsed(line))
        except ValueError:
            torn = number  # only the last line may be one cut short
    if torn == 1:
        raise errors.BadJournal(path, torn, errors.NOT_A_LINE)
    first = records[0] if records else None
    if not isinstance(first, dict) or "journal" not in first:
        raise errors.BadJournal(path, None, errors.NOT_A_JOURNAL)
    if first["journal"] not in READS or isinstance(first["journal"], bool):
        raise errors.BadJournal(path, None, errors.OTHER_FORMAT, str(first["journal"])[:20])
    try:
        recorded = fields.mapping(first, "settings", none=False)
        settings = Settings.from_record(fields.mapping(recorded, "comparison", none=False))
        listed = fields.get(recorded, "programs")
        if not isinstance(listed, list) or not listed:
            raise fields.BadField("programs", "is not a list of programs")
        programs = [Program.from_record(p) for p in listed]
        machine = Machine.from_record(first["machine"]) if first.get("machine") is not None else None
    except fields.BadField as error:
        raise errors.BadJournal(path, 1, errors.BAD_FIELD, str(error)) from None
    runs, stopped, numbers, stopped_numbers = [], [], [], []
    for number, record in enumerate(records[1:], start=2):
        try:
            if isinstance(record, dict) and "stopped" in record and first["journal"] >= 6:
                fields.only(record, ["stopped"], "a stopped run's line")
                stopped.append(Stopped.from_record(fields.mapping(record, "stopped", none=False)))
                stopped_numbers.append(number)
                if stopped[-1].program not in {p.name for p in programs}:
                    raise errors.BadJournal(path, number, errors.NOT_COMPARED, stopped[-1].program[:80])
            else:
                runs.append(Run.from_record(record))
                numbers.append(number)
        except fields.BadField as error:
            raise errors.BadJournal(path, number, errors.BAD_FIELD, str(error)) from None
    check_fits(path, settings, programs, runs, numbers, stopped, stopped_numbers)
    return Contents(settings, programs, runs, machine, stopped)


def check_fits(path: Path, settings: Settings, programs: Sequence[Program], runs: Sequence[Run],
               numbers: Sequence[int], stopped: Sequence[Stopped] = (), stopped_numbers: Sequence[int] = ()):
    """Refuses what the comparison's own settings could not have made: a program twice, a
    run of a program it does not compare, in a round or at a place in the round that its
    plan does not hold (a round lost with its lane made up at the end), a second run of one
    program in one round, or a time that is not what the run's own output says. `numbers`
    are the runs' lines, `stopped_numbers` the stopped runs'."""
    by_name = {p.name: p for p in programs}
    if len(by_name) != len(programs):
        raise errors.BadJournal(path, 1, errors.BAD_FIELD, "programs: two share a name")
    design = designs.rule_of(settings, programs)
    planned = plan.rounds_planned(settings, lost_rounds(stopped))
    for number, run in [*zip(stopped_numbers, stopped), *zip(numbers, runs)]:
        if not 0 <= run.index < planned or run.round != plan.round_number(settings, run.index):
            raise errors.BadJournal(path, number, errors.NOT_PLANNED, f"round {run.round} (index {run.index})")
    turns = plan.turns(settings, design.members, runs)
    seen = set()
    for number, run in zip(numbers, runs):
        if run.program not in by_name:
            raise errors.BadJournal(path, number, errors.NOT_COMPARED, run.program[:80])
        order = plan.order_of(settings, design.members(run.index), run.index, turns[run.index])
        if run.program not in order or order.index(run.program) + 1 != run.position:
            raise errors.BadJournal(path, number, errors.NOT_PLANNED,
                                    f"round {run.round} (index {run.index}) at place {run.position}")
        if (run.index, run.program) in seen:
            raise errors.BadJournal(path, number, errors.SECOND_RUN, run.program)
        seen.add((run.index, run.program))
        if run.error is None:
            try:
                ms = check_run(run.status, run.stdout, run.stderr, run.wall_s, by_name[run.program].passes,
                               settings.timing)
            except RunFailure as failed:
                raise errors.BadJournal(path, number, errors.BAD_FIELD,
                                        f"reported_ms: its own stored output fails a check ({failed})") from None
            if ms != run.reported_ms:
                raise errors.BadJournal(path, number, errors.BAD_FIELD,
                                        f"reported_ms: {run.reported_ms}, where its own stored output says {ms}")
