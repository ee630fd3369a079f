"""The output folder's lock: one comparison at a time in a folder, released by the kernel
when its runner ends however it ends, and a note of the run in progress, so that the next
runner there can end what a killed one left running.

The lock file's history:
  1: {"pid": the runner's process id, "run": containment's record of the run in progress,
     or null between runs}."""

import contextlib
import fcntl
import json
import os
from pathlib import Path

from .. import errors
from ..running import containment

NAME = "comparison.lock"


class Lock:
    def __init__(self, folder: Path):
        self.path = folder / NAME
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = self.read().get("pid")
            os.close(self.fd)
            raise errors.FolderInUse(folder, holder) from None
        self.left = self.read().get("run")
        self.note(None)

    def read(self) -> dict:
        with contextlib.suppress(OSError, ValueError):
            os.lseek(self.fd, 0, os.SEEK_SET)
            record = json.loads(os.read(self.fd, 65536) or b"{}")
            if isinstance(record, dict):
                return record
        return {}

    def note(self, run: dict | None):
        """Records the run in progress (containment's record of it), or None between runs."""
        data = json.dumps({"pid": os.getpid(), "run": run}).encode()
        with contextlib.suppress(OSError):
            os.ftruncate(self.fd, 0)
            os.pwrite(self.fd, data, 0)

    def end_what_was_left(self) -> int:
        """Ends what the run in progress of a runner killed here left running; how many
        processes that was."""
        if not self.left:
            return 0
        ended = containment.end_recorded(self.left)
        self.left = None
        return ended

    def close(self):
        os.close(self.fd)
