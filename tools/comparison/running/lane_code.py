"""How the lane code (remote_lane.py and what it imports) reaches a cluster's worker: these
few functions go to the worker by value (their own code, sent with the task: the worker
has nothing of the runner's to import them by), and with the offer of lanes the lane code
itself, as a zip of the package named for its version. They put it where the worker
imports it, once a version, and call its functions. Only the workers asked for lanes get
it, and only from the tasks of the comparisons that send it: nothing is registered with
the scheduler for its other workers or other users' clients.

The standard library alone, and no state of their own: a function sent by value takes
what it names along."""

import importlib
import json
import os
import sys
import threading
from pathlib import Path


def folder() -> Path:
    """Where the worker keeps its files (its local directory), or this user's temporary
    folder where it says none."""
    try:
        from distributed import get_worker
        return Path(get_worker().local_directory)
    except (ImportError, ValueError, AttributeError):
        import tempfile
        return Path(tempfile.gettempdir())


def installed(name: str, data: bytes | None = None):
    """The module remote_lane of that version of the lane code, put in place from `data`
    where the worker does not have it yet."""
    module = f"{name}.running.remote_lane"
    if module not in sys.modules:
        zipped = folder() / f"{name}.zip"
        if data is not None and not zipped.is_file():
            partial = zipped.with_name(f".{zipped.name}.{os.getpid()}.{threading.get_ident()}")
            partial.write_bytes(data)
            os.replace(partial, zipped)
        if not zipped.is_file():
            raise LookupError(f"this worker has no lane code of version {name} (restarted since its offer?)")
        if str(zipped) not in sys.path:
            sys.path.insert(0, str(zipped))
        importlib.invalidate_caches()
    return importlib.import_module(module)


def call(name: str, function: str, args: tuple, data: bytes | None = None) -> str:
    """The lane code's function, called: its answer, or why it could not be, as data."""
    try:
        return getattr(installed(name, data), function)(*args)
    except Exception as error:
        return json.dumps({"failed": f"{type(error).__name__}: {error}"})


def offer(name: str, data: bytes, *args) -> str:
    return call(name, "offer", args, data)


def run(name: str, *args) -> str:
    return call(name, "run", args)


def release(name: str, *args) -> str:
    return call(name, "release", args)
