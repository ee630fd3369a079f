#!/usr/bin/python3
"""The one reader of tools/programs.md, the list of programs: the runner imports it, and the
shell scripts and the build take their values from it, so that no cell is ever split or
expanded by a shell, nor read three ways.

  tools/programs.py shell        the list as bash declarations (PROGRAMS and PROGRAM_*), to eval
  tools/programs.py cmake NAME   NAME's row as CMake code (bench_* variables), to evaluate
  tools/programs.py check        nothing, once every row reads

A row it cannot read is refused with its line number and why, and the command ends with
status 2."""

import dataclasses
import re
import shlex
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]  # the project's root
LIST = Path("tools") / "programs.md"  # under a project's root
# The sets tools/bench compares when it is given no names, in the list's order.
COMPARED = ("deliverable", "default")
COLUMNS = ("name", "set", "runs on", "compiler", "runtime", "packages", "flags")
SETS = ("deliverable", "default", "extra")
RUNS_ON = ("native", "windows64", "windows32")
# A name becomes a folder's and a file's name, and a compiler a command: letters, digits
# and a few marks, nothing a shell or CMake would read as more than a word.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")
COMMAND = re.compile(r"[A-Za-z0-9_./+-]+")
# Debian's rule for a package's name, with an architecture after a colon (wine32:i386).
PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]+(:[a-z0-9]+)?")


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str
    set: str  # one of SETS
    runs_on: str  # one of RUNS_ON
    compiler: str
    runtime: str  # the mingw-w64 GCC whose runtime a Clang build links; "" otherwise
    packages: tuple[str, ...]
    flags: tuple[str, ...]
    line: int = 0  # where the list holds it

    @property
    def windows(self) -> bool:
        return self.runs_on != "native"

    def executable(self, stem: str) -> str:
        """A program's file name for this entry's target: Windows programs end in .exe."""
        return stem + ".exe" if self.windows else stem

    def program(self, top: Path = TOP) -> Path:
        """Where the build puts its program: dist/ for a deliverable, its tree otherwise."""
        if self.set == "deliverable":
            return top / "dist" / self.executable(self.name)
        return top / "build" / self.name / self.executable(self.name)


class ListError(Exception):
    """A row of the list that cannot be read: where, and why."""

    def __init__(self, path: Path, line: int | None, why: str):
        super().__init__(f"{path}{'' if line is None else f':{line}'}: {why}")
        self.path, self.line, self.why = path, line, why


def cells(row: str) -> list[str]:
    """A table row's cells, between its outer bars."""
    inner = row.strip()
    return [cell.strip() for cell in inner[1:-1].split("|")] if inner.endswith("|") else []


def entry(path: Path, line: int, row: str) -> Entry:
    found = cells(row)
    if len(found) != len(COLUMNS):
        raise ListError(path, line, f"a row of {len(found)} cells, where the list has {len(COLUMNS)} columns "
                                    f"({', '.join(COLUMNS)})")
    name, set_, runs_on, compiler, runtime, packages, flags = found
    if not NAME.fullmatch(name):
        raise ListError(path, line, f"the name {name!r} is not one word of letters, digits and . _ + -")
    if set_ not in SETS:
        raise ListError(path, line, f"{name}: the set {set_!r} is not one of {', '.join(SETS)}")
    if runs_on not in RUNS_ON:
        raise ListError(path, line, f"{name}: 'runs on' {runs_on!r} is not one of {', '.join(RUNS_ON)}")
    for what, command in (("compiler", compiler), ("runtime", runtime)):
        if (command or what == "compiler") and not COMMAND.fullmatch(command):
            raise ListError(path, line, f"{name}: the {what} {command!r} is not a command's name")
    bad = [p for p in packages.split() if not PACKAGE.fullmatch(p)]
    if bad:
        raise ListError(path, line, f"{name}: {bad[0]!r} is not a Debian package's name")
    try:
        split = shlex.split(flags)
    except ValueError as error:
        raise ListError(path, line, f"{name}: its flags do not split into words: {error}") from None
    # CMake keeps a list as one string separated by ";", so a flag holding one would be two.
    if any(";" in flag or "\n" in flag for flag in split):
        raise ListError(path, line, f"{name}: a flag may not hold ';', which the build would read as two")
    return Entry(name, set_, runs_on, compiler, runtime, tuple(packages.split()), tuple(split), line)


