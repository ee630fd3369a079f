"""The output folder's lock: one comparison at a time in a folder, released by the kernel
when its runner ends however it ends, and a note of the run in progress, so that the next
runner there can end what a killed one left running. A runner that ends well removes it.

The note is untrusted when it is read: a hand-made one, or one from before a reboot, could
name anyone's processes, and everything it holds can be read from /proc by anyone. Its run
is ended only where no one but this user could have written it (the file this user's, in
a folder only this user may write: folder.not_private) and once containment.end_left has
shown it to be what a runner of this folder left on this boot, ending only what is still
in the run's cgroup or session; otherwise it is set aside, and a line says why.

The lock file's history:
  1: {"pid": the runner's process id, "run": containment's record of the run in progress,
     or null between runs}.
  2: "started" (the runner's start, in clock ticks since boot) and "boot" (the boot's id)
     added, and the run's record names its cgroup, its process group and its leader's start.
  3: "runs" for "run": the run in progress in each lane, by lane, as containment's record;
     a lock of 2 still reads.
  4: a run is noted before its first process exists: its record then names its cgroup
     alone, with "pgid" and "leader_started" null."""

import contextlib
import fcntl
import json
import os
from pathlib import Path

from ..base import errors
from ..system import procfs
from .folder import check_own, not_private, open_own

NAME = "comparison.lock"


class Lock:
    def __init__(self, folder: Path, shared: bool = False, option: str = "--out"):
        """Takes the folder's lock: exclusive for a comparison that runs, shared for one
        that is only drawn again (which needs no write access: where the folder cannot be
        written and holds no lock, it goes without)."""
        self.folder, self.path, self.shared, self.fd = folder, folder / NAME, shared, None
        while True:
            try:
                self.fd = open_own(self.path, os.O_RDONLY if shared else os.O_RDWR | os.O_CREAT)
            except FileNotFoundError:
                if shared:
                    return
                raise errors.OutUnwritable(folder, "No such file or directory") from None
            except OSError as error:
                if shared:
                    return
                raise errors.OutUnwritable(folder, error.strerror) from None
            try:
                fcntl.flock(self.fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = self.read().get("pid")
                os.close(self.fd)
                raise errors.FolderInUse(folder, holder if isinstance(holder, int) else None, option) from None
            # A runner that ended removed the file it held: the lock is the file the name
            # leads to now, so take that one instead.
            if self.current():
                break
            os.close(self.fd)
        self.left = None if shared else self.read()
        self.runs: dict[int, dict] = {}
        if not shared:
            self.write()

    def current(self) -> bool:
        try:
            return os.stat(self.path, follow_symlinks=False).st_ino == os.fstat(self.fd).st_ino
        except OSError:
            return False

    def read(self) -> dict:
        with contextlib.suppress(OSError, ValueError, RecursionError, errors.ComparisonError):
            check_own(self.fd, self.path)
            os.lseek(self.fd, 0, os.SEEK_SET)
            record = json.loads(os.read(self.fd, 65536) or b"{}")
            if isinstance(record, dict):
                return record
        return {}

    def note(self, lane: int, run: dict | None):
        """Records a lane's run in progress (containment's record of it), or None between runs."""
        if run is None:
            self.runs.pop(lane, None)
        else:
            self.runs[lane] = run
        self.write()

    def write(self):
        """The note rewritten in place (the lock is this file: it cannot be replaced) so that
        it is whole whenever the runner is killed: the new note, padded with spaces over the
        old in one write, then cut to its length. Killed between the two, it reads as the new
        one; an empty note would leave the next runner nothing to end."""
        data = json.dumps({"pid": os.getpid(), **procfs.runner_record(),
                           "runs": {str(lane): run for lane, run in self.runs.items()}}).encode()
        with contextlib.suppress(OSError):
            os.pwrite(self.fd, data.ljust(os.fstat(self.fd).st_size), 0)
            os.ftruncate(self.fd, len(data))

    def end_what_was_left(self, end_left) -> errors.Notice | None:
        """Ends what the runs in progress of a runner killed here left running, once each
        record is shown to be that runner's (end_left(run, runner): how many processes it
        ended, or why it ended none: containment.end_left, which runs them); says what was
        done."""
        left, self.left = self.left, None
        if not left:
            return None
        runs = left.get("runs") if "runs" in left else {"0": left.get("run")}
        if not isinstance(runs, dict):
            return errors.LeftRunSetAside(self.folder, "its record of them cannot be read")
        if not any(runs.values()):
            return None  # its runner was between runs
        why = not_private(self.folder, self.fd)
        if why is not None:
            return errors.LeftRunSetAside(self.folder, why)
        ended = 0
        for run in runs.values():
            if not run:
                continue
            if not isinstance(run, dict):
                return errors.LeftRunSetAside(self.folder, "its record of them cannot be read")
            count, why = end_left(run, left)
            if why is not None:
                return errors.LeftRunSetAside(self.folder, why)
            ended += count
        return errors.LeftRunningEnded(ended, self.folder) if ended else None

    def close(self):
        """Lets go of the folder, and removes the file: a runner that gets here has ended
        its runs, and leaves none for a next runner to end. Only a runner killed keeps it."""
        if self.fd is None:
            return
        if not self.shared and self.current():
            with contextlib.suppress(OSError):
                os.unlink(self.path)
        os.close(self.fd)
        self.fd = None
