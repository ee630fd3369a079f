"""A comparison's lanes on a Dask cluster's workers (remote.Cluster) as the one scheduler of
the loop sees lanes (deciding/schedule.Lanes): each run a task bound to its lane's worker
(asking for one of the lanes it declares, where it declares them), handed in as the lane is
free and said back as it ends.

A worker is lost as Dask itself tells it: the scheduler's event that it removed the worker
(killed, cut off), a task of it cancelled, or a worker that says nothing of a run for
longer than the run could take; every lane of its machine is then lost (schedule.Lost,
said once), and so is a worker whose answer is no run's (remote_answers). A task that
fails with an error of its own is that run's failure, with its words, not the machine's.
The scheduler out of reach for longer than SCHEDULER_GRACE_S, or the client closed, stops
the comparison (SchedulerLost) with its runs kept."""

import collections
import contextlib
import shlex
import threading
import time
from pathlib import Path

from ..base import errors
from ..deciding.schedule import InHand, Lost, Request
from ..base.model import Run
from . import dask_client, lane_process, processes, remote_answers
from .remote_answers import Refused
from .remote_lane import LANE_RESOURCE
from .signals import check_stop

# How long the scheduler may be out of reach before the comparison takes it for gone.
SCHEDULER_GRACE_S = 20
POLL_S = 0.25
# A worker that says nothing of a run for this long past the run's own timeout and its
# lane's end of it is taken for gone (stopped, hung, cut off without the scheduler knowing).
SILENCE_MARGIN_S = 30
REMOVED = "its worker left the scheduler: killed, or cut off"


class ClusterLanes:
    """The cluster's lanes as the scheduler's interface: each run a task on its lane's
    worker, each lost worker's lanes said Lost, the scheduler gone SchedulerLost."""

    def __init__(self, cluster, design):  # a remote.Cluster, whose lanes these are
        self.cluster, self.client = cluster, cluster.client
        self.by_name = {p.name: p for p in design.programs}
        self.settings = design.settings
        self.timeout_s = design.settings.timeout_s
        self.count = len(cluster.lanes)
        self.futures: dict = {}  # future -> lane
        self.handed: dict[int, InHand] = {}
        self.deadlines: dict[int, float] = {}
        self.ended: collections.deque = collections.deque()
        self.gone: dict[str, str] = {}  # worker -> why it is taken for gone
        self.removed: dict[str, str] = {}  # as the scheduler's events say, from the client's thread
        self.unreachable_since: float | None = None
        # Set from the client's own thread as a task ends or a worker is removed, so that a
        # lane is handed its next run as soon as its last one is back.
        self.woken = threading.Event()
        ours = {lane.worker for lane in cluster.lanes}

        def on_event(event):
            msg = event[1] if isinstance(event, (tuple, list)) and len(event) == 2 else None
            if isinstance(msg, dict) and msg.get("action") == "remove-worker" and msg.get("worker") in ours:
                self.removed[msg["worker"]] = REMOVED
                self.woken.set()
        dask_client.subscribe(self.client, "all", on_event)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for future in list(self.futures):
            with contextlib.suppress(Exception):
                future.cancel()
        self.futures.clear()
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic("all")

    def begin(self, lane: int, request: Request):
        where = self.cluster.lanes[lane]
        program = self.by_name[request.program]
        self.handed[lane] = InHand(lane, request, time.time(), where.cpu)
        if where.worker in self.gone:
            self.lose(lane, where.worker)
            return
        record = {**program.to_record(), "path": where.paths[program.sha256]}
        record["command"] = shlex.join([*program.launcher, record["path"], *program.args])
        conditions = processes.Conditions.of(self.settings, program).to_record()
        sent = {"program": record, "index": request.index, "round": request.round_number,
                "position": request.position, "conditions": conditions}
        options = {"resources": {LANE_RESOURCE: 1}} if where.declared else {}
        future = self.cluster.submit(self.cluster.run, where.worker, *self.cluster.run_args, self.cluster.key,
                                     where.cpu, sent, retries=0, **options)
        self.futures[future] = lane
        self.deadlines[lane] = time.monotonic() + self.timeout_s + lane_process.LANE_SILENCE_S + SILENCE_MARGIN_S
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
        self.cluster.release_on(worker)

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
            for worker, why in list(self.removed.items()):
                self.worker_gone(worker, why)
            running = self.client.status == "running"
            for future in [f for f in self.futures if f.done()]:
                if future.cancelled() and not running:
                    continue  # cancelled as the client lost its scheduler: no worker is to blame
                lane = self.futures.pop(future, None)  # a worker found gone takes its lanes' futures
                if lane is not None:
                    self.take(lane, future)
            if not running:
                self.unreachable()
            else:
                self.unreachable_since = None
                self.silent()
        return self.ended.popleft()

    def unreachable(self):
        now = time.monotonic()
        self.unreachable_since = self.unreachable_since or now
        if now - self.unreachable_since > SCHEDULER_GRACE_S or self.client.status == "closed":
            raise errors.SchedulerLost(self.cluster.remote.address or self.cluster.remote.option,
                                       f"no answer for {now - self.unreachable_since:.0f} s")

    def silent(self):
        now = time.monotonic()
        for lane in list(self.futures.values()):
            if now > self.deadlines[lane]:
                seconds = self.timeout_s + lane_process.LANE_SILENCE_S + SILENCE_MARGIN_S
                self.worker_gone(self.cluster.lanes[lane].worker, f"it said nothing of a run for {seconds:.0f} s")

    def take(self, lane: int, future):
        where = self.cluster.lanes[lane]
        if future.cancelled():
            self.worker_gone(where.worker, "its task was cancelled")
            return
        request = self.handed[lane].request
        program = self.by_name[request.program]
        try:
            text = future.result()
        except dask_client.TaskFailed as failed:  # the task's own error: that run's failure
            self.ended.append((lane, self.failed(lane, dask_client.failure_text(failed))))
            return
        except Exception as error:  # the worker died under the task, or the task was lost with it
            self.worker_gone(where.worker, f"its task was lost: {type(error).__name__}: {error}")
            return
        try:
            said = remote_answers.said(text, lane, where.cpu, where.host, request, program.passes,
                                       self.settings.timing)
        except Refused as refused:
            self.worker_gone(where.worker, f"its answer was not taken: {refused.why}")
            return
        if said.kind == remote_answers.CHANGED:
            raise errors.ProgramChanged(program.name, Path(where.paths[program.sha256]), program.sha256,
                                        said.detail, during=True)
        if said.kind == remote_answers.SILENT:
            raise errors.LaneSilent(lane, where.cpu, request.program, request.round_number, said.detail)
        if said.kind == remote_answers.FAILED:
            raise errors.LaneFailed(lane, f"on {where.host}: {said.detail}")
        self.handed.pop(lane)
        self.ended.append((lane, said.run))

    def failed(self, lane: int, why: str) -> Run:
        """The run in hand, failed with the words of its task's error."""
        handed = self.handed.pop(lane)
        where, request = self.cluster.lanes[lane], handed.request
        return Run.unmade(request.program, request.index, request.round_number, request.position,
                          max(time.time() - handed.began, 0.0), f"on {where.host}: {why}", handed.began,
                          cpu=where.cpu, lane=lane, host=where.host)

    def in_hand(self) -> list[InHand]:
        return list(self.handed.values())

    def between_rounds(self, lane: int):
        pass

