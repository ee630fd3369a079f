"""Lanes on other machines, through a Dask scheduler: the workers' machines each give as
many lanes as they have quiet processors no comparison holds (claimed there as here), and
the one scheduler of the loop (deciding/schedule.py) hands them runs as it hands local
lanes theirs (remote_lanes.py). Each run is a task bound to its lane's worker; it comes
back as it ends, with the machine and processor it ran on, and is kept in the journal here.

Trust: the runner talks to a scheduler only over TLS, with credentials that authenticate
it and every worker: its own, made for the comparison (--hosts, remote_hosts.py), or those
the user's Dask configuration names (--cluster tls://...). A plain tcp:// address is
refused unless the user accepts, by --insecure-plain-tcp, that anyone who can reach it
may join a worker that makes up runs, or run code as the user on its workers. Whatever
comes back is data: the client unpickles nothing (dask_client.py), and each answer is read
and checked as a journal's line is (remote_answers.py); a worker whose answer is not one
is left out by name.

A cluster is shared: the lane code goes to the workers as a package named for its
version, so that comparisons of any versions run side by side, each holding its lanes
under a key of its own (remote_lane.py), and none changes what is another's. The workers
are asked for their lanes at once; once the first has answered, one that has not within
a grace is named and left out, and the rest begin."""

import contextlib
import dataclasses
import hashlib
import io
import itertools
import time
import uuid
import zipfile
from collections.abc import Callable
from pathlib import Path

from ..base import errors
from ..base.model import Machine
from . import dask_client, lane_code, remote_answers, remote_hosts, signals
from .remote_answers import Known, Offer, Refused

PACKAGE = Path(__file__).resolve().parents[1]  # the comparison package, sent as the lane code
DASK_PACKAGES = ("python3-distributed",)
CONNECT_S = 20
# How long the workers have to offer their lanes: at the most (Wine readying a prefix takes
# its time), and once the first has answered, past its time or this, whichever is longer.
OFFER_S = 600
OFFER_GRACE_S = 20
RELEASE_S = 30  # a lane's end of its run in hand (TERM, then KILL) with time to spare
STOPPING_S = 0.5
# The processor fields that make a kind: machines that agree on them pool their rounds.
KIND_FIELDS = ("vendor", "family", "model_number", "stepping", "microcode")
INSECURE = "--insecure-plain-tcp"


@dataclasses.dataclass(frozen=True)
class Remote:
    """Where the lanes are: a running scheduler's address, or hosts to start one on; and
    whether the user accepts a scheduler that authenticates no one (plain tcp)."""
    option: str  # as the user gave it, for the messages
    address: str | None = None
    hosts: tuple[str, ...] = ()
    insecure: bool = False


@dataclasses.dataclass(frozen=True)
class RemoteLane:
    worker: str  # its worker's address
    host: str  # the machine and worker, as the runs' records name them
    cpu: int
    paths: dict  # each program's file there, by its SHA-256
    declared: bool = False  # its worker declares lanes, which each run asks one of


def dask(option: str, hosts: bool):
    """Dask's distributed module, or the packages to install for it."""
    try:
        import distributed
    except ImportError:
        raise errors.ClusterNeedsDask(option, DASK_PACKAGES + (remote_hosts.needs() if hosts else ())) from None
    if hosts and remote_hosts.needs():
        raise errors.ClusterNeedsDask(option, remote_hosts.needs())
    return distributed


def security_for(remote: Remote, distributed):
    """The client's TLS credentials for the scheduler named, from the user's Dask
    configuration; refuses a scheduler that would authenticate no one."""
    address = remote.address or ""
    if address.startswith("tls://"):
        security = distributed.Security(require_encryption=True)
        missing = tuple(name for name, value in (("distributed.comm.tls.ca-file", security.tls_ca_file),
                                                 ("distributed.comm.tls.client.cert", security.tls_client_cert))
                        if not value)
        if missing:
            raise errors.ClusterNeedsCredentials(remote.option, missing)
        return security
    if not remote.insecure:
        raise errors.ClusterInsecure(remote.option, INSECURE)
    return distributed.Security(require_encryption=False)  # as accepted, whatever the configuration asks


def kind_of(machine: Machine) -> tuple:
    return tuple(machine.cpu_field(name) for name in KIND_FIELDS)


