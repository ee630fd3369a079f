"""One run of one program: the one place that starts a measured process.

Every run starts in a process group of its own, keeps at most KEPT_BYTES of each stream,
and ends with nothing of its group left running, however it ended: by itself, at the
timeout, or because the comparison was interrupted."""

import contextlib
import os
import selectors
import signal
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

from . import errors, machine
from .checks import KEPT_BYTES, check_run
from .errors import RunFailure
from .model import Output, Program, Run
from .signals import check_stop

# How long a process group gets to end after TERM before it is killed.
GRACE_S = 2.0
# How long a program's output may stay open after the program itself has ended.
OUTPUT_CLOSE_S = 1.0


def pinned(cpu: int | None) -> Callable[[], None] | None:
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def group_alive(pgid: int) -> bool:
    """Whether any process of the group still runs. A zombie does not: it has ended, and
    waits only for its parent (or, for an orphan, init) to collect it, which no signal
    hastens."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    proc = Path("/proc")
    if not proc.is_dir():
        return True
    for entry in proc.iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def end_group(pgid: int):
    """Ends every process of the group: TERM, then KILL after a short grace."""
    for sig, wait in ((signal.SIGTERM, GRACE_S), (signal.SIGKILL, GRACE_S)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not group_alive(pgid):
            return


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


def run_once(program: Program, index: int, round_number: int, position: int, timeout: float,
             cpu: int | None, env: dict[str, str] | None) -> Run:
    """One run with a newline waiting on standard input; its failures become a Run's error."""
    before = machine.processor_times()
    start = time.perf_counter()
    try:
        proc = subprocess.Popen(program.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env if program.uses_wine else None,
                                preexec_fn=pinned(cpu), start_new_session=True)
    except OSError as error:
        empty = Output(b"", 0)
        return Run(program.name, index, round_number, position, time.perf_counter() - start, None,
                   empty, empty, None, errors.could_not_start(error))
    capture = Capture(proc)
    error = None
    try:
        with contextlib.suppress(BrokenPipeError):
            proc.stdin.write(b"\n")
            proc.stdin.close()
        deadline = start + timeout
        ended_at = None
        while capture.open:
            check_stop()
            now = time.perf_counter()
            if ended_at is None and proc.poll() is not None:
                ended_at = now
            if ended_at is not None and now - ended_at > OUTPUT_CLOSE_S:
                error = errors.holds_output(proc.returncode)
                break
            if now >= deadline:
                error = errors.no_end(timeout)
                break
            capture.read(min(deadline - now, 0.1))
        if error is None:
            proc.wait(timeout=max(deadline - time.perf_counter(), 0.001))
    except subprocess.TimeoutExpired:
        error = errors.no_end(timeout)
    finally:
        # Whatever happened, nothing the program started outlives its run.
        ended = proc.poll() is not None
        end_group(proc.pid)
        proc.wait()
        capture.close()
        proc.stdout.close()
        proc.stderr.close()
    wall = time.perf_counter() - start
    busy = machine.machine_busy(before, machine.processor_times(), cpu, wall)
    stdout, stderr = capture.output(proc.stdout), capture.output(proc.stderr)
    status = proc.returncode if ended else None
    ms = None
    if error is None:
        try:
            ms = check_run(status, stdout, stderr, wall, program.passes)
        except RunFailure as failure:
            ms, error = None, str(failure)
    return Run(program.name, index, round_number, position, wall, status, stdout, stderr, ms, error, busy)