def read(path: Path) -> list[Entry]:
    """Every row of the list's table, in its order; the table is the first lines that start
    with '|', its header and the line under it first."""
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise ListError(path, None, f"cannot be read: {getattr(error, 'strerror', None) or error}") from None
    rows = [(n, line) for n, line in enumerate(lines, start=1) if line.lstrip().startswith("|")]
    if len(rows) < 2 or tuple(c.lower() for c in cells(rows[0][1])) != COLUMNS:
        raise ListError(path, rows[0][0] if rows else None, f"no table whose columns are {', '.join(COLUMNS)}")
    found, seen = [], {}
    for line, row in rows[2:]:
        made = entry(path, line, row)
        if made.name in seen:
            raise ListError(path, line, f"{made.name} is listed twice (first on line {seen[made.name]})")
        seen[made.name] = line
        found.append(made)
    return found


def entries(top: Path = TOP) -> list[Entry]:
    """Every row of a project's list."""
    return read(top / LIST)


def compared(top: Path = TOP) -> list[Entry]:
    """The programs tools/bench compares by default."""
    return [entry for entry in entries(top) if entry.set in COMPARED]


def named(name: str, top: Path = TOP) -> Entry | None:
    return next((entry for entry in entries(top) if entry.name == name), None)


def shell(entries: list[Entry]) -> str:
    """Bash declarations of the list, every value quoted: PROGRAMS in the list's order, and
    PROGRAM_SET, PROGRAM_RUNS_ON, PROGRAM_COMPILER, PROGRAM_RUNTIME and PROGRAM_PACKAGES
    (its packages separated by spaces) by name."""
    lines = ["PROGRAMS=(" + " ".join(shlex.quote(e.name) for e in entries) + ")",
             "declare -gA PROGRAM_SET PROGRAM_RUNS_ON PROGRAM_COMPILER PROGRAM_RUNTIME PROGRAM_PACKAGES"]
    for e in entries:
        for variable, value in (("SET", e.set), ("RUNS_ON", e.runs_on), ("COMPILER", e.compiler),
                                ("RUNTIME", e.runtime), ("PACKAGES", " ".join(e.packages))):
            lines.append(f"PROGRAM_{variable}[{shlex.quote(e.name)}]={shlex.quote(value)}")
    return "\n".join(lines) + "\n"


def bracket(value: str) -> str:
    """A CMake bracket argument: taken as it is, whatever it holds."""
    level = "="
    while f"]{level}]" in value:
        level += "="
    return f"[{level}[{value}]{level}]"


def cmake(entries: list[Entry], name: str) -> str:
    """CMake code that sets bench_names (every name), and for the named row bench_set,
    bench_runs_on, bench_compiler, bench_runtime, and bench_packages and bench_extra_flags
    as lists."""
    row = next((e for e in entries if e.name == name), None)
    out = ["set(bench_names " + " ".join(bracket(e.name) for e in entries) + ")"]
    if row is None:
        return "\n".join(out) + "\n"
    for variable, value in (("set", row.set), ("runs_on", row.runs_on), ("compiler", row.compiler),
                            ("runtime", row.runtime)):
        out.append(f"set(bench_{variable} {bracket(value)})")
    out.append("set(bench_packages " + " ".join(map(bracket, row.packages)) + ")")
    out.append("set(bench_extra_flags " + " ".join(map(bracket, row.flags)) + ")")
    out.append("set(bench_found TRUE)")
    return "\n".join(out) + "\n"


def main(argv: list[str]) -> int:
    usage = "usage: programs.py shell | programs.py cmake NAME | programs.py check"
    if not argv or argv[0] not in ("shell", "cmake", "check") or (argv[0] == "cmake") != (len(argv) == 2) or \
            len(argv) > 2:
        print(f"programs.py: {usage}", file=sys.stderr)
        return 2
    try:
        found = entries()
    except ListError as error:
        print(f"programs.py: {error}", file=sys.stderr)
        return 2
    if argv[0] == "shell":
        sys.stdout.write(shell(found))
    elif argv[0] == "cmake":
        sys.stdout.write(cmake(found, argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
