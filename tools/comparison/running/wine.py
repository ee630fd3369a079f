"""One Wine server for the whole comparison, so that its start-up is paid once, before the
first run, and never inside a measured one."""

import contextlib
import fcntl
import os
import shutil
import subprocess
import time
from pathlib import Path

from ..base import errors
from . import containment, signals
from ..system import procfs

ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
# Held shared by every runner that uses a prefix's server: two comparisons at once on one
# machine share the default prefix, and the one that ends first must not shut the server
# down under the other's runs. The last to leave shuts it down.
USERS = ".sieve-bench-users"
# A runner shutting a server down holds the file alone for the seconds that takes; longer,
# and something else holds it.
USERS_WAIT_S = 60.0
USERS_SAID_S = 2.0  # a wait this long is said, naming who holds the file


def users(prefix: Path, wait_s: float = USERS_WAIT_S, say=lambda notice: None) -> int:
    """This runner's shared hold on the prefix's server; a runner shutting it down holds it
    alone meanwhile, so that a new one waits and then starts a server of its own. Only its
    owner may open the file, since whoever can read a file can lock it; the wait is
    bounded, and said once it is long, naming who holds it."""
    fd = os.open(prefix / USERS, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    try:
        if os.fstat(fd).st_uid == os.geteuid():
            os.fchmod(fd, 0o600)
        began, said = time.monotonic(), False
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                pass
            waited = time.monotonic() - began
            if waited >= wait_s:
                raise errors.WineUsersHeld(prefix / USERS, holder(fd), wait_s)
            if not said and waited >= USERS_SAID_S:
                say(errors.WineUsersWait(prefix / USERS, holder(fd), wait_s))
                said = True
            time.sleep(0.1)
    except BaseException:
        os.close(fd)
        raise


def holder(fd: int) -> str | None:
    pid = procfs.lock_holder(fd)
    return None if pid is None else procfs.label(pid)


def last_user(fd: int) -> bool:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def settle(quiet_s: float = 1.0, most_s: float = 20.0):
    """Waits until the processes wineboot set going have all started: Wine's services start
    one another for a while after it returns (longer on a loaded machine), and one that
    starts during the first run would be taken for that run's and ended with it."""
    deadline, seen, since = time.monotonic() + most_s, None, time.monotonic()
    while time.monotonic() < deadline:
        now = set(procfs.descendants(os.getpid(), procfs.process_table()))
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            return
        time.sleep(0.1)


@contextlib.contextmanager
def session(prefix: Path, say=lambda notice: None):
    """Starts this prefix's server and readies the prefix; yields the environment the
    runs take. Only this prefix's server is shut down at the end. The server runs where
    the runner may: off the lanes' processors, where it has others (runner.off_lanes)."""
    env = {**os.environ, **ENV, "WINEPREFIX": str(prefix)}
    wine, wineserver = shutil.which("wine"), shutil.which("wineserver")
    if wine is None or wineserver is None:
        raise errors.WineMissing()
    prefix.mkdir(parents=True, exist_ok=True)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
             "preexec_fn": signals.child_setup()}
    try:
        held = users(prefix, say=say)
    except OSError as error:
        raise errors.WineDidNotStart(prefix, f"{prefix / USERS}: {error.strerror}") from None
    try:
        # The server and the services it keeps (which come and go as they please, minutes
        # on) are the machine's, not the runner's children: with the runs made in the
        # runner's own process, one that started during a run was taken for that run's.
        with containment.not_subreaper():
            # Not checked: it fails when this prefix's server is already up, which serves as well.
            subprocess.run([wineserver, "--persistent"], env=env, **quiet)
            # A new prefix is created here and announces that on stderr, not in a measured run.
            subprocess.run([wine, "wineboot", "--init"], env=env, timeout=300, check=True, **quiet)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        if last_user(held):
            subprocess.run([wineserver, "--kill"], env=env, **quiet)
        os.close(held)
        raise errors.WineDidNotStart(prefix, str(error)) from None
    settle()
    try:
        yield env
    finally:
        if last_user(held):
            subprocess.run([wineserver, "--kill"], env=env, **quiet)
        os.close(held)
