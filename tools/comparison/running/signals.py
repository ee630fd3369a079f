"""The signals that ask a comparison to stop, and the few steps they must not cut in two."""

import contextlib
import signal
from collections.abc import Callable

from ..errors import Interrupted

# A closed terminal (SIGHUP) stops it like Ctrl-C, so that its exports are written.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Signals that mean nothing to the runner and whose default would kill it: a program it
# runs can send them to its parent (kill -USR1 $PPID). Taken and counted, never obeyed,
# so that no run can end the runner without its exports; a handler, not SIG_IGN, since an
# ignored signal stays ignored in the programs it starts.
STRAY_SIGNALS = (signal.SIGUSR1, signal.SIGUSR2)
strays: list[int] = []


def on_stray_signal(signum, _frame):
    strays.append(signum)

# The signal that asked the comparison to stop, once one has. The handler raises at once,
# but Python drops an exception raised where it cannot go (an at-fork hook of Popen's, a
# finaliser), so the runs also check this themselves between steps.
stop_signal: int | None = None


def on_stop_signal(signum, _frame):
    """The handler of the stop signals while a comparison runs."""
    global stop_signal
    stop_signal = signum
    raise Interrupted(signum)


def check_stop():
    if stop_signal is not None:
        raise Interrupted(stop_signal)


def take_stop(from_run: Callable[[int], bool]) -> int | None:
    """For a block that holds the stop signals back (deferred), a stop signal that waits:
    one that a run's own process sent (kill -TERM $PPID; from_run(sender) says) is returned,
    for the run to fail by; any other is the user's, and stops the comparison. The sender
    is known only of a signal taken so, never of one that reaches the handler."""
    check_stop()
    info = signal.sigtimedwait(STOP_SIGNALS, 0)
    if info is None:
        return None
    if info.si_pid > 0 and from_run(info.si_pid):
        return info.si_signo
    global stop_signal
    stop_signal = info.si_signo
    raise Interrupted(info.si_signo)


@contextlib.contextmanager
def handled(for_good: bool = False):
    """The stop signals raise Interrupted for the length of the block. After it they are
    as they were, or with `for_good`, for a command that is about to exit with what it has
    said, ignored: a signal then can change nothing."""
    global stop_signal
    stop_signal = None
    strays.clear()
    previous = {signum: signal.signal(signum, on_stop_signal) for signum in STOP_SIGNALS}
    previous.update({signum: signal.signal(signum, on_stray_signal) for signum in STRAY_SIGNALS})
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, signal.SIG_IGN if for_good else handler)


@contextlib.contextmanager
def deferred():
    """Holds the stop signals back for a few steps that must not be cut in two. Blocks
    nest: the end of an inner one leaves them held for the outer one."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, set(STOP_SIGNALS))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


@contextlib.contextmanager
def not_for_threads():
    """Threads started in the block (a library's own: Dask's client) take none of these
    signals, since a thread inherits its mask: they come to the runner's main thread alone,
    where deferred() holds them back. A signal that came to another thread would be
    handled at once, whatever block the main thread was in."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, set(STOP_SIGNALS) | set(STRAY_SIGNALS))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
