"""What a reader of the results needs to judge them: the machine, Wine, and how each
program was built, read from its build tree."""

import hashlib
import json
import os
import platform
import shlex
import subprocess
from pathlib import Path

from .model import Program


def first_line(command: list[str]) -> str | None:
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = (done.stdout or done.stderr).strip().splitlines()
    return lines[0] if done.returncode == 0 and lines else None


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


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


def machine(uses_wine: bool) -> dict:
    uname = platform.uname()
    return {
        "cpu_model": cpu_model(),
        "cpu_count": os.cpu_count(),
        "os": f"{uname.system} {uname.release} {uname.version} {uname.machine}",
        "python": platform.python_version(),
        "wine": first_line(["wine", "--version"]) if uses_wine else None,
    }


def expected_passes(program: Program, top: Path) -> int | None:
    """The passes the program's build made it run, where its build recorded them: a
    study build with a heavier or lighter workload announces its own count."""
    info = build_info(program, top)
    return int(info["passes"]) if info and str(info.get("passes", "")).isdigit() else None


def program_record(program: Program, top: Path, digest: str) -> dict:
    return {"name": program.name, "path": str(program.path), "command": shlex.join(program.command),
            "launcher": list(program.launcher), "passes": program.passes,
            "sha256": digest, "build": build_info(program, top)}
