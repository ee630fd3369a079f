"""What a program is: its file's checksum, and how it was built, read from its build tree."""

import dataclasses
import hashlib
import json
from pathlib import Path

from ..records.model import Program


def build_tree(program: Program, top: Path) -> Path | None:
    """The build folder a program came from: its own folder, or for a deliverable
    collected in dist/, the preset's folder of the same name."""
    for folder in (program.path.parent, top / "build" / program.name):
        if (folder / "build-info.json").is_file():
            return folder
    return None


def build_info(program: Program, top: Path) -> dict | None:
    """The compiler, its version, the target and the flags, as the build recorded them."""
    folder = build_tree(program, top)
    if folder is None:
        return None
    info = json.loads((folder / "build-info.json").read_text())
    return {"build_tree": str(folder), **info}


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def described(program: Program, top: Path) -> Program:
    """The program with its checksum and its build, and the passes its header must
    announce: those its build recorded, since a study build with a heavier or lighter
    workload announces its own count."""
    info = build_info(program, top)
    passes = int(info["passes"]) if info and str(info.get("passes", "")).isdigit() else program.passes
    return dataclasses.replace(program, passes=passes, sha256=sha256(program.path), build=info)