def one_kind(offers: list[Offer]) -> tuple[list[Offer], errors.KindsApart | None]:
    """The offers of the processor kind with the most lanes (the first such, in the
    workers' order), and the notice naming those left out; every offer where all agree."""
    by_kind: dict[tuple, list[Offer]] = {}
    for offered in offers:
        by_kind.setdefault(kind_of(offered.machine), []).append(offered)
    if len(by_kind) <= 1:
        return offers, None
    kept = max(by_kind.values(), key=lambda group: sum(len(o.cpus) for o in group))
    apart = tuple((o.label, o.machine) for o in offers if o not in kept)
    return kept, errors.KindsApart(kept[0].machine, tuple(o.label for o in kept), apart)


def interleaved(offers: list[Offer]) -> list[RemoteLane]:
    """The machines' lanes, one of each machine in turn, so that the first rounds are spread
    over the machines rather than all made on the first."""
    per = [[RemoteLane(o.known.address, o.label, cpu, o.paths, o.known.declared is not None) for cpu in o.cpus]
           for o in offers]
    return [lane for group in itertools.zip_longest(*per) for lane in group if lane is not None]


@dataclasses.dataclass(frozen=True)
class LaneCode:
    """The lane code as the workers get it: the package zipped under a name of its version's
    (so that a worker running comparisons of other versions keeps each apart), sent with
    the functions of lane_code.py (by value) that install and call it."""
    name: str
    data: bytes

    @classmethod
    def made(cls) -> "LaneCode":
        files = sorted(PACKAGE.rglob("*.py"))
        digest = hashlib.sha256()
        for path in files:
            digest.update(str(path.relative_to(PACKAGE)).encode() + b"\0" + path.read_bytes() + b"\0")
        name = f"sieve_lanes_{digest.hexdigest()[:16]}"
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            for path in files:
                info = zipfile.ZipInfo(str(Path(name) / path.relative_to(PACKAGE)), (1980, 1, 1, 0, 0, 0))
                archive.writestr(info, path.read_bytes(), zipfile.ZIP_DEFLATED)
        import cloudpickle  # Dask's own: the functions go by their code, not by a name
        cloudpickle.register_pickle_by_value(lane_code)
        return cls(name, buffer.getvalue())


