"""One run of one program: the one place that starts a measured process.

Every run keeps at most KEPT_BYTES of each stream and ends with nothing it started left
running, however it ended: by itself, at the timeout, or because the comparison was
interrupted. What holds the run's processes together is containment's (a cgroup, the
runner as subreaper, or the process group); the run is judged by the program's own end,
so a runner that was stopped for a while (Ctrl-Z) does not fail a run that ended well
meanwhile."""

import contextlib
import dataclasses
import os
import resource
import selectors
import subprocess
import time
from collections.abc import Callable

from ..base.errors import RunFailure
from ..base.model import START_RUNS, Output, Program, Run
from ..base.timing import Timing
from . import checks
from ..base.program_output import KEPT_BYTES
from ..base.run_checks import check_run
from .containment import GRACE_S
from .signals import check_stop, deferred
from . import machine, signals, steps
from ..system import procfs

# How long a program's output may stay open after the program itself has ended.
OUTPUT_CLOSE_S = 1.0


@dataclasses.dataclass(frozen=True)
class Conditions:
    """What every run of a program is made and checked under: its timeout, how it is timed
    and checked (timing.py), what it reads on standard input (a file; None: one newline),
    and the command run before it, not timed (--prepare, its parameters put in)."""
    timeout: float
    timing: Timing = Timing()
    input: str | None = None
    prepare: str | None = None

    # The record's history (a lane's order to run, lane.py and remote_lane.py):
    #   1: timeout, timing (its record), input, prepare.
    def to_record(self) -> dict:
        return {"timeout": self.timeout, "timing": self.timing.to_record(), "input": self.input,
                "prepare": self.prepare}

    @classmethod
    def from_record(cls, record: dict) -> "Conditions":
        from ..base import fields as f
        f.only(record, ("timeout", "timing", "input", "prepare"), "a run's conditions")
        return cls(f.number(record, "timeout", above=0), Timing.from_record(f.mapping(record, "timing", none=False)),
                   f.text(record, "input", none=True), f.text(record, "prepare", none=True))

    @classmethod
    def of(cls, settings, program: Program) -> "Conditions":
        prepare = steps.put_in(settings.prepare, program.parameters) if settings.prepare else None
        return cls(settings.timeout_s, settings.timing, settings.input, prepare)


class Exit:
    """When the run's own process ended, to the microsecond: its pidfd, readable once it has
    exited, waited on beside its output; where the kernel gives no pidfd, the first look
    that finds it ended."""

    def __init__(self, proc: subprocess.Popen):
        self.proc, self.at, self.selector = proc, None, None
        try:
            self.fd = os.pidfd_open(proc.pid)
        except (OSError, AttributeError):
            self.fd = None

    def seen(self) -> bool:
        """Whether it has ended, collected (its status known)."""
        if self.proc.poll() is not None and self.at is None:
            self.at = time.perf_counter()
        return self.proc.returncode is not None

    def wait(self, seconds: float):
        """Waits up to `seconds` for it to end (the output closed before it did)."""
        if self.fd is not None and self.at is None:
            if self.selector is None:  # made once: a run that closed its output early is waited on often
                self.selector = selectors.DefaultSelector()
                self.selector.register(self.fd, selectors.EVENT_READ)
            if self.selector.select(seconds):
                self.at = time.perf_counter()
        else:
            time.sleep(seconds)
        self.seen()

    def close(self):
        if self.selector is not None:
            self.selector.close()
            self.selector = None
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def child_setup(cpu: int | None, hold) -> Callable[[], None]:
    """What the child does before it runs the program: its processor, its hold, then the
    signals as a program expects them (the runner holds them back, and the mask would
    outlive the exec)."""
    def setup():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        if hold is not None:
            hold.preexec()
        signals.for_child()
    return setup


class Capture:
    """Reads a run's two streams as they come, keeping at most KEPT_BYTES of each, and sees
    its process's exit as it comes (Exit)."""

    def __init__(self, proc: subprocess.Popen, exit: Exit):
        self.selector = selectors.DefaultSelector()
        self.kept = {}
        self.size = {}
        self.exit = exit
        for stream in (proc.stdout, proc.stderr):
            os.set_blocking(stream.fileno(), False)
            self.selector.register(stream, selectors.EVENT_READ)
            self.kept[stream], self.size[stream] = bytearray(), 0
        if exit.fd is not None:
            self.selector.register(exit.fd, selectors.EVENT_READ, exit)

    @property
    def open(self) -> bool:
        return any(key.data is None for key in self.selector.get_map().values())

    def read(self, wait: float):
        for key, _ in self.selector.select(max(wait, 0)):
            if key.data is self.exit:
                self.exit.at = self.exit.at or time.perf_counter()
                self.selector.unregister(key.fileobj)
                continue
            chunk = os.read(key.fd, 65536)
            if not chunk:
                self.selector.unregister(key.fileobj)
                continue
            self.size[key.fileobj] += len(chunk)
            room = KEPT_BYTES - len(self.kept[key.fileobj])
            self.kept[key.fileobj] += chunk[:max(room, 0)]

    def output(self, stream) -> Output:
        return Output(bytes(self.kept[stream]), self.size[stream])

    def close(self):
        self.selector.close()


