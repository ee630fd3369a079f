"""The comparison's data: the programs it runs and the runs it made. Plain values, shared
by the runner that makes them, the journal that keeps them and the analysis that reads
them. Each type owns its stored form: to_record() gives the JSON object that the journal
and results.json hold, from_record() reads it back, and both are used by every writer and
reader alike."""

import dataclasses
import re
import shlex
from pathlib import Path

from .program_output import KEPT_BYTES, PASSES
from .settings import LONGEST_NAME, MOST_LANES
from . import fields as f

SHA256 = re.compile(r"[0-9a-f]{64}")
# What runs a program given as a shell command line (--shell).
SHELL = "/bin/sh"


@dataclasses.dataclass(frozen=True)
class Program:
    name: str
    path: Path  # the file it runs (of a shell line, the file its first word names, or the shell)
    launcher: tuple[str, ...]  # what runs the file, empty to run it directly
    passes: int = PASSES  # what its header must announce
    sha256: str | None = None  # of the file, as the comparison began
    build: dict | None = None  # how it was built, where its build tree says (builds.build_info)
    # For a placement variant: the program it is of, and how far its code was moved.
    base: str | None = None
    offset: int | None = None
    args: tuple[str, ...] = ()  # given to it after its file
    shell: str | None = None  # the shell command line it is, where it is one
    parameters: tuple[tuple[str, str], ...] = ()  # (name, value) of the parameters it was made with

    @property
    def command(self) -> list[str]:
        if self.shell is not None:
            return [SHELL, "-c", self.shell]
        return [*self.launcher, str(self.path), *self.args]

    @property
    def command_text(self) -> str:
        """The program as a user would type it: its shell line, or its command."""
        return self.shell if self.shell is not None else shlex.join(self.command)

    @property
    def uses_wine(self) -> bool:
        return bool(self.launcher) and Path(self.launcher[0]).name.startswith("wine")

    # The record's history:
    #   1: name, path, command (for the reader: launcher and path as one shell line),
    #      launcher, passes, sha256, build.
    #   2: base and offset added, null for a program that is not a placement variant.
    #   3: args, shell and parameters added (an object of name to value); a record without
    #      them ran its file alone. The command is the whole of what runs.
    def to_record(self) -> dict:
        return {"name": self.name, "path": str(self.path), "command": shlex.join(self.command),
                "launcher": list(self.launcher), "passes": self.passes, "sha256": self.sha256,
                "build": self.build, "base": self.base, "offset": self.offset, "args": list(self.args),
                "shell": self.shell, "parameters": dict(self.parameters)}

    FIELDS = ("name", "path", "command", "launcher", "passes", "sha256", "build", "base", "offset", "args",
              "shell", "parameters")

    @classmethod
    def from_record(cls, record: dict) -> "Program":
        f.only(record, cls.FIELDS, "a program")
        path = f.text(record, "path")
        if not path.startswith("/"):
            raise f.BadField("path", f"{path!r} is not a whole path")
        sha = f.text(record, "sha256")
        if not SHA256.fullmatch(sha):
            raise f.BadField("sha256", f"{sha!r} is not a SHA-256 in hex")
        parameters = f.mapping(record, "parameters", default={}) or {}
        if not all(isinstance(k, str) and isinstance(v, str) and len(k) + len(v) < 1024 for k, v in parameters.items()):
            raise f.BadField("parameters", "is not an object of names to texts")
        made = cls(f.text(record, "name", longest=LONGEST_NAME), Path(path), f.texts(record, "launcher"),
                   f.whole(record, "passes", 1, 10**9), sha, f.mapping(record, "build", default=None),
                   f.text(record, "base", none=True, longest=256, default=None),
                   f.whole(record, "offset", 0, 1 << 20, none=True, default=None),
                   tuple(f.texts(record, "args")) if "args" in record else (),
                   f.text(record, "shell", none=True, longest=1 << 16, default=None), tuple(parameters.items()))
        if not made.name or f.text(record, "command") != shlex.join(made.command):
            raise f.BadField("command", "is not its launcher and path")
        return made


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
    # The time it is compared by, in ms (whole, as a benchmark reports it); None when a
    # check failed.
    reported_ms: float | None
    error: str | None
    # How busy the machine's other processors were while it ran, 0 to 1: work elsewhere
    # slows a run even on a processor of its own. None where it cannot be read.
    machine_busy: float | None = None
    started: float | None = None  # when it started, in seconds since 1970 (UTC); None in older records
    held: str | None = None  # how its processes were held (containment's name for it); None in older records
    cpu: int | None = None  # the processor it ran on; None unpinned, or in older records
    lane: int = 0  # which of the comparison's lanes made it
    # The most memory its processes held at once, in KiB, as its cgroup counted it; None
    # where the kernel gives none (no memory controller for the runner's cgroups).
    peak_kib: int | None = None
    # The machine it ran on, by its host name, for a run made on another machine than the
    # runner's (a lane on a cluster's worker); None for one made here.
    host: str | None = None
    # The processor time its processes took in user space and in the kernel, in seconds,
    # where they were measured (its cgroup, or what the runner collected).
    user_s: float | None = None
    system_s: float | None = None
    # The lanes of the session that made it, where a resume went on in another number of
    # lanes than the comparison's settings give; None: the settings' own.
    lanes: int | None = None
    # Where its launcher did not start the program at its first start, and it was made
    # again: the launcher's words then.
    relaunched: str | None = None

    @property
    def counted(self) -> bool:
        return self.round > 0 and self.error is None

    @classmethod
    def unmade(cls, program: str, index: int, round_number: int, position: int, wall_s: float, error: str,
               started: float, **where) -> "Run":
        """A run that failed before its program said anything (it could not start, a step
        before it failed, its task did): no status, no output, no time."""
        empty = Output(b"", 0)
        return cls(program, index, round_number, position, wall_s, None, empty, empty, None, error, None, started,
                   **where)

    # The record's history:
    #   1: program, index, round, position, counted (derived, for readers of the file),
    #      reported_ms, wall_s, status, error, machine_busy, and each stream as its kept
    #      bytes in Latin-1 (every byte one character) with its whole size.
    #   2: started and held added; a record without them reads them as None.
    #   3: cpu and lane added; a record without them reads its cpu as None (unpinned) and
    #      its lane as the first, the only one there was.
    #   4: peak_kib added; a record without it was not measured.
    #   5: host added; a record without it was made on the runner's own machine.
    #   6: user_s and system_s added; reported_ms may be a fraction (a time by the wall
    #      clock, or printed), where before it was only whole.
    #   7: lanes and relaunched added; a record without them was made in the lanes its
    #      settings give, at its first start.
    def to_record(self) -> dict:
        return {"program": self.program, "index": self.index, "round": self.round, "position": self.position,
                "counted": self.counted, "reported_ms": self.reported_ms, "wall_s": self.wall_s,
                "status": self.status, "error": self.error, "machine_busy": self.machine_busy,
                "started": self.started, "held": self.held, "cpu": self.cpu, "lane": self.lane,
                "peak_kib": self.peak_kib, "host": self.host, "user_s": self.user_s, "system_s": self.system_s,
                "lanes": self.lanes, "relaunched": self.relaunched,
                "stdout": self.stdout.kept.decode("latin-1"), "stdout_bytes": self.stdout.size,
                "stderr": self.stderr.kept.decode("latin-1"), "stderr_bytes": self.stderr.size}

    FIELDS = ("program", "index", "round", "position", "counted", "reported_ms", "wall_s", "status", "error",
              "machine_busy", "started", "held", "cpu", "lane", "peak_kib", "host", "user_s", "system_s", "lanes",
              "relaunched", "stdout", "stdout_bytes", "stderr", "stderr_bytes")

    @classmethod
    def from_record(cls, record: dict) -> "Run":
        """A run as the journal kept it, each field checked for its type and range; that its
        time is what its own output says is the journal's to check (it knows the program)."""
        f.only(record, cls.FIELDS, "a run")
        streams = {}
        for stream in ("stdout", "stderr"):
            kept = f.text(record, stream, longest=KEPT_BYTES)
            size = f.whole(record, f"{stream}_bytes", 0)
            try:
                data = kept.encode("latin-1")
            except UnicodeEncodeError:
                raise f.BadField(stream, "holds a character that is no byte") from None
            if size < len(data):
                raise f.BadField(f"{stream}_bytes", f"{size} is fewer than the {len(data)} bytes kept")
            streams[stream] = Output(data, size)
        made = cls(f.text(record, "program", longest=256), f.whole(record, "index", 0, 10**5),
                   f.whole(record, "round", 0, 10**5), f.whole(record, "position", 1, 10**4),
                   f.number(record, "wall_s", least=0, most=10**6), f.whole(record, "status", -255, 255, none=True),
                   streams["stdout"], streams["stderr"], reported(record),
                   f.text(record, "error", none=True, longest=2048),
                   f.number(record, "machine_busy", least=0, most=1, none=True),
                   f.number(record, "started", least=0, none=True, default=None),
                   f.text(record, "held", none=True, longest=100, default=None),
                   f.whole(record, "cpu", 0, 1 << 16, none=True, default=None),
                   f.whole(record, "lane", 0, 1 << 16, default=0),
                   f.whole(record, "peak_kib", 0, 1 << 40, none=True, default=None),
                   f.text(record, "host", none=True, longest=256, default=None),
                   f.number(record, "user_s", least=0, most=10**7, none=True, default=None),
                   f.number(record, "system_s", least=0, most=10**7, none=True, default=None),
                   f.whole(record, "lanes", 1, MOST_LANES, none=True, default=None),
                   f.text(record, "relaunched", none=True, longest=256, default=None))
        if f.get(record, "counted") != made.counted:
            raise f.BadField("counted", "does not follow from its round and error")
        if (made.reported_ms is None) == (made.error is None):
            raise f.BadField("reported_ms", "a run has a time or an error, one of the two")
        return made


