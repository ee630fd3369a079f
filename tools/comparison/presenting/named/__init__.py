"""The exports a user names on the command line (--export-json FILE, ...), beside the files of
the comparison's folder, in the forms that scripts written for hyperfine read: a closed set
of formats, each one module of this package with OPTION (its option), DEST (argparse's name
for it), HELP, and text(comparison) -> bytes, which writes nothing. A new format is a new
module here; modules whose names start with "_" are helpers.

Each file is written aside and renamed into place, so that a reader never finds half of
one; a file that cannot be written is said, by name."""

import importlib
import os
import pkgutil
from pathlib import Path

from ...errors import ExportUnwritable


def formats() -> list:
    found = [importlib.import_module(f"{__name__}.{m.name}") for m in pkgutil.iter_modules(__path__)
             if not m.name.startswith("_")]
    return sorted(found, key=lambda module: module.OPTION)


def write_all(asked: dict, comparison) -> tuple[list[str], list[ExportUnwritable]]:
    """Writes each format asked (module: path); what was written, and an error for each
    file that could not be."""
    written, errors = [], []
    for module, path in asked.items():
        try:
            write_whole(Path(path), module.text(comparison))
            written.append(str(path))
        except OSError as error:
            errors.append(ExportUnwritable(Path(path), error.strerror or str(error)))
    return written, errors


def write_whole(path: Path, data: bytes):
    aside = path.with_name(f".{path.name}.{os.getpid()}.part")
    try:
        fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        with os.fdopen(fd, "wb") as opened:
            opened.write(data)
        os.replace(aside, path)
    except OSError:
        aside.unlink(missing_ok=True)
        raise