class Placement:
    """Where a pinned run's processes ran, sampled as it is watched: its own, and what its
    cgroup holds where it has one. A program can move itself or what it starts off its
    lane's processor (sched_setaffinity), and its time would then be of another
    processor's, beside another lane's rounds."""

    def __init__(self, cpu: int | None, cgroup=None):
        self.cpu, self.cgroup, self.seen = cpu, cgroup, set()

    def sample(self, pid: int):
        if self.cpu is None or not procfs.table_is_ours():
            return
        for each in {pid, *(procfs.cgroup_pids(self.cgroup) if self.cgroup is not None else ())}:
            self.seen |= procfs.processors_of(each)

    @property
    def strayed(self) -> bool:
        return bool(self.seen - {self.cpu}) if self.cpu is not None else False


class Sent:
    """The stop signals a run's own processes sent the runner (or its lane), as the taker of
    signals (signals.py) tells them, or as the lane's runner says it was sent them (the
    run is its lane's child, not the runner's): a program may not stop the comparison, nor
    pass for the user who can (kill -TERM $PPID). A sender is the run's when it is the
    run's process or descends from it, or is in its session (each run has one of its own)
    or its cgroup."""

    def __init__(self, proc: subprocess.Popen, hold, told: Callable[[], list[int]]):
        self.proc, self.hold, self.told, self.signals = proc, hold, told, []

    def claims(self, sender: procfs.Sender) -> bool:
        pid = self.proc.pid
        return sender.pid == pid or pid in sender.lineage or sender.session == pid or \
            sender.in_cgroup(self.hold.cgroup)

    def signalled(self, signum: int):
        self.signals.append(signum)

    def any(self) -> bool:
        """Whether the run has sent the runner a stop signal, which ends it at once."""
        self.signals += self.told()
        return bool(self.signals)


def watch(proc: subprocess.Popen, capture: Capture, timeout: float, start: float,
          placement: Placement, sent: Sent) -> str | None:
    """Reads the run's output until both streams close; the run's failure, if its process
    outlived the timeout or something it started kept its output open, or it signalled
    the runner: at the timeout whatever its processes are doing, the runner answering a
    stop at every step."""
    deadline = start + timeout
    exit = capture.exit
    while capture.open:
        check_stop()
        if sent.any():
            return SENT
        if not exit.seen():
            placement.sample(proc.pid)
        now = time.perf_counter()
        if exit.at is not None and now - exit.at > OUTPUT_CLOSE_S:
            return HOLDS_OUTPUT
        # Past the deadline only if the program itself still runs: a runner that was
        # stopped meanwhile finds it ended, and reads what it wrote.
        if now >= deadline and not exit.seen():
            return NO_END
        capture.read(min(max(deadline - now, 0), 0.1) if exit.at is None else 0.1)
    while not exit.seen():
        check_stop()
        if sent.any():
            return SENT
        if time.perf_counter() >= deadline:
            return NO_END
        exit.wait(0.01)
    return None


# What watch() found, worded once the run's processes are ended and it is known whether all were.
NO_END, HOLDS_OUTPUT, SENT = "no end", "holds output", "sent"


def failure(found: str | None, proc: subprocess.Popen, timeout: float, left: list[int],
            sent: list[int] = ()) -> str | None:
    """The run's failure in words, saying only what was ended."""
    if sent:
        return checks.signalled_runner(sent, left)
    if found == NO_END:
        return checks.no_end(timeout, left)
    if found == HOLDS_OUTPUT:
        return checks.holds_output(proc.returncode, left)
    return checks.left_running(left) if left else None


def children_times() -> tuple[float, float]:
    """The processor time, in user space and in the kernel, of every child this process has
    collected so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime, usage.ru_stime


def standard_input(conditions: Conditions):
    """What the run reads: a file of the user's, from its start, or a pipe for the newline
    a benchmark's program waits for."""
    if conditions.input is None:
        return subprocess.PIPE
    return open(conditions.input, "rb")


def run_once(program: Program, index: int, round_number: int, position: int, conditions: Conditions,
             cpu: int | None, env: dict[str, str] | None, hold, started: Callable[[dict], None] = lambda r: None,
             ours: frozenset[int] = frozenset(), told: Callable[[], list[int]] = list) -> Run:
    """One run, with what its conditions give it on standard input; its failures become a
    Run's error. `hold` (containment) holds what it starts; started(record) is told how to
    find it, as soon as anything can be (its cgroup, before its first process exists) and
    again once its process is there; `ours`, the processors of the comparison's lanes, whose
    work is not another's; told(), the stop signals its lane's runner says the run sent it.
    Its wall time is from just before its process is started to its exit.

    A run whose launcher never started the program (checks.never_started) says nothing of
    the program: it is made again once, in a hold of its own, and keeps why (relaunched);
    only a second such start fails it."""
    made = attempt(program, index, round_number, position, conditions, cpu, env, hold, started, ours, told)
    first = checks.never_started(made.status, made.stdout, made.stderr) if made.error is not None else None
    if first is None:
        return made
    again = attempt(program, index, round_number, position, conditions, cpu, env, hold.again(), started, ours,
                    told)
    second = checks.never_started(again.status, again.stdout, again.stderr) if again.error is not None else None
    if second is not None:
        again = dataclasses.replace(again, error=checks.never_started_twice(first, second))
    return dataclasses.replace(again, relaunched=first)