def reported(record: dict) -> float | int | None:
    """A run's time: a whole number as a benchmark reports it, or a fraction of a time by
    the wall clock or printed; above 0 and finite."""
    value = f.get(record, "reported_ms")
    if isinstance(value, int) and not isinstance(value, bool):
        return f.whole(record, "reported_ms", 1, 10**9)
    return f.number(record, "reported_ms", above=0, most=1e12, none=True)


# Why a run was stopped before it ended.
PAST_END = "past the end"  # the loop had ended without it: it could count nowhere
CUT_SHORT = "cut short"  # the comparison was stopped (a signal, a failure) while it ran
LOST = "lane lost"  # its lane's machine went away (a worker killed, cut off): its round counts nowhere


@dataclasses.dataclass(frozen=True)
class Stopped:
    """A run the comparison stopped before it ended. Nothing of it is a measurement, and a
    resume makes it again where it is still wanted; it is kept so that the journal says
    where each lane's time went."""
    program: str
    index: int
    round: int
    lane: int
    cpu: int | None
    started: float  # in seconds since 1970 (UTC)
    wall_s: float  # from its start to its stop
    why: str  # PAST_END, CUT_SHORT or LOST
    host: str | None = None  # as a run's

    # The record's history:
    #   1: every field above but host; a journal line of its own, {"stopped": record}, from
    #      the journal's format 6.
    #   2: host added, and the reason LOST (a lane's machine gone: its round is not counted,
    #      and a resume does not make it again); a record without host was made here.
    FIELDS = ("program", "index", "round", "lane", "cpu", "started", "wall_s", "why", "host")

    def to_record(self) -> dict:
        return dataclasses.asdict(self)

    @classmethod
    def from_record(cls, record: dict) -> "Stopped":
        f.only(record, cls.FIELDS, "a stopped run")
        return cls(f.text(record, "program", longest=256), f.whole(record, "index", 0, 10**5),
                   f.whole(record, "round", 0, 10**5), f.whole(record, "lane", 0, 1 << 16),
                   f.whole(record, "cpu", 0, 1 << 16, none=True), f.number(record, "started", least=0),
                   f.number(record, "wall_s", least=0, most=10**6),
                   f.text(record, "why", choices=(PAST_END, CUT_SHORT, LOST)),
                   f.text(record, "host", none=True, longest=256, default=None))


