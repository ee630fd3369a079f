"""One run of one program: the one place that starts a measured process.

Every run keeps at most KEPT_BYTES of each stream and ends with nothing it started left
running, however it ended: by itself, at the timeout, or because the comparison was
interrupted. What holds the run's processes together is containment's (a cgroup, the
runner as subreaper, or the process group); the run is judged by the program's own end,
so a runner that was stopped for a while (Ctrl-Z) does not fail a run that ended well
meanwhile."""

import contextlib
import os
import resource
import selectors
import subprocess
import time
from collections.abc import Callable

from ..errors import RunFailure
from ..records.model import Output, Program, Run
from . import checks
from ..program_output import KEPT_BYTES
from .checks import check_run
from .containment import GRACE_S
from .signals import check_stop, deferred
from . import machine, procfs, signals

# How long a program's output may stay open after the program itself has ended.
OUTPUT_CLOSE_S = 1.0


def child_setup(cpu: int | None, hold) -> Callable[[], None]:
    """What the child does before it runs the program: its processor, its hold, then the
    signals as a program expects them (the runner holds them back, and the mask would
    outlive the exec)."""
    def setup():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        hold.preexec()
        signals.for_child()
    return setup


class Capture:
    """Reads a run's two streams as they come, keeping at most KEPT_BYTES of each."""

    def __init__(self, proc: subprocess.Popen):
        self.selector = selectors.DefaultSelector()
        self.kept = {}
        self.size = {}
        for stream in (proc.stdout, proc.stderr):
            os.set_blocking(stream.fileno(), False)
            self.selector.register(stream, selectors.EVENT_READ)
            self.kept[stream], self.size[stream] = bytearray(), 0

    @property
    def open(self) -> bool:
        return bool(self.selector.get_map())

    def read(self, wait: float):
        for key, _ in self.selector.select(max(wait, 0)):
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
    ended_at = None
    while capture.open:
        check_stop()
        if sent.any():
            return SENT
        if ended_at is None:
            placement.sample(proc.pid)
        now = time.perf_counter()
        if ended_at is None and proc.poll() is not None:
            ended_at = now
        if ended_at is not None and now - ended_at > OUTPUT_CLOSE_S:
            return HOLDS_OUTPUT
        # Past the deadline only if the program itself still runs: a runner that was
        # stopped meanwhile finds it ended, and reads what it wrote.
        if now >= deadline and ended_at is None and proc.poll() is None:
            return NO_END
        capture.read(min(max(deadline - now, 0), 0.1) if ended_at is None else 0.1)
    while proc.poll() is None:
        check_stop()
        if sent.any():
            return SENT
        if time.perf_counter() >= deadline:
            return NO_END
        time.sleep(0.01)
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


def children_s() -> float:
    """The processor time of every child this process has collected so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(program: Program, index: int, round_number: int, position: int, timeout: float,
             cpu: int | None, env: dict[str, str] | None, hold, started: Callable[[dict], None] = lambda r: None,
             ours: frozenset[int] = frozenset(), told: Callable[[], list[int]] = list) -> Run:
    """One run with a newline waiting on standard input; its failures become a Run's error.
    `hold` (containment) holds what it starts; started(record) is told how to find it, as
    soon as anything can be (its cgroup, before its first process exists) and again once
    its process is there; `ours`, the processors of the comparison's lanes, whose work is
    not another's; told(), the stop signals its lane's runner says the run sent it."""
    before, children = machine.processor_times(), children_s()
    began = time.time()
    start = time.perf_counter()
    capture, found, ended, left = None, None, False, []
    placement = Placement(cpu, hold.cgroup)
    # One held block from before the run's process exists to the end of its ending: a stop
    # taken inside Popen, once it has forked, would lose the process it made, and one
    # taken as the ending begins would skip it; a stop is answered by the watch instead.
    with deferred():
        started(hold.record())
        try:
            proc = subprocess.Popen(program.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env if program.uses_wine else None,
                                    preexec_fn=child_setup(cpu, hold), start_new_session=True)
        except OSError as error:
            empty = Output(b"", 0)
            return Run(program.name, index, round_number, position, time.perf_counter() - start, None,
                       empty, empty, None, checks.could_not_start(error, program.path), None, began, cpu=cpu)
        hold.started(proc.pid)
        sent = Sent(proc, hold, told)
        with signals.suspect(sent):
            try:
                capture = Capture(proc)
                started(hold.record())
                with contextlib.suppress(BrokenPipeError):
                    proc.stdin.write(b"\n")
                    proc.stdin.close()
                found = watch(proc, capture, timeout, start, placement, sent)
            finally:
                # Whatever happened, nothing the program started outlives its run: ended at
                # once where it signalled the runner or the user stops again meanwhile.
                asked = signals.asked()
                ended = proc.poll() is not None
                left = hold.end(lambda: sent.any() or signals.stop_asked(asked))
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(timeout=GRACE_S)
                if capture is not None:
                    capture.close()
                proc.stdout.close()
                proc.stderr.close()
    error = failure(found, proc, timeout, left, sent.signals)
    if error is None and placement.strayed:
        error = checks.left_processor(cpu, placement.seen)
    wall = time.perf_counter() - start
    # The run's own processor time: its cgroup's, else what the runner collected of it (the
    # run's process, and what it left to the runner as subreaper).
    used_s = hold.used_s if hold.used_s is not None else children_s() - children
    busy = machine.machine_busy(before, machine.processor_times(), cpu, wall, ours, used_s)
    stdout, stderr = capture.output(proc.stdout), capture.output(proc.stderr)
    status = proc.returncode if ended else None
    ms = None
    if error is None:
        try:
            ms = check_run(status, stdout, stderr, wall, program.passes)
        except RunFailure as failed:
            ms, error = None, str(failed)
    return Run(program.name, index, round_number, position, wall, status, stdout, stderr, ms, error, busy, began,
               cpu=cpu, peak_kib=hold.peak_kib)