def attempt(program: Program, index: int, round_number: int, position: int, conditions: Conditions,
            cpu: int | None, env: dict[str, str] | None, hold, started: Callable[[dict], None],
            ours: frozenset[int], told: Callable[[], list[int]]) -> Run:
    """One start of a run's program, as run_once says."""
    timeout = conditions.timeout
    began = time.time()

    def unmade(wall_s: float, why: str) -> Run:
        return Run.unmade(program.name, index, round_number, position, wall_s, why, began, cpu=cpu)
    if conditions.prepare is not None:
        why = steps.run_step(conditions.prepare, timeout, child_setup(cpu, None))
        if why is not None:
            return unmade(0.0, f"its {steps.PREPARE} command failed: {why}")
    before, children = machine.processor_times(), children_times()
    capture, found, ended, left, exit = None, None, False, [], None
    placement = Placement(cpu, hold.cgroup)
    # One held block from before the run's process exists to the end of its ending: a stop
    # taken inside Popen, once it has forked, would lose the process it made, and one
    # taken as the ending begins would skip it; a stop is answered by the watch instead.
    with deferred():
        started(hold.record())
        try:
            stdin = standard_input(conditions)
        except OSError as error:
            return unmade(0.0, f"could not read its input, {conditions.input}: {error.strerror}")
        start = time.perf_counter()
        try:
            proc = subprocess.Popen(program.command, stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env if program.uses_wine else None,
                                    preexec_fn=child_setup(cpu, hold), start_new_session=True)
        except OSError as error:
            return unmade(time.perf_counter() - start, checks.could_not_start(error, program.path))
        finally:
            if stdin is not subprocess.PIPE:
                stdin.close()
        hold.started(proc.pid)
        sent, exit = Sent(proc, hold, told), Exit(proc)
        with signals.suspect(sent):
            try:
                capture = Capture(proc, exit)
                started(hold.record())
                if proc.stdin is not None:
                    with contextlib.suppress(BrokenPipeError):
                        proc.stdin.write(b"\n")
                        proc.stdin.close()
                found = watch(proc, capture, timeout, start, placement, sent)
            finally:
                # Whatever happened, nothing the program started outlives its run: ended at
                # once where it signalled the runner or the user stops again meanwhile.
                asked = signals.asked()
                ended = exit.seen()
                wall = (exit.at if exit.at is not None else time.perf_counter()) - start
                left = hold.end(lambda: sent.any() or signals.stop_asked(asked))
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(timeout=GRACE_S)
                exit.close()
                if capture is not None:
                    capture.close()
                proc.stdout.close()
                proc.stderr.close()
    error = failure(found, proc, timeout, left, sent.signals)
    if error is None and placement.strayed:
        error = checks.left_processor(cpu, placement.seen)
    # The run's own processor time: its cgroup's, else what the runner collected of it (the
    # run's process, and what it left to the runner as subreaper).
    user_s, system_s = (hold.user_s, hold.system_s) if hold.used_s is not None else \
        tuple(now - then for now, then in zip(children_times(), children))
    used_s = hold.used_s if hold.used_s is not None else user_s + system_s
    busy = machine.machine_busy(before, machine.processor_times(), cpu, wall, ours, used_s)
    stdout, stderr = capture.output(proc.stdout), capture.output(proc.stderr)
    status = proc.returncode if ended else None
    ms = None
    if error is None:
        try:
            ms = check_run(status, stdout, stderr, wall, program.passes, conditions.timing)
        except RunFailure as failed:
            ms, error = None, str(failed)
    return Run(program.name, index, round_number, position, wall, status, stdout, stderr, ms, error, busy, began,
               cpu=cpu, peak_kib=hold.peak_kib, user_s=user_s, system_s=system_s)


def start_cost(command: list[str], cpu: int | None, runs: int = START_RUNS) -> float | None:
    """What starting a process and seeing it end takes, as the runs are started and seen
    (pinned, in a session of its own, its exit by its pidfd): the median over `runs` of an
    empty command's wall time, in ms; None where it cannot be run."""
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        try:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, preexec_fn=child_setup(cpu, None),
                                    start_new_session=True)
        except OSError:
            return None
        exit = Exit(proc)
        while not exit.seen():
            exit.wait(1.0)
        walls.append(exit.at - start)
        exit.close()
        if proc.returncode != 0:
            return None
    return sorted(walls)[len(walls) // 2] * 1000
