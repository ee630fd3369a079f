"""The programs a comparison is given: their names, and what runs each file."""

import os
import shutil
import sys
from collections.abc import Sequence
from pathlib import Path

from .. import errors
from ..records.model import Program
from . import programs


def default_specs(top: Path) -> list[str]:
    """The programs tools/bench compares by default, by their names in the list."""
    return [entry.name for entry in programs.compared(top)]


def split_spec(spec: str, top: Path = programs.TOP) -> tuple[str | None, Path]:
    """NAME=PATH, a bare PATH, or the name of a program of the list, which stands for where
    its build puts it. A file of that name, or whose own name holds "=", is taken as a path."""
    if os.path.exists(spec):
        return None, Path(spec)
    name, equals, path = spec.partition("=")
    if equals and name and "/" not in name:
        return name, Path(path)
    entry = programs.named(spec, top) if "/" not in spec else None
    if entry is not None:
        return entry.name, entry.program(top)
    return None, Path(spec)


def program_names(paths: Sequence[Path]) -> list[str]:
    """Each file's stem, or where two share one, their whole file names, or where those
    too are shared, their folder and file name."""
    names = [p.stem for p in paths]
    for better in (lambda p: p.name, lambda p: f"{p.parent.name}/{p.name}"):
        names = [better(p) if names.count(n) > 1 else n for p, n in zip(paths, names)]
    return names


def launcher_for(name: str, path: Path, launcher: Sequence[str] | None) -> tuple[str, ...]:
    """What runs the file: `launcher` for a .exe, or Wine where the host is not Windows
    and no launcher is given; nothing for any other file, which runs by itself."""
    if path.suffix.lower() != ".exe":
        return ()
    if launcher is not None:
        return tuple(launcher)
    if sys.platform == "win32":
        return ()
    wine = shutil.which("wine")
    if wine is None:
        raise errors.needs_wine(name, path)
    return (wine,)


def make_programs(specs: Sequence[str | Path], launcher: Sequence[str] | None,
                  top: Path = programs.TOP) -> list[Program]:
    """Programs named as given (NAME=PATH, or a name of the list) or after their files."""
    given = [split_spec(str(spec), top) for spec in specs]
    paths = [path for _, path in given]
    names = [name or default for (name, _), default in zip(given, program_names(paths))]
    made = []
    for name, path in zip(names, paths):
        if path.is_dir():
            raise errors.is_a_directory(name, path)
        if not path.is_file():
            raise errors.no_such_program(name, path, programs.named(name, top) is not None)
        runner = launcher_for(name, path, launcher)
        if not runner and not os.access(path, os.X_OK):
            raise errors.not_executable(name, path)
        made.append(Program(name, path.resolve(), runner))
    if len(set(names)) != len(names):
        raise errors.names_shared(sorted({n for n in names if names.count(n) > 1}))
    return made