class Cluster:
    """The lanes a comparison holds on a Dask cluster's workers, as a claim of local
    processors is held: `cpus` one per lane, `release()` lets them all go."""

    fixed = True  # a lane on another machine does not move

    def __init__(self, remote: Remote, client, code: LaneCode, stack: contextlib.ExitStack):
        self.remote, self.client, self.code, self.stack = remote, client, code, stack
        self.key = uuid.uuid4().hex
        self.lanes: list[RemoteLane] = []
        self.machine: Machine | None = None
        self.workers: list[str] = []
        # What a run's task is: lane_code.run and its first arguments (a test's own stands in).
        self.run, self.run_args = lane_code.run, (code.name,)

    @property
    def cpus(self) -> list[int]:
        return [lane.cpu for lane in self.lanes]

    def submit(self, function, worker: str, *args, **options):
        return self.client.submit(function, *args, workers=[worker], allow_other_workers=False, pure=False, **options)

    def offer(self, wanted: int | None, programs, wine: bool, timeout_s: float,
              say: Callable = lambda notice: None):
        """Claims the workers' lanes: every worker asked at once, a machine whose program
        differs, whose answer is none, that does not answer in time, or that fails to set
        up, left out by name."""
        blobs = {p.sha256: (Path(p.path).name, Path(p.path).read_bytes()) for p in programs}
        infos = self.client.scheduler_info()["workers"]
        self.workers = sorted(infos)
        if not self.workers:
            raise errors.ClusterNoLanes(self.remote.option, ())
        known = {worker: Known.of(worker, infos[worker]) for worker in self.workers}
        futures = {w: self.submit(lane_code.offer, w, self.code.name, self.code.data, self.key, wanted, blobs, wine,
                                  timeout_s) for w in self.workers}
        answered = self.answers(futures)
        names = {p.sha256: p.name for p in programs}
        offers, without = [], []

        def refuse(worker: str, label: str, why: str):
            without.append((label, why))
            say(errors.MachineRefused(label, why))
            self.release_on(worker)
        for worker in self.workers:
            label = known[worker].name if known[worker].name != worker else worker
            if worker not in answered:
                refuse(worker, label, f"it did not answer within {time.monotonic() - self.asked:.0f} s")
                continue
            if isinstance(answered[worker], BaseException):
                refuse(worker, label, f"it could not set up its lanes: {dask_client.failure_text(answered[worker])}")
                continue
            try:
                offered = remote_answers.offer(answered[worker], known[worker], set(blobs))
            except Refused as refused:
                refuse(worker, label, refused.why)
                continue
            for sha, found in offered.differs:
                say(errors.ProgramDiffersThere(offered.label, names[sha], sha, found))
                without.append((offered.label, f"its file of {names[sha]} differs"))
            if offered.differs:
                continue
            if not offered.cpus:
                without.append((offered.label, "no quiet processor there that no comparison holds"))
                continue
            offers.append(offered)
        offers, clashing = remote_answers.apart(offers)
        for offered, why in clashing:
            refuse(offered.known.address, offered.label, why)
        kept, apart = one_kind(offers)
        if apart is not None:
            say(apart)
            for offered in offers:
                if offered not in kept:
                    self.release_on(offered.known.address)
        if not kept:
            raise errors.ClusterNoLanes(self.remote.option, tuple(without))
        self.machine = kept[0].machine
        self.lanes = interleaved(kept)

    def answers(self, futures: dict) -> dict:
        """Each worker's answer as it comes: its text, or the exception its task ended in.
        None waits past OFFER_S; once one has come, none past its time or OFFER_GRACE_S
        beyond it, whichever is longer. A stop is answered at once."""
        self.asked = time.monotonic()
        first, got = None, {}
        while len(got) < len(futures):
            signals.check_stop()
            for worker, future in futures.items():
                if worker not in got and future.done():
                    try:
                        got[worker] = future.result()
                    except Exception as error:  # a task that failed, or a worker gone
                        got[worker] = error
            took = time.monotonic() - self.asked
            if got and first is None:
                first = took
            if took > (OFFER_S if first is None else first + max(OFFER_GRACE_S, first)):
                break
            time.sleep(0.05)
        for worker, future in futures.items():
            if worker not in got:
                with contextlib.suppress(Exception):
                    future.cancel()
        return got

    def release_on(self, worker: str):
        """Asks a worker to let go of what the comparison holds there, without waiting: one
        that does not answer now lets go when it next can, or at its watchdog."""
        with contextlib.suppress(Exception):
            self.submit(lane_code.release, worker, self.code.name, self.key)

    def release(self):
        """Every worker still there lets go of the comparison's lanes (a lane process ends
        with the run it has in hand), then the connection, and a cluster started for it,
        end. A worker that went away let go as it went (its lanes die with it)."""
        with contextlib.suppress(Exception):
            present = set(self.client.scheduler_info()["workers"]) if self.client.status == "running" else set()
            futures = [self.submit(lane_code.release, w, self.code.name, self.key) for w in self.workers if w in present]
            # Once the user has asked to stop, a moment for them: a worker that does not let
            # go now does at its watchdog.
            patience = STOPPING_S if signals.stop_asked() else RELEASE_S
            deadline, asked = time.monotonic() + patience, signals.asked()
            while futures and not all(f.done() for f in futures) and time.monotonic() < deadline and \
                    not signals.stop_asked(asked):
                time.sleep(0.05)
        self.stack.close()

    def lanes_for(self, design):
        from .remote_lanes import ClusterLanes
        return ClusterLanes(self, design)


def connect(remote: Remote) -> Cluster:
    """The cluster the comparison runs on: the scheduler named, or one started on the
    hosts over ssh (the first host also the scheduler's), with a worker on each; each
    trusted only as TLS authenticates it, its answers data."""
    distributed = dask(remote.option, bool(remote.hosts))
    import dask as dask_config
    stack = contextlib.ExitStack()
    try:
        guarded = stack.enter_context(dask_client.guarded(distributed))
        with dask_config.config.set({"distributed.comm.timeouts.connect": f"{CONNECT_S}s"}):
            if remote.hosts:
                hosts = remote_hosts.Hosts(remote.hosts, distributed.Security, remote.option)
                stack.callback(hosts.close)
                address, security = hosts.address, hosts.security
            else:
                address, security = remote.address, security_for(remote, distributed)
            client = guarded(address, security=security, timeout=CONNECT_S, set_as_default=False,
                             deserializers=dask_client.DESERIALIZERS)
            stack.callback(lambda: client.close(timeout=10))
            if remote.hosts:
                client.wait_for_workers(len(remote.hosts), timeout=remote_hosts.START_S)
    except (OSError, TimeoutError, ValueError, RuntimeError, dask_client.TaskFailed) as error:
        stack.close()
        raise errors.ClusterUnreachable(remote.option, f"{type(error).__name__}: {error}") from None
    except BaseException:
        stack.close()
        raise
    return Cluster(remote, client, LaneCode.made(), stack)