# What tells one processor from another, as /proc/cpuinfo names it and as the record does.
CPU_FIELDS = ("vendor", "model", "family", "model_number", "stepping", "microcode")


# How many runs of an empty command Machine.start_ms is the median of.
START_RUNS = 11


@dataclasses.dataclass(frozen=True)
class ProcessorState:
    """The processor's frequency policy, as the kernel gives it (cpufreq)."""
    governor: str  # how the frequency follows the load: performance, powersave, schedutil, ...
    driver: str | None  # what sets it: intel_pstate, amd-pstate, acpi-cpufreq, ...
    boost: bool | None  # boost (or turbo) on; None where the kernel does not say
    min_khz: int | None  # the limits the policy holds the frequency to
    max_khz: int | None
    top_khz: int | None  # the most the processor can run at

    # Governors that leave the frequency where it is, whatever the load.
    STEADY = ("performance", "userspace")

    @property
    def moves(self) -> bool:
        """Whether the state makes timings move: a frequency that follows the load, or boost."""
        return self.governor not in self.STEADY or bool(self.boost)

    # The record's history: 1: governor, driver, boost, min_khz, max_khz, top_khz.
    def to_record(self) -> dict:
        return dataclasses.asdict(self)

    @classmethod
    def from_record(cls, record: dict) -> "ProcessorState":
        f.only(record, [field.name for field in dataclasses.fields(cls)], "a processor state")
        boost = f.get(record, "boost")
        if boost is not None and not isinstance(boost, bool):
            raise f.BadField("boost", f"{boost!r} is not true, false or null")
        return cls(f.text(record, "governor", longest=64), f.text(record, "driver", none=True, longest=64), boost,
                   *(f.whole(record, k, 0, 10**9, none=True) for k in ("min_khz", "max_khz", "top_khz")))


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
    # What starting a process takes on it, as the runs were started, in ms: an empty
    # command's median wall time over START_RUNS, where the comparison times its runs by
    # the wall clock.
    start_ms: float | None = None
    # Its frequency policy as the comparison began, where the kernel gives one.
    state: ProcessorState | None = None
    cores: int | None = None  # the cores its processors are of, where the kernel says

    def identity(self) -> tuple:
        """What must agree for runs to be one machine's: the processor, the kernel, Wine."""
        return self.cpu, self.kernel, self.wine

    def cpu_field(self, name: str) -> str | None:
        return dict(self.cpu).get(name)

    # The record's history:
    #   1: cpu_model, cpu (an object of CPU_FIELDS), cpu_count, os, kernel, python, wine;
    #      results.json of format 2 held it as "metadata", with ended and containment inside.
    #   2: start_ms added; a record without it did not measure it.
    #   3: state (a ProcessorState record, null where not given) and cores added; a record
    #      without them did not read them.
    def to_record(self) -> dict:
        return {"cpu_model": self.cpu_model, "cpu": dict(self.cpu), "cpu_count": self.cpu_count, "os": self.os,
                "kernel": self.kernel, "python": self.python, "wine": self.wine, "start_ms": self.start_ms,
                "state": self.state and self.state.to_record(), "cores": self.cores}

    @classmethod
    def from_record(cls, record: dict) -> "Machine":
        """A machine as a journal or an older results.json names it; fields it does not know
        are left aside (results.json of format 2 held ended and containment here too)."""
        cpu = f.mapping(record, "cpu", default={}) or {}
        state = f.mapping(record, "state", default=None)
        for key in CPU_FIELDS:
            if key in cpu:
                f.text(cpu, key, longest=256)
        return cls(f.text(record, "cpu_model", longest=256, default="?"),
                   tuple((k, cpu[k]) for k in CPU_FIELDS if k in cpu),
                   f.whole(record, "cpu_count", 1, 1 << 16, none=True, default=None),
                   f.text(record, "os", longest=512, default=""), f.text(record, "kernel", longest=256, default=""),
                   f.text(record, "python", longest=64, default=""),
                   f.text(record, "wine", none=True, longest=256, default=None),
                   f.number(record, "start_ms", least=0, most=10**6, none=True, default=None),
                   state and ProcessorState.from_record(state),
                   f.whole(record, "cores", 1, 1 << 16, none=True, default=None))
