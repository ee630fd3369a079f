"""The files a comparison leaves in its folder: a closed set of formats, each one module of
this package that has PLACE (where it comes in the list of files written), NAMES (every
file it may write) and files(comparison), which returns [(file name, bytes, note or
None)] and writes nothing. A new format is a new module here; modules whose names start
with "_" are helpers.

Each file is written aside (created afresh, never through a name a stranger left) and
renamed into place, so that a reader never finds half of one, and whatever an export may
write but did not this time is removed, so that a folder never mixes the files of two
comparisons. Last comes exports.sha256 (in sha256sum's own form): each export's checksum
and the journal's they were made from, so that a set cut short by a kill, or left beside a
journal that went on, is told from a whole one and written again."""

import dataclasses
import hashlib
import importlib
import os
import pkgutil
import re
from pathlib import Path

from ...deciding.analysis import Analysis
from ...base.errors import ExportUnwritable
from ...base.model import Machine, Program, Run, Stopped
from ...base.settings import JOURNAL_FILE, Settings


@dataclasses.dataclass(frozen=True)
class Comparison:
    """Everything an export is made from."""
    design: object  # designs.Design: its rule, words and columns
    programs: tuple[Program, ...]
    runs: tuple[Run, ...]
    analysis: Analysis
    machine: Machine
    ended: str | None  # when its last run ended, ISO 8601 in UTC; None when none did
    containment: str | None  # how its runs were held, the last time any were made
    incomplete: str | None  # why it is incomplete; None when it ran to its end
    why: str | None = None  # why it ended, by its own rule (sampling's ends), when it did
    # The runs its figures are made of, by (round index, program): a lane's run beyond the
    # comparison's end, or a settled program's beyond its look, is kept but not counted.
    counted_runs: frozenset[tuple[int, str]] | None = None
    stopped: tuple[Stopped, ...] = ()  # the runs stopped before they ended

    def counts(self, run: Run) -> bool:
        if self.counted_runs is None:
            return run.counted
        return (run.index, run.program) in self.counted_runs

    def counted(self) -> list[Run]:
        """The runs its figures are made of, in the order they were made."""
        return [run for run in self.runs if self.counts(run)]

    def run_records(self) -> list[dict]:
        """Each run's record with whether the figures count it, as results.json and the
        history keep them."""
        return [{**run.to_record(), "counted": self.counts(run)} for run in self.runs]

    @property
    def settings(self) -> Settings:
        return self.design.settings


def formats() -> list:
    """The folder's formats: each module here with a PLACE, in that order (the step summary
    and a merge's files live here too, written by their own callers)."""
    found = [importlib.import_module(f"{__name__}.{m.name}") for m in pkgutil.iter_modules(__path__)
             if not m.name.startswith("_")]
    return sorted((module for module in found if hasattr(module, "PLACE")), key=lambda module: module.PLACE)


MANIFEST = "exports.sha256"
JOURNAL = JOURNAL_FILE
LINE = re.compile(r"([0-9a-f]{64})  (\S+)")


def write_all(out: Path, comparison: Comparison) -> tuple[list[str], list[ExportUnwritable]]:
    """Writes every export that can be written, then the manifest of them; returns what was
    written, and an error for each file that could not be."""
    written, errors, sums = [], [], {}
    for module in formats():
        made = module.files(comparison)
        # Listed whether or not it could be written, so that one missing tells.
        sums.update((name, hashlib.sha256(data).hexdigest()) for name, data, _ in made)
        done, failed = write_files(out, made, module.NAMES)
        written += done
        errors += failed
    journal = checksum(out / JOURNAL)
    if journal is not None:
        lines = [f"{journal}  {JOURNAL}", *(f"{value}  {name}" for name, value in sums.items())]
        try:
            write_whole(out / MANIFEST, ("\n".join(lines) + "\n").encode())
        except OSError as error:
            errors.append(ExportUnwritable(out / MANIFEST, error.strerror))
    return written, errors


def write_files(out: Path, made, names) -> tuple[list[str], list[ExportUnwritable]]:
    """Writes each (name, data, note) made that can be written, and removes each of `names`
    not made this time, which would be taken for this time's; what was written, and an
    error for each file that could not be."""
    written, errors = [], []
    for name, data, note in made:
        try:
            write_whole(out / name, data)
            written.append(name if note is None else f"{name} ({note})")
        except OSError as error:
            errors.append(ExportUnwritable(out / name, error.strerror))
    for stale in set(names) - {name for name, _, _ in made}:
        (out / stale).unlink(missing_ok=True)
    return written, errors


def write_whole(path: Path, data: bytes):
    aside = path.with_name(f".{path.name}.part")
    aside.unlink(missing_ok=True)
    try:
        fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        with os.fdopen(fd, "wb") as opened:
            opened.write(data)
        os.replace(aside, path)
    except OSError:
        aside.unlink(missing_ok=True)
        raise


def checksum(path: Path) -> str | None:
    """A file's SHA-256, read in blocks (an export may have grown to gigabytes in a folder
    someone else had), never through a link, nor waiting on a FIFO; None for no such file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as opened:
        try:
            return hashlib.file_digest(opened, "sha256").hexdigest()
        except OSError:
            return None


def stale(out: Path) -> list[str]:
    """The exports in the folder that do not belong to its journal as it stands, by the
    manifest written after them: all of them where it is missing or names another journal;
    none where they are whole."""
    every = [name for module in formats() for name in module.NAMES]
    present = [name for name in every if os.path.lexists(out / name)]
    listed = {}
    try:
        fd = os.open(out / MANIFEST, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as opened:
            for line in opened.read(65536).decode("ascii", "replace").splitlines():
                found = LINE.fullmatch(line)
                if found and (found[2] in every or found[2] == JOURNAL):
                    listed[found[2]] = found[1]
    except OSError:
        pass
    if listed.get(JOURNAL) is None or listed[JOURNAL] != checksum(out / JOURNAL):
        return present or every
    return [name for name in sorted(set(present) | set(listed) - {JOURNAL})
            if name not in listed or checksum(out / name) != listed[name]]


def names_written() -> list[str]:
    """Every name an export may write in a folder, the files aside included."""
    names = [name for module in formats() for name in module.NAMES] + [MANIFEST]
    return [n for name in names for n in (name, f".{name}.part")]


def remove_all(out: Path):
    """Removes every file of an earlier comparison in the folder, before a new one."""
    for name in names_written():
        (out / name).unlink(missing_ok=True)
