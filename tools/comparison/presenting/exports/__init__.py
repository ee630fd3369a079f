"""The files a comparison leaves in its folder: a closed set of formats, each one module of
this package that has PLACE (where it comes in the list of files written), NAMES (every
file it may write) and files(comparison), which returns [(file name, bytes, note or
None)] and writes nothing. A new format is a new module here; modules whose names start
with "_" are helpers.

Each file is written aside and renamed into place, so that a reader never finds half of
one, and whatever an export may write but did not this time is removed, so that a folder
never mixes the files of two comparisons."""

import dataclasses
import importlib
import os
import pkgutil
from pathlib import Path

from ...deciding.analysis import Analysis
from ...errors import ExportUnwritable
from ...records.model import Machine, Program, Run
from ...settings import Settings


@dataclasses.dataclass(frozen=True)
class Comparison:
    """Everything an export is made from."""
    design: object  # designs.Plain or a kind of it
    programs: tuple[Program, ...]
    runs: tuple[Run, ...]
    analysis: Analysis
    machine: Machine
    ended: str | None  # when its last run ended, ISO 8601 in UTC; None when none did
    containment: str | None  # how its runs were held, the last time any were made
    incomplete: str | None  # why it is incomplete; None when it ran to its end

    @property
    def settings(self) -> Settings:
        return self.design.settings


def formats() -> list:
    found = [importlib.import_module(f"{__name__}.{m.name}") for m in pkgutil.iter_modules(__path__)
             if not m.name.startswith("_")]
    return sorted(found, key=lambda module: module.PLACE)


def write_all(out: Path, comparison: Comparison) -> tuple[list[str], list[ExportUnwritable]]:
    """Writes every export that can be written; returns what was written, and an error for
    each file that could not be."""
    written, errors = [], []
    for module in formats():
        made = module.files(comparison)
        for name, data, note in made:
            try:
                write_whole(out / name, data)
                written.append(name if note is None else f"{name} ({note})")
            except OSError as error:
                errors.append(ExportUnwritable(out / name, error.strerror))
        for stale in set(module.NAMES) - {name for name, _, _ in made}:
            (out / stale).unlink(missing_ok=True)
    return written, errors


def write_whole(path: Path, data: bytes):
    aside = path.with_name(f".{path.name}.part")
    try:
        aside.write_bytes(data)
        os.replace(aside, path)
    except OSError:
        aside.unlink(missing_ok=True)
        raise


def remove_all(out: Path):
    """Removes every file of an earlier comparison in the folder, before a new one."""
    for module in formats():
        for name in module.NAMES:
            (out / name).unlink(missing_ok=True)
