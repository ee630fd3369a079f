"""The exports a user names on the command line (--export-json FILE, ...), beside the files of
the comparison's folder, in the forms that scripts written for hyperfine read: a closed set
of formats, each one module of this package with OPTION (its option), DEST (argparse's name
for it), HELP, and text(comparison) -> bytes, which writes nothing. A new format is a new
module here; modules whose names start with "_" are helpers.

Each file is written aside and renamed into place, as the folder's are (exports.write_whole),
so that a reader never finds half of one; a file that cannot be written is said, by name."""

import importlib
import pkgutil
from pathlib import Path

from ...base.errors import ExportUnwritable
from ..exports import write_whole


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
