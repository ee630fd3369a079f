"""What a program is: its file's checksum, and how it was built, read from its build tree."""

import dataclasses
import json
from pathlib import Path

from ..base import errors
from ..base.model import Program
from ..system.files import sha256


def build_info(program: Program, top: Path, checksum: str) -> dict | None:
    """The compiler, its version, the target and the flags, as the build recorded them: of
    the build whose own program is this very file (its bytes, for a deliverable collected
    in dist/), found in the file's folder or in the build folder of the program's name. A
    file given a name of the list (NAME=PATH) is described by a build only if it is that
    build's program."""
    for folder in (program.path.parent, top / "build" / program.name):
        try:
            info = json.loads((folder / "build-info.json").read_text())
            own = folder / info["program"]
            if own.is_file() and (own.resolve() == program.path.resolve() or sha256(own) == checksum):
                return {"build_tree": str(folder), **info}
        except (OSError, ValueError, KeyError, TypeError):
            continue
    return None


def described(program: Program, top: Path) -> Program:
    """The program with its checksum and its build, and the passes its header must
    announce: those its build recorded, since a study build with a heavier or lighter
    workload announces its own count."""
    checksum = sha256(program.path)
    info = build_info(program, top, checksum)
    passes = int(info["passes"]) if info and str(info.get("passes", "")).isdigit() else program.passes
    return dataclasses.replace(program, passes=passes, sha256=checksum, build=info)


# What tells a file of this benchmark's programs, as its code holds them: the lines it prints.
LINES = (b" iterations", b" primes in ")


def holds_lines(path: Path) -> bool:
    """Whether the file holds both of the benchmark's lines (their formats, in a build; their
    text, in a script that prints them), read in blocks."""
    seen, tail = set(), b""
    try:
        with open(path, "rb") as opened:
            while block := opened.read(1 << 20):
                data = tail + block
                seen.update(line for line in LINES if line in data)
                if len(seen) == len(LINES):
                    return True
                tail = data[-32:]
    except OSError:
        pass
    return False


def is_benchmark(program: Program, names) -> bool:
    """Whether the program is one of this benchmark's, timed by the time it reports and
    checked for its two lines: named as one of the list (`names`), built by this project,
    or a file that holds the lines the benchmark prints."""
    return program.shell is None and (program.name in names or program.build is not None or
                                      holds_lines(program.path))


def unchanged(program: Program):
    """Stops the comparison when the program's file is not the one it began with (a program
    never described by its checksum has none to hold it to)."""
    if program.sha256 is None:
        return
    try:
        now = sha256(program.path)
    except OSError:
        now = None
    if now != program.sha256:
        raise errors.ProgramChanged(program.name, program.path, program.sha256, now, during=True)
