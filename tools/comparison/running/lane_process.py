"""A lane process (lane.py) as the process that starts it holds it: one run handed in at a
time over its standard input, what it says back read straight from its pipe, and its end.
The runner's lanes here (runner.LocalLanes) and a cluster worker's (remote_lane.py) are each
one of these; it needs nothing beyond the standard library, as the code sent to a worker
must not."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from ..base import errors
from .containment import GRACE_S, KILL_GRACE_S

# Where the package is found (a folder, or a cluster worker's zip of it), and by what name:
# the lane process imports the lane code from the same place, as the same version.
ROOT = Path(__file__).resolve().parents[2]
PACKAGE = __name__.split(".")[0]
LANE = ("import sys; sys.path.insert(0, sys.argv[1]); "
        f"from {PACKAGE}.running import lane; sys.exit(lane.main())")
# How long past its run's timeout a lane may stay silent: the lane's own end of that run
# (TERM, then KILL after their graces) with time to spare. Past it the lane is taken for
# stopped or hung (a program can stop its lane: kill -STOP $PPID), and the comparison ends
# with its runs kept rather than wait for good.
LANE_SILENCE_S = GRACE_S + KILL_GRACE_S + 5


class Lines:
    """Whole lines of JSON read straight from a pipe, as both ends of a lane's pipes read
    them: a buffered reader would keep a second line that came with the first (a run's
    start and its end, read late on a loaded machine) where no select sees it."""

    def __init__(self, fd: int):
        self.fd, self.unread = fd, b""

    def read(self) -> list[dict] | None:
        """Every whole line that one read of the pipe completes; None once it is closed."""
        chunk = os.read(self.fd, 65536)
        if not chunk:
            return None
        *lines, self.unread = (self.unread + chunk).split(b"\n")
        return [json.loads(line) for line in lines]


class LaneProcess:
    """A lane process, and the run it has in hand. It is started with no code run in the
    fork (a lane may be started from a threaded process: a Dask worker): it asks the kernel
    itself to end it with its parent."""

    def __init__(self, number: int, cpu: int | None, holder, env, ours: list[int]):
        self.number, self.cpu, self.deadline = number, cpu, None
        self.handed = None  # the run in hand, as the scheduler handed it (schedule.InHand)
        self.proc = subprocess.Popen([sys.executable, "-c", LANE, str(ROOT)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, start_new_session=True)
        self.said = Lines(self.proc.stdout.fileno())
        self.send({"setup": {"base": None if holder.base is None else str(holder.base),
                             "subreaper": holder.subreaper, "env": env, "ours": ours}})

    def send(self, message: dict):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def messages(self) -> list[dict]:
        """Every whole line the lane has said since the last look."""
        said = self.said.read()
        if said is None:
            raise errors.LaneFailed(self.number, "it ended before its run did")
        return said

    def silent(self, now: float) -> bool:
        return self.handed is not None and now > self.deadline

    def stop(self):
        """Asks the lane to end the run in hand, with every process it started, and itself:
        woken first, since a lane its program stopped would take no TERM until it went on."""
        with contextlib.suppress(OSError):
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGTERM)
            self.proc.stdin.close()

    def wait(self, deadline: float):
        try:
            self.proc.wait(timeout=max(deadline - time.monotonic(), 0))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def stop_all(workers):
    """Ends the lanes, with the runs they have in hand: all asked at once, so that each
    lane's grace runs beside the others'."""
    for worker in workers:
        worker.stop()
    deadline = time.monotonic() + GRACE_S + KILL_GRACE_S + 1
    for worker in workers:
        worker.wait(deadline)
