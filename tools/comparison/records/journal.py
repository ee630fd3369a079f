"""The journal: journal.jsonl in the output folder, written as the comparison goes, so that
nothing measured is lost to whatever happens later and an interrupted comparison can be
resumed. Its first line holds the settings and the programs, each later line one run.

A run counts once its line is on disk: each line is written whole and flushed to disk
(fsync) before the runner goes on, and a line that cannot be written whole is taken back,
so that a full disk never leaves half a line. A line cut short all the same (the machine
lost power, the runner was killed mid-write) is cut off when the journal is resumed, and
its run is made again.

The format's history:
  1: {"journal": 1, "settings": {"comparison": Settings, "programs": [Program, ...]}},
     then one Run a line, each in its type's record.
  2: the same, with Settings of record 2: the ratios are decided otherwise, so a journal
     of 1 is not resumed.
  3: the first line holds "machine" too, the Machine the runs are made on, taken before
     the first: a comparison is one machine's, and its exports say which. A journal of 2
     still reads, with no machine."""

import dataclasses
import json
import os
import shutil
from collections.abc import Sequence
from pathlib import Path

from .. import errors
from ..deciding import plan
from ..settings import Settings
from .model import Machine, Program, Run

NAME = "journal.jsonl"
VERSION = 3
READS = (2, 3)  # the formats it reads back


@dataclasses.dataclass(frozen=True)
class Contents:
    """What a journal holds."""
    settings: Settings
    programs: list[Program]
    runs: list[Run]
    machine: Machine | None  # None in a journal of format 2


class Journal:
    """An open journal that runs are added to."""

    def __init__(self, folder: Path, settings: Settings | None = None, programs: Sequence[Program] = (),
                 machine: Machine | None = None):
        """Starts a new journal with the settings, the programs and the machine, or, without
        settings, goes on with the one in the folder, whose last line must be whole (repair())."""
        self.path = folder / NAME
        flags = os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if settings is not None else os.O_APPEND)
        try:
            self.fd = os.open(self.path, flags, 0o644)
        except OSError as error:
            raise errors.OutUnwritable(folder, error.strerror) from None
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

    def add(self, run: Run):
        self._write(run.to_record())

    def close(self):
        os.close(self.fd)


def free_bytes(path: Path) -> int | None:
    try:
        return shutil.disk_usage(path.parent).free
    except OSError:
        return None


def prepare(folder: Path) -> Path:
    """The output folder of a new comparison, made if need be."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise errors.OutIsAFile(folder) from None
    except NotADirectoryError:
        raise errors.OutInsideAFile(folder) from None
    except OSError as error:
        raise errors.OutUnwritable(folder, error.strerror) from None
    if not folder.is_dir():
        raise errors.OutIsAFile(folder)
    return folder


def line_count(folder: Path) -> int:
    try:
        with (folder / NAME).open("rb") as journal:
            return sum(1 for _ in journal)
    except OSError:
        return 0


def repair(folder: Path) -> errors.Notice | None:
    """Makes the journal's last line whole before a resume appends to it: a line that
    only lacks its newline gets one, a line cut short is cut off. Says what it did."""
    path = folder / NAME
    try:
        data = path.read_bytes()
    except OSError as error:
        raise errors.NoJournal("--resume", folder, error.strerror) from None
    if not data or data.endswith(b"\n"):
        return None
    start = data.rfind(b"\n") + 1
    try:
        json.loads(data[start:])
    except ValueError:
        with path.open("r+b") as journal:
            journal.truncate(start)
        return errors.TornLineCut(path, len(data) - start)
    with path.open("ab") as journal:
        journal.write(b"\n")
    return errors.NewlineCompleted(path)


def read(folder: Path, option: str = "--resume") -> Contents:
    """The settings, the programs, the runs and the machine of the journal in `folder`, once
    they are found to fit together. A last line cut short, as a crash can leave it, is left
    out. `option` is what asked for it, for the message when there is none."""
    path = folder / NAME
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise errors.NoJournal(option, folder, getattr(error, "strerror", None) or str(error)) from None
    records = []
    for number, line in enumerate(lines, start=1):
        try:
            records.append(json.loads(line))
        except json.JSONDecodeError:
            if number == len(lines):
                break
            raise errors.BadJournal(path, number, errors.NOT_A_LINE) from None
    if not records or not isinstance(records[0], dict) or "journal" not in records[0]:
        raise errors.BadJournal(path, None, errors.NOT_A_JOURNAL)
    if records[0]["journal"] not in READS:
        raise errors.BadJournal(path, None, errors.OTHER_FORMAT, str(records[0]["journal"]))
    try:
        recorded = records[0]["settings"]
        settings = Settings.from_record(recorded["comparison"])
        programs = [Program.from_record(p) for p in recorded["programs"]]
        machine = Machine.from_record(records[0]["machine"]) if records[0].get("machine") else None
    except (KeyError, TypeError, AttributeError) as error:
        raise errors.BadJournal(path, 1, errors.SETTINGS_INCOMPLETE, str(error)) from None
    try:
        runs = [Run.from_record(r) for r in records[1:]]
    except (KeyError, TypeError, AttributeError) as error:
        raise errors.BadJournal(path, None, errors.RUN_INCOMPLETE, str(error)) from None
    check_fits(path, settings, programs, runs)
    return Contents(settings, programs, runs, machine)


def check_fits(path: Path, settings: Settings, programs: Sequence[Program], runs: Sequence[Run]):
    """Refuses runs that the comparison's own settings could not have made: of a program
    it does not compare, in a round it does not plan or under the wrong round number, or
    a second run of one program in one round."""
    names = {p.name for p in programs}
    seen = set()
    for number, run in enumerate(runs, start=2):
        if run.program not in names:
            raise errors.BadJournal(path, number, errors.NOT_COMPARED, run.program)
        if not 0 <= run.index < settings.warmup + settings.last_round or \
                run.round != plan.round_number(settings, run.index):
            raise errors.BadJournal(path, number, errors.NOT_PLANNED, f"round {run.round} (index {run.index})")
        if (run.index, run.program) in seen:
            raise errors.BadJournal(path, number, errors.SECOND_RUN, run.program)
        seen.add((run.index, run.program))
