"""The comparison's data: the programs it runs and the runs it made. Plain values, shared
by the runner that makes them, the journal that keeps them and the analysis that reads
them. Each type owns its stored form: to_record() gives the JSON object that the journal
and results.json hold, from_record() reads it back, and both are used by every writer and
reader alike."""

import dataclasses
import shlex
from pathlib import Path

from ..running.checks import PASSES


@dataclasses.dataclass(frozen=True)
class Program:
    name: str
    path: Path
    launcher: tuple[str, ...]  # what runs the file, empty to run it directly
    passes: int = PASSES  # what its header must announce
    sha256: str | None = None  # of the file, as the comparison began
    build: dict | None = None  # how it was built, where its build tree says (builds.build_info)
    # For a placement variant: the program it is of, and how far its code was moved.
    base: str | None = None
    offset: int | None = None

    @property
    def command(self) -> list[str]:
        return [*self.launcher, str(self.path)]

    @property
    def uses_wine(self) -> bool:
        return bool(self.launcher) and Path(self.launcher[0]).name.startswith("wine")

    # The record's history:
    #   1: name, path, command (for the reader: launcher and path as one shell line),
    #      launcher, passes, sha256, build.
    #   2: base and offset added, null for a program that is not a placement variant.
    def to_record(self) -> dict:
        return {"name": self.name, "path": str(self.path), "command": shlex.join(self.command),
                "launcher": list(self.launcher), "passes": self.passes, "sha256": self.sha256,
                "build": self.build, "base": self.base, "offset": self.offset}

    @classmethod
    def from_record(cls, record: dict) -> "Program":
        return cls(record["name"], Path(record["path"]), tuple(record["launcher"]), record["passes"],
                   record["sha256"], record.get("build"), record.get("base"), record.get("offset"))


@dataclasses.dataclass(frozen=True)
class Output:
    """What a run wrote to one stream: the first bytes of it, and how many there were."""
    kept: bytes
    size: int

    @property
    def cut(self) -> int:
        return self.size - len(self.kept)


@dataclasses.dataclass(frozen=True)
class Run:
    program: str
    index: int  # place of its round in the plan, warm-up rounds included, 0-based
    round: int  # 1-based among the counted rounds; 0 for warm-up
    position: int  # place in the round's order, 1-based
    wall_s: float
    status: int | None  # None when it never ended by itself
    stdout: Output
    stderr: Output
    reported_ms: int | None  # None when a check failed
    error: str | None
    # How busy the machine's other processors were while it ran, 0 to 1: work elsewhere
    # slows a run even on a processor of its own. None where it cannot be read.
    machine_busy: float | None = None
    started: float | None = None  # when it started, in seconds since 1970 (UTC); None in older records
    held: str | None = None  # how its processes were held (containment's name for it); None in older records

    @property
    def counted(self) -> bool:
        return self.round > 0 and self.error is None

    # The record's history:
    #   1: program, index, round, position, counted (derived, for readers of the file),
    #      reported_ms, wall_s, status, error, machine_busy, and each stream as its kept
    #      bytes in Latin-1 (every byte one character) with its whole size.
    #   2: started and held added; a record without them reads them as None.
    def to_record(self) -> dict:
        return {"program": self.program, "index": self.index, "round": self.round, "position": self.position,
                "counted": self.counted, "reported_ms": self.reported_ms, "wall_s": self.wall_s,
                "status": self.status, "error": self.error, "machine_busy": self.machine_busy,
                "started": self.started, "held": self.held,
                "stdout": self.stdout.kept.decode("latin-1"), "stdout_bytes": self.stdout.size,
                "stderr": self.stderr.kept.decode("latin-1"), "stderr_bytes": self.stderr.size}

    @classmethod
    def from_record(cls, record: dict) -> "Run":
        return cls(record["program"], record["index"], record["round"], record["position"], record["wall_s"],
                   record["status"], Output(record["stdout"].encode("latin-1"), record["stdout_bytes"]),
                   Output(record["stderr"].encode("latin-1"), record["stderr_bytes"]),
                   record["reported_ms"], record["error"], record["machine_busy"], record.get("started"),
                   record.get("held"))


# What tells one processor from another, as /proc/cpuinfo names it and as the record does.
CPU_FIELDS = ("vendor", "model", "family", "model_number", "stepping", "microcode")


@dataclasses.dataclass(frozen=True)
class Machine:
    """The machine a comparison's runs are made on: the figures of two machines compare
    only where these agree, since code placement and the rest move with the processor."""
    cpu_model: str
    cpu: tuple[tuple[str, str], ...]  # (field, value) of CPU_FIELDS, as /proc/cpuinfo gives them
    cpu_count: int | None
    os: str
    kernel: str
    python: str
    wine: str | None  # `wine --version`, where a program runs under it

    def identity(self) -> tuple:
        """What must agree for runs to be one machine's: the processor, the kernel, Wine."""
        return self.cpu, self.kernel, self.wine

    def cpu_field(self, name: str) -> str | None:
        return dict(self.cpu).get(name)

    # The record's history:
    #   1: cpu_model, cpu (an object of CPU_FIELDS), cpu_count, os, kernel, python, wine;
    #      results.json of format 2 held it as "metadata", with ended and containment inside.
    def to_record(self) -> dict:
        return {"cpu_model": self.cpu_model, "cpu": dict(self.cpu), "cpu_count": self.cpu_count, "os": self.os,
                "kernel": self.kernel, "python": self.python, "wine": self.wine}

    @classmethod
    def from_record(cls, record: dict) -> "Machine":
        cpu = record.get("cpu") or {}
        return cls(str(record.get("cpu_model") or cpu.get("model") or "?"),
                   tuple((k, str(cpu[k])) for k in CPU_FIELDS if k in cpu), record.get("cpu_count"),
                   str(record.get("os", "")), str(record.get("kernel", "")), str(record.get("python", "")),
                   record.get("wine"))
