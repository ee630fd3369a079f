"""The programs the project builds, as tools/programs.md lists them (its own text says what
each column means), and where each build puts its program."""

import dataclasses
from pathlib import Path

TOP = Path(__file__).resolve().parents[3]
LIST = Path("tools") / "programs.md"
# The sets tools/bench compares when it is given no names, in the list's order.
COMPARED = ("deliverable", "default")


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str
    set: str  # "deliverable", "default" or "extra"
    runs_on: str  # "native", "windows64" or "windows32"
    compiler: str
    runtime: str  # the mingw-w64 GCC whose runtime a Clang build links; "" otherwise
    packages: tuple[str, ...]
    flags: tuple[str, ...]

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


def entries(top: Path = TOP) -> list[Entry]:
    """Every row of the list's table, in its order."""
    found = []
    rows = [line for line in (top / LIST).read_text().splitlines() if line.startswith("|")]
    for row in rows[2:]:  # the header and the line under it
        name, set_, runs_on, compiler, runtime, packages, flags = (cell.strip() for cell in row.split("|")[1:8])
        found.append(Entry(name, set_, runs_on, compiler, runtime, tuple(packages.split()), tuple(flags.split())))
    return found


def compared(top: Path = TOP) -> list[Entry]:
    """The programs tools/bench compares by default."""
    return [entry for entry in entries(top) if entry.set in COMPARED]


def named(name: str, top: Path = TOP) -> Entry | None:
    return next((entry for entry in entries(top) if entry.name == name), None)
