"""One Wine server for the whole comparison, so that its start-up is paid once, before the
first run, and never inside a measured one."""

import contextlib
import os
import shutil
import subprocess
from pathlib import Path

from .. import errors
from .processes import pinned

ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


@contextlib.contextmanager
def session(prefix: Path, cpu: int | None):
    """Starts this prefix's server and readies the prefix; yields the environment the
    runs take. Only this prefix's server is shut down at the end."""
    env = {**os.environ, **ENV, "WINEPREFIX": str(prefix)}
    wine, wineserver = shutil.which("wine"), shutil.which("wineserver")
    if wine is None or wineserver is None:
        raise errors.WineMissing()
    prefix.mkdir(parents=True, exist_ok=True)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        # Not checked: it fails when this prefix's server is already up, which serves as well.
        subprocess.run([wineserver, "--persistent"], env=env, preexec_fn=pinned(cpu), **quiet)
        # A new prefix is created here and announces that on stderr, not in a measured run.
        subprocess.run([wine, "wineboot", "--init"], env=env, preexec_fn=pinned(cpu), timeout=300,
                       check=True, **quiet)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        subprocess.run([wineserver, "--kill"], env=env, **quiet)
        raise errors.WineDidNotStart(prefix, str(error)) from None
    try:
        yield env
    finally:
        subprocess.run([wineserver, "--kill"], env=env, **quiet)
