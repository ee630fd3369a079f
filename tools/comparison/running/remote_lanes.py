"""A comparison's lanes on a Dask cluster's workers (remote.Cluster) as the one scheduler of
the loop sees lanes (deciding/schedule.Lanes): each run a task bound to its lane's worker,
handed in as the lane is free and said back as it ends. A worker that leaves the scheduler,
or whose task is lost with it, loses every lane of its machine (schedule.Lost, said once);
the scheduler itself out of reach for longer than SCHEDULER_GRACE_S, or the client closed,
stops the comparison (SchedulerLost) with its runs kept."""

import collections
import contextlib
import shlex
import threading
import time
from pathlib import Path

from .. import errors
from ..deciding.schedule import InHand, Lost, Request
from ..records.fields import BadField
from ..records.model import Run
from .signals import check_stop

# How long the scheduler may be out of reach before the comparison takes it for gone.
SCHEDULER_GRACE_S = 20
POLL_S = 0.25
# How often the workers still there are asked of the scheduler.
LOOK_S = 1.0


class Lanes:
    """The cluster's lanes as the scheduler's interface: each run a task on its lane's
    worker, each lost worker's lanes said Lost, the scheduler gone SchedulerLost."""

    def __init__(self, cluster, design):  # a remote.Cluster, whose lanes these are
        self.cluster, self.client = cluster, cluster.client
        self.by_name = {p.name: p for p in design.programs}
        self.timeout_s = design.settings.timeout_s
        self.count = len(cluster.lanes)
        self.futures: dict = {}  # future -> lane
        self.handed: dict[int, InHand] = {}
        self.ended: collections.deque = collections.deque()
        self.gone: dict[str, str] = {}  # worker -> why it is taken for gone
        self.unreachable_since: float | None = None
        self.looked = time.monotonic()
        # Set from the client's own thread as a task ends, so that a lane is handed its next
        # run as soon as its last one is back.
        self.woken = threading.Event()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for future in list(self.futures):
            with contextlib.suppress(Exception):
                future.cancel()
        self.futures.clear()

    def begin(self, lane: int, request: Request):
        where = self.cluster.lanes[lane]
        program = self.by_name[request.program]
        self.handed[lane] = InHand(lane, request, time.time(), where.cpu)
        if where.worker in self.gone:
            self.lose(lane, where.worker)
            return
        record = {**program.to_record(), "path": where.paths[program.sha256]}
        record["command"] = shlex.join([*program.launcher, record["path"]])
        sent = {"program": record, "index": request.index, "round": request.round_number,
                "position": request.position, "timeout": self.timeout_s}
        future = self.client.submit(self.cluster.run, self.cluster.key, where.cpu, sent, workers=[where.worker],
                                    allow_other_workers=False, pure=False, retries=0)
        self.futures[future] = lane
        future.add_done_callback(lambda done: self.woken.set())

    def worker_gone(self, worker: str, why: str):
        """Every lane of a worker that is gone is lost: those with a run in hand now, the
        others as they are handed one."""
        if worker in self.gone:
            return
        self.gone[worker] = why
        for future, lane in list(self.futures.items()):
            if self.cluster.lanes[lane].worker == worker:
                del self.futures[future]
                with contextlib.suppress(Exception):
                    future.cancel()
                self.lose(lane, worker)

    def lose(self, lane: int, worker: str):
        handed = self.handed.pop(lane)
        where = self.cluster.lanes[lane]
        mine = tuple(n for n, other in enumerate(self.cluster.lanes) if other.worker == worker)
        left = sum(other.worker not in self.gone for other in self.cluster.lanes)
        self.ended.append((lane, Lost(self.gone[worker], where.host, where.cpu, handed.began, mine, left)))

    def next_ended(self) -> tuple[int, Run | Lost]:
        while not self.ended:
            check_stop()
            self.woken.wait(POLL_S)
            self.woken.clear()
            running = self.client.status == "running"
            for future in [f for f in self.futures if f.done()]:
                if future.cancelled() and not running:
                    continue  # cancelled as the client lost its scheduler: no worker is to blame
                lane = self.futures.pop(future, None)  # a worker found gone takes its lanes' futures
                if lane is not None:
                    self.take(lane, future)
            if not running:
                self.unreachable()
            elif not self.ended and time.monotonic() - self.looked >= LOOK_S:
                self.looked = time.monotonic()
                self.look_for_lost()
        return self.ended.popleft()

    def unreachable(self):
        now = time.monotonic()
        self.unreachable_since = self.unreachable_since or now
        if now - self.unreachable_since > SCHEDULER_GRACE_S or self.client.status == "closed":
            raise errors.SchedulerLost(self.cluster.remote.address or self.cluster.remote.option,
                                       f"no answer for {now - self.unreachable_since:.0f} s")

    def look_for_lost(self):
        """The lanes whose worker has left the scheduler."""
        # Where the scheduler does not answer, this is what it said last; its status tells.
        present = set(self.client.scheduler_info()["workers"])
        self.unreachable_since = None
        for lane in list(self.futures.values()):
            worker = self.cluster.lanes[lane].worker
            if worker not in present:
                self.worker_gone(worker, "its worker left the scheduler: killed, or cut off")

    def take(self, lane: int, future):
        where = self.cluster.lanes[lane]
        try:
            said = future.result()
        except Exception as error:  # the worker died under the task, or the task was lost with it
            self.worker_gone(where.worker, f"its task was lost: {type(error).__name__}: {error}")
            self.lose(lane, where.worker)
            return
        handed = self.handed.pop(lane)
        request = handed.request
        program = self.by_name[request.program]
        if not isinstance(said, dict):
            said = {"failed": "it answered with no run"}
        if "changed" in said:
            raise errors.ProgramChanged(program.name, Path(where.paths[program.sha256]), program.sha256,
                                        said["changed"], during=True)
        if "silent" in said:
            raise errors.LaneSilent(lane, where.cpu, request.program, request.round_number, said["silent"])
        if "failed" in said:
            raise errors.LaneFailed(lane, f"on {where.host}: {said['failed']}")
        # As a journal's line is read: every field checked, what the worker adds too.
        try:
            made = Run.from_record({**said["ran"], "lane": lane, "host": where.host, "held": said.get("held")})
        except (BadField, KeyError, TypeError) as error:
            raise errors.LaneFailed(lane, f"on {where.host}: what it said of its run is no run's record ({error})")
        self.ended.append((lane, made))

    def in_hand(self) -> list[InHand]:
        return list(self.handed.values())

    def between_rounds(self, lane: int):
        pass
