"""The signals that ask a comparison to stop, and the few steps they must not cut in two."""

import contextlib
import signal

from .errors import Interrupted

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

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


@contextlib.contextmanager
def handled():
    """The stop signals raise Interrupted for the length of the block."""
    global stop_signal
    stop_signal = None
    previous = {signum: signal.signal(signum, on_stop_signal) for signum in STOP_SIGNALS}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextlib.contextmanager
def deferred():
    """Holds the stop signals back for a few steps that must not be cut in two."""
    held = set(STOP_SIGNALS)
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
