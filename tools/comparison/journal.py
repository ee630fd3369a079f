"""The journal: journal.jsonl in the output folder, written as the comparison goes, so that
nothing measured is lost to whatever happens later and an interrupted comparison can be
resumed. Its first line holds the settings and the programs, each later line one run, each
written and flushed to disk as soon as the run has ended."""

import json
import os
from pathlib import Path

from .model import Output, Run

NAME = "journal.jsonl"
VERSION = 1


class JournalError(Exception):
    """A journal that cannot be written, read or resumed; the message says why."""


def run_record(run: Run) -> dict:
    """A run as JSON, whole: the journal's lines and results.json's runs."""
    return {"program": run.program, "index": run.index, "round": run.round, "position": run.position,
            "counted": run.counted, "reported_ms": run.reported_ms, "wall_s": run.wall_s,
            "status": run.status, "error": run.error, "machine_busy": run.machine_busy,
            "stdout": run.stdout.kept.decode("latin-1"), "stdout_bytes": run.stdout.size,
            "stderr": run.stderr.kept.decode("latin-1"), "stderr_bytes": run.stderr.size}


def run_from_record(record: dict) -> Run:
    return Run(record["program"], record["index"], record["round"], record["position"], record["wall_s"],
               record["status"], Output(record["stdout"].encode("latin-1"), record["stdout_bytes"]),
               Output(record["stderr"].encode("latin-1"), record["stderr_bytes"]),
               record["reported_ms"], record["error"], record["machine_busy"])


class Journal:
    """An open journal that runs are added to."""

    def __init__(self, folder: Path, settings: dict | None = None):
        """Starts a new journal with `settings`, or, without them, goes on with the one
        in the folder. Creating the folder and the file here proves them writable before
        the first run."""
        self.path = folder / NAME
        try:
            folder.mkdir(parents=True, exist_ok=True)
            self.file = self.path.open("w" if settings is not None else "a", encoding="utf-8")
            if settings is not None:
                self._write({"journal": VERSION, "settings": settings})
        except FileExistsError:
            raise JournalError(f"--out {folder}: is a file, not a folder") from None
        except NotADirectoryError:
            raise JournalError(f"--out {folder}: a part of it is a file, not a folder") from None
        except OSError as error:
            raise JournalError(f"--out {folder}: cannot write there: {error.strerror}") from None

    def _write(self, record: dict):
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())

    def add(self, run: Run):
        self._write(run_record(run))

    def close(self):
        self.file.close()


def read(folder: Path) -> tuple[dict, list[Run]]:
    """The settings and the runs of the journal in `folder`. A last line cut short, as a
    crash can leave it, is left out."""
    path = folder / NAME
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise JournalError(f"--resume {folder}: no journal to resume: {error.strerror}") from None
    records = []
    for number, line in enumerate(lines, start=1):
        try:
            records.append(json.loads(line))
        except json.JSONDecodeError:
            if number == len(lines):
                break
            raise JournalError(f"{path}:{number}: not a journal line") from None
    if not records or records[0].get("journal") != VERSION:
        raise JournalError(f"{path}: not a comparison's journal")
    try:
        return records[0]["settings"], [run_from_record(r) for r in records[1:]]
    except (KeyError, TypeError, AttributeError) as error:
        raise JournalError(f"{path}: a run's record is incomplete ({error})") from None
