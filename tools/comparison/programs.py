"""The six programs the project builds, as tools/programs.txt lists them, and where each
build puts its program."""

import dataclasses
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]


@dataclasses.dataclass(frozen=True)
class Build:
    name: str  # the preset's name, which is also the program's
    kind: str  # "native" for this machine, "windows" for a deliverable

    def executable(self, stem: str) -> str:
        """A program's file name for this build's target: Windows programs end in .exe."""
        return stem + ".exe" if self.kind == "windows" else stem

    def program(self, top: Path = TOP) -> Path:
        """Where the build puts its program: dist/ for a deliverable, its tree otherwise."""
        if self.kind == "windows":
            return top / "dist" / self.executable(self.name)
        return top / "build" / self.name / self.name


def builds(top: Path = TOP) -> list[Build]:
    found = []
    for line in (top / "tools" / "programs.txt").read_text().splitlines():
        words = line.split()
        if words and not words[0].startswith("#"):
            name, kind = words
            found.append(Build(name, kind))
    return found
