"""What a program is: its file's checksum, and how it was built, read from its build tree."""

import dataclasses
import hashlib
import json
from pathlib import Path

from .. import errors
from ..records.model import Program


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


def sha256(path: Path) -> str:
    """A program's file's SHA-256, read in blocks."""
    with open(path, "rb") as opened:
        return hashlib.file_digest(opened, "sha256").hexdigest()


def described(program: Program, top: Path) -> Program:
    """The program with its checksum and its build, and the passes its header must
    announce: those its build recorded, since a study build with a heavier or lighter
    workload announces its own count."""
    checksum = sha256(program.path)
    info = build_info(program, top, checksum)
    passes = int(info["passes"]) if info and str(info.get("passes", "")).isdigit() else program.passes
    return dataclasses.replace(program, passes=passes, sha256=checksum, build=info)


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
