"""The programs a comparison is given: their names, and what runs each. A program is a name
of the list of programs, a file, or any command: a file with its arguments (split as a
shell would), or with --shell a shell command line; each NAME=... to name it, or named
after its file (a command with arguments, or a shell line, after itself). Parameters
(--parameter-list, --parameter-scan) make a program of each value, {NAME} in its command
replaced by the value."""

import dataclasses
import difflib
import itertools
import os
import shlex
import shutil
import sys
import unicodedata
from collections.abc import Sequence
from pathlib import Path

import programs  # tools/programs.py, the one reader of the list of programs

from ..base import errors
from ..base.model import SHELL, Program
from ..base.settings import LONGEST_NAME
from .steps import put_in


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
    name, command = named(spec)
    if name is None and os.path.exists(spec):
        return None, Path(spec)
    entry = listed_named(command, top) if name is None and "/" not in command else None
    if entry is not None:
        return entry.name, entry.program(top)
    return name, Path(command)


def named(spec: str) -> tuple[str | None, str]:
    """The name given (NAME=...: a name holds no "/", and is no words of a command, as the
    start of `prog --flag=value` is), and the command."""
    if os.path.exists(spec):
        return None, spec
    name, equals, command = spec.partition("=")
    if equals and name and "/" not in name and " " not in name.strip():
        return name, command
    return None, spec


def expanded(parameters: Sequence[tuple[str, Sequence[str]]]) -> list[tuple[tuple[str, str], ...]]:
    """Every combination of the parameters' values, the first parameter's changing slowest;
    one empty one where there are none."""
    return [tuple(zip([n for n, _ in parameters], values)) for values in itertools.product(*[v for _, v in parameters])]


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


def make_programs(specs: Sequence[str | Path], launcher: Sequence[str] | None, top: Path = programs.TOP,
                  shell: bool = False, parameters: Sequence[tuple[str, Sequence[str]]] = ()) -> list[Program]:
    """Programs named as given (NAME=..., or a name of the list) or after their files or
    commands, a program of each combination of the parameters' values for each spec."""
    combinations = expanded(parameters)
    for name, _ in parameters:
        if not any("{" + name + "}" in named(str(spec))[1] for spec in specs):
            raise errors.ParameterUnused(name)
    made = []
    for spec in specs:
        given, command = named(str(spec))
        for values in combinations if any("{" + n + "}" in command for n, _ in parameters) else [()]:
            made.append(make_one(str(spec), given, put_in(command, values), values, launcher, top, shell))
    defaults = program_names([p.path for p in made])
    made = [p if p.name is not None else dataclasses.replace(p, name=default) for p, default in zip(made, defaults)]
    for program in made:
        why = name_problem(program.name)
        if why is not None:
            raise errors.BadName(program.name, why)
    names = [p.name for p in made]
    if len(set(names)) != len(names):
        raise errors.NamesShared(tuple(sorted({n for n in names if names.count(n) > 1})))
    return made


def make_one(spec: str, given: str | None, command: str, values, launcher, top: Path, shell: bool) -> Program:
    """One program: its file found, with its arguments or as a shell line. A program given
    by its file alone is left unnamed here (None), to be named after its file."""
    label = given if given is not None else spec
    if shell:
        # The file its first word names, where it names one, is the one held to its checksum.
        first = command.split()[:1]
        try:
            path = found(first[0], given, spec, top, False) if first else Path(SHELL)
        except (errors.NoSuchProgram, errors.NotInTheList, errors.IsADirectory):
            path = Path(SHELL)
        name = given if given is not None else command
        return Program(with_values(name, values, given), path.resolve(), (), shell=command, parameters=values)
    try:
        words = shlex.split(command) if not os.path.exists(command) else [command]
    except ValueError as error:
        raise errors.BadCommand(label, command, str(error)) from None
    if not words:
        raise errors.BadCommand(label, command, "it names no program")
    alone = len(words) == 1
    path = found(words[0], given, spec, top, alone)
    label = given if given is not None else (path.stem if alone else command)
    runner = launcher_for(label, path, launcher)
    if not runner and not os.access(path, os.X_OK):
        raise errors.NotExecutable(label, path)
    name = given if given is not None else (None if alone and not values else command)
    return Program(with_values(name, values, given) if name is not None else None, path.resolve(), runner,
                   args=tuple(words[1:]), parameters=values)


def with_values(name: str, values, given: str | None) -> str:
    """A program made of a parameter's value: its given name with the values after it (a
    command is named by itself, the values in it)."""
    if not values or given is None:
        return name
    return " ".join([name, *(f"{k}={v}" for k, v in values)])


def found(word: str, given: str | None, spec: str, top: Path, alone: bool) -> Path:
    """The file a command's first word names: a name of the list (given alone), a path, or
    a program on PATH, as a shell finds it."""
    entry = listed_named(word, top) if given is None and alone and "/" not in word else None
    path = entry.program(top) if entry is not None else Path(word)
    if entry is None and "/" not in word and not path.exists():
        on_path = shutil.which(word)
        path = Path(on_path) if on_path else path
    label = given if given is not None else (entry.name if entry is not None else Path(word).stem if alone else spec)
    if path.is_dir():
        raise errors.IsADirectory(label, path)
    if not path.is_file():
        entries = [e.name for e in listed(top)]
        if "/" not in spec and "=" not in spec and " " not in spec and label not in entries:
            # A bare word that is no file is a name of the list, or most likely a misspelt one:
            # said as tools/bench says it.
            raise errors.NotInTheList(label, tuple(entries), close_name(label, entries))
        raise errors.NoSuchProgram(label, path, label in entries)
    return path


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
