"""The programs a comparison is given: their names, and what runs each file."""

import difflib
import os
import shutil
import sys
import unicodedata
from collections.abc import Sequence
from pathlib import Path

import programs  # tools/programs.py, the one reader of the list of programs

from .. import errors
from ..records.model import Program
from ..settings import LONGEST_NAME


def default_specs(top: Path) -> list[str]:
    """The programs tools/bench compares by default, by their names in the list."""
    return [entry.name for entry in listed(top) if entry.set in programs.COMPARED]


def listed(top: Path) -> list[programs.Entry]:
    """The rows of the project's list of programs; a row it cannot read stops the comparison."""
    try:
        return programs.entries(top)
    except programs.ListError as error:
        raise errors.BadProgramList(error.path, error.line, error.why) from None


def listed_named(name: str, top: Path) -> programs.Entry | None:
    return next((entry for entry in listed(top) if entry.name == name), None)


def build_names(specs: Sequence[str], top: Path = programs.TOP) -> list[str]:
    """The programs of the list that specs name, to build (the list's default ones for
    none): each must be a name of the list."""
    names = list(specs) or default_specs(top)
    for name in names:
        if listed_named(name, top) is None:
            entries = [e.name for e in listed(top)]
            raise errors.NotInTheList(name, tuple(entries), close_name(name, entries))
    return names


def split_spec(spec: str, top: Path = programs.TOP) -> tuple[str | None, Path]:
    """NAME=PATH, a bare PATH, or the name of a program of the list, which stands for where
    its build puts it. A file of that name, or whose own name holds "=", is taken as a path."""
    if os.path.exists(spec):
        return None, Path(spec)
    name, equals, path = spec.partition("=")
    if equals and name and "/" not in name:
        return name, Path(path)
    entry = listed_named(spec, top) if "/" not in spec else None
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
        raise errors.NeedsWine(name, path)
    return (wine,)


def make_programs(specs: Sequence[str | Path], launcher: Sequence[str] | None,
                  top: Path = programs.TOP) -> list[Program]:
    """Programs named as given (NAME=PATH, or a name of the list) or after their files."""
    given = [split_spec(str(spec), top) for spec in specs]
    paths = [path for _, path in given]
    names = [name or default for (name, _), default in zip(given, program_names(paths))]
    made = []
    for spec, name, path in zip(specs, names, paths):
        why = name_problem(name)
        if why is not None:
            raise errors.BadName(name, why)
        if path.is_dir():
            raise errors.IsADirectory(name, path)
        if not path.is_file():
            entries = [e.name for e in listed(top)]
            if "/" not in str(spec) and "=" not in str(spec) and name not in entries:
                # A bare word that is no file is a name of the list, or most likely a misspelt one:
                # said as tools/bench says it.
                raise errors.NotInTheList(name, tuple(entries), close_name(name, entries))
            first = str(path).split()[0] if str(path).split() else ""
            command = first if " " in str(path) and Path(first).is_file() else None
            raise errors.NoSuchProgram(name, path, name in entries, command)
        runner = launcher_for(name, path, launcher)
        if not runner and not os.access(path, os.X_OK):
            raise errors.NotExecutable(name, path)
        made.append(Program(name, path.resolve(), runner))
    if len(set(names)) != len(names):
        raise errors.NamesShared(tuple(sorted({n for n in names if names.count(n) > 1})))
    return made


def name_problem(name: str) -> str | None:
    """Why a name cannot stand for a program, or None: it heads a row of every table and a
    line of every file, so it is seen (not blank), one line, with no character a terminal
    acts on or that hides or reorders text (control and format characters), and no longer
    than the journal's reader takes."""
    if not name.strip():
        return "it is blank"
    if len(name) > LONGEST_NAME:
        return f"it is {len(name)} characters long, more than {LONGEST_NAME}"
    if any(unicodedata.category(c) in ("Cc", "Cf") for c in name):
        return "it holds a control or format character (a new line, an escape, a direction mark)"
    return None


def close_name(given: str, names: Sequence[str]) -> str | None:
    """The name a user most likely meant, where one is close enough to say so."""
    if given in names:
        return None
    found = difflib.get_close_matches(given, names, n=1, cutoff=0.75)
    return found[0] if found else None
