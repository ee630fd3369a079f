"""The commands a comparison runs around its runs, none of them timed: --setup once a program
before its first run, --prepare before each of its runs, --cleanup once a program at the
end. Each is a shell command line with the program's parameters put in ({NAME}: its
value), run in a session of its own with nothing on its standard input; it must end with
status 0 within the run's timeout (one that does not is ended, with its group). What it
starts to go on after it (a server for the runs, say) is its own to leave. A step that
fails is said by name: the option, the program, the command, its status and the start of
what it wrote to standard error."""

import contextlib
import os
import signal
import subprocess
import tempfile
import time
from collections.abc import Callable

from ..base.program_output import shown
from ..base.model import SHELL
from ..system import procfs
from . import signals
from .containment import GRACE_S

SETUP, PREPARE, CLEANUP = "--setup", "--prepare", "--cleanup"
KEPT_BYTES = 4096


def put_in(command: str, parameters) -> str:
    """The command with each {NAME} of the program's parameters replaced by its value."""
    for name, value in parameters:
        command = command.replace("{" + name + "}", value)
    return command


def run_step(command: str, timeout: float, preexec: Callable[[], None] | None = None,
             stoppable: bool = True) -> str | None:
    """Runs the command; why it failed, in words, or None. A stop ends it at once where it is
    `stoppable`, and is raised (Interrupted); otherwise it waits, bounded by the timeout."""
    # What it writes to standard error goes to a file, which no amount of it fills.
    said = tempfile.TemporaryFile()
    try:
        proc = subprocess.Popen([SHELL, "-c", command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=said, start_new_session=True, preexec_fn=preexec or signals.child_setup())
    except OSError as error:
        said.close()
        return f"it could not start: {error.strerror}"
    deadline = time.monotonic() + timeout
    try:
        while proc.poll() is None:
            if stoppable:
                signals.check_stop()
            if time.monotonic() > deadline:
                end_group(proc)
                return f"no end after {timeout:g} s"
            time.sleep(0.01)
    except BaseException:
        end_group(proc)
        said.close()
        raise
    with said:
        if proc.returncode == 0:
            return None
        from ..base.run_checks import exit_status_text
        said.seek(0)
        return f"{exit_status_text(proc.returncode)}; stderr {shown(said.read(KEPT_BYTES))}"


def end_group(proc: subprocess.Popen):
    """The step's process and whatever it left in its group ended: TERM, a grace, KILL. Once
    its process is collected, its group's id is another's only where a process of that id
    runs (the kernel gives no process the id of a group with members): then it is let be."""
    def signal_group(signum: int):
        if proc.poll() is None or not procfs.alive(proc.pid):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(proc.pid, signum)
    signal_group(signal.SIGTERM)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(timeout=GRACE_S)
    signal_group(signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(timeout=GRACE_S)
