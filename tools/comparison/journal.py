"""The journal: journal.jsonl in the output folder, written as the comparison goes, so that
nothing measured is lost to whatever happens later and an interrupted comparison can be
resumed. Its first line holds the settings and the programs, each later line one run, each
written and flushed to disk as soon as the run has ended.

The format's history:
  1: {"journal": 1, "settings": {"comparison": Settings, "programs": [Program, ...]}},
     then one Run a line, each in its type's record."""

import json
import os
from collections.abc import Sequence
from pathlib import Path

from . import errors
from .model import Program, Run
from .settings import Settings

NAME = "journal.jsonl"
VERSION = 1


class Journal:
    """An open journal that runs are added to."""

    def __init__(self, folder: Path, settings: Settings | None = None, programs: Sequence[Program] = ()):
        """Starts a new journal with the settings and the programs, or, without settings,
        goes on with the one in the folder. Creating the folder and the file here proves
        them writable before the first run."""
        self.path = folder / NAME
        try:
            folder.mkdir(parents=True, exist_ok=True)
            self.file = self.path.open("w" if settings is not None else "a", encoding="utf-8")
            if settings is not None:
                self._write({"journal": VERSION, "settings": {"comparison": settings.to_record(),
                                                              "programs": [p.to_record() for p in programs]}})
        except FileExistsError:
            raise errors.out_is_a_file(folder) from None
        except NotADirectoryError:
            raise errors.out_inside_a_file(folder) from None
        except OSError as error:
            raise errors.out_unwritable(folder, error) from None

    def _write(self, record: dict):
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())

    def add(self, run: Run):
        self._write(run.to_record())

    def close(self):
        self.file.close()


def read(folder: Path) -> tuple[Settings, list[Program], list[Run]]:
    """The settings, the programs and the runs of the journal in `folder`. A last line cut
    short, as a crash can leave it, is left out."""
    path = folder / NAME
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise errors.no_journal(folder, error) from None
    records = []
    for number, line in enumerate(lines, start=1):
        try:
            records.append(json.loads(line))
        except json.JSONDecodeError:
            if number == len(lines):
                break
            raise errors.not_a_journal_line(path, number) from None
    if not records or records[0].get("journal") != VERSION:
        raise errors.not_a_journal(path)
    try:
        recorded = records[0]["settings"]
        settings = Settings.from_record(recorded["comparison"])
        programs = [Program.from_record(p) for p in recorded["programs"]]
    except (KeyError, TypeError) as error:
        raise errors.settings_incomplete(path, error) from None
    try:
        return settings, programs, [Run.from_record(r) for r in records[1:]]
    except (KeyError, TypeError, AttributeError) as error:
        raise errors.run_record_incomplete(path, error) from None
