"""Lanes on other machines, through a Dask scheduler: the workers' machines each give as
many lanes as they have quiet processors no comparison holds (claimed there as here), and
the one scheduler of the loop (deciding/schedule.py) hands them runs as it hands local
lanes theirs (remote_lanes.py). Each run is a task bound to its lane's worker; it comes
back as it ends, with the machine and processor it ran on, and is kept in the journal here.

The runner talks to the scheduler it is given (--cluster), or to one it starts over ssh
for the comparison and ends with it (--hosts); Dask's own settings (TLS among them) are
taken as Dask reads them. It sends the workers only its lane code (remote_lane.py and
what that imports) and the programs' files, which each worker checks against their
checksums before any run. A machine whose worker, or the machine itself, goes away
mid-round loses its lanes: their rounds count nowhere, and the comparison goes on in the
others (schedule.Lost); the scheduler gone stops it, with its runs kept."""

import contextlib
import dataclasses
import hashlib
import io
import itertools
import logging
import tempfile
import time
import uuid
import warnings
import zipfile
from collections.abc import Callable
from pathlib import Path

from .. import errors
from ..settings import MOST_LANES
from ..records.model import Machine
from . import remote_lane
from .remote_lanes import Lanes

PACKAGE = Path(__file__).resolve().parents[1]  # the comparison package, sent as the lane code
DASK_PACKAGES = ("python3-distributed",)
SSH_PACKAGES = ("python3-asyncssh",)
CONNECT_S = 20
RELEASE_S = 30  # a lane's end of its run in hand (TERM, then KILL) with time to spare
FORGET_LANE_CODE = ("import sys\nfor name in [m for m in sys.modules if m.split('.')[0] == 'comparison']:\n"
                    "    del sys.modules[name]")
# The processor fields that make a kind: machines that agree on them pool their rounds.
KIND_FIELDS = ("vendor", "family", "model_number", "stepping", "microcode")


@dataclasses.dataclass(frozen=True)
class Remote:
    """Where the lanes are: a running scheduler's address, or hosts to start one on."""
    option: str  # as the user gave it, for the messages
    address: str | None = None
    hosts: tuple[str, ...] = ()


@dataclasses.dataclass(frozen=True)
class RemoteLane:
    worker: str  # its worker's address
    host: str
    cpu: int
    paths: dict  # each program's file there, by its SHA-256


def dask(option: str, hosts: bool):
    """Dask's distributed module, or the packages to install for it."""
    try:
        import distributed
        if hosts:
            # Its import warns of ciphers its cryptography deprecates, none of which it uses
            # unless a server offers nothing else: nothing for the comparison's user to do.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                import asyncssh  # noqa: F401  the SSH cluster's transport
    except ImportError:
        raise errors.ClusterNeedsDask(option, DASK_PACKAGES + (SSH_PACKAGES if hosts else ())) from None
    return distributed


def kind_of(machine: Machine) -> tuple:
    return tuple(machine.cpu_field(name) for name in KIND_FIELDS)


def one_kind(offers: list[dict]) -> tuple[list[dict], errors.KindsApart | None]:
    """The offers of the processor kind with the most lanes (the first such, in the
    workers' order), and the notice naming those left out; every offer where all agree."""
    by_kind: dict[tuple, list[dict]] = {}
    for offered in offers:
        by_kind.setdefault(kind_of(Machine.from_record(offered["machine"])), []).append(offered)
    if len(by_kind) <= 1:
        return offers, None
    kept = max(by_kind.values(), key=lambda group: sum(len(o["cpus"]) for o in group))
    apart = tuple((o["host"], Machine.from_record(o["machine"])) for o in offers if o not in kept)
    return kept, errors.KindsApart(Machine.from_record(kept[0]["machine"]), tuple(o["host"] for o in kept), apart)


def lane_code(folder: Path) -> Path:
    """The lane code as one zip file, named by its contents so that a worker that was
    sent another version imports this one afresh."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in sorted(PACKAGE.rglob("*.py")):
            archive.write(path, str(Path(PACKAGE.name) / path.relative_to(PACKAGE)))
    data = buffer.getvalue()
    zipped = folder / f"sieve_lanes_{hashlib.sha256(data).hexdigest()[:16]}.zip"
    zipped.write_bytes(data)
    return zipped


class Cluster:
    """The lanes a comparison holds on a Dask cluster's workers, as a claim of local
    processors is held: `cpus` one per lane, `release()` lets them all go."""

    fixed = True  # a lane on another machine does not move

    def __init__(self, remote: Remote, client, ssh_cluster=None):
        self.remote, self.client, self.ssh_cluster = remote, client, ssh_cluster
        self.key = uuid.uuid4().hex
        self.lanes: list[RemoteLane] = []
        self.machine: Machine | None = None
        self.workers: list[str] = []
        self.run = remote_lane.run

    @property
    def cpus(self) -> list[int]:
        return [lane.cpu for lane in self.lanes]

    def offer(self, wanted: int | None, programs, wine: bool, timeout_s: float,
              say: Callable = lambda notice: None):
        """Claims the workers' lanes: every worker asked at once, a machine whose program
        differs, or that fails to set up, left out by name."""
        blobs = {p.sha256: (Path(p.path).name, Path(p.path).read_bytes()) for p in programs}
        self.workers = sorted(self.client.scheduler_info()["workers"])
        if not self.workers:
            raise errors.ClusterNoLanes(self.remote.option, ())
        futures = [self.client.submit(remote_lane.offer, self.key, wanted, blobs, wine, timeout_s,
                                      workers=[w], allow_other_workers=False, pure=False) for w in self.workers]
        offers, without = [], []
        names = {p.sha256: p.name for p in programs}
        for worker, future in zip(self.workers, futures):
            try:
                offered = future.result(timeout=CONNECT_S + 300)  # Wine readying a prefix takes its time
            except Exception as error:  # the worker's own failure, or the worker gone
                without.append((worker, f"it could not set up its lanes: {type(error).__name__}: {error}"))
                say(errors.MachineRefused(worker, without[-1][1]))
                continue
            offered["worker"] = worker
            # Its name goes into every run's record, and the messages: kept to a line's worth.
            offered["host"] = str(offered.get("host") or worker)[:200]
            for sha, found in offered.get("differs", ()):
                say(errors.ProgramDiffersThere(offered["host"], names[sha], sha, found))
                without.append((offered["host"], f"its file of {names[sha]} differs"))
            if "differs" in offered:
                continue
            if not offered["cpus"]:
                without.append((offered["host"], "no quiet processor there that no comparison holds"))
                continue
            offers.append(offered)
        kept, apart = one_kind(offers)
        if apart is not None:
            say(apart)
            for offered in offers:
                if offered not in kept:
                    self.release_on(offered["worker"])
        if not kept:
            raise errors.ClusterNoLanes(self.remote.option, tuple(without))
        self.machine = Machine.from_record(kept[0]["machine"])
        # Lanes interleaved across machines, so that the first rounds are spread over them.
        per = [[RemoteLane(o["worker"], o["host"], cpu, o["paths"]) for cpu in o["cpus"]] for o in kept]
        self.lanes = [lane for group in itertools.zip_longest(*per) for lane in group if lane is not None]

    def release_on(self, worker: str):
        with contextlib.suppress(Exception):
            self.client.submit(remote_lane.release, self.key, workers=[worker], allow_other_workers=False,
                               pure=False).result(timeout=RELEASE_S)

    def release(self):
        """Every worker still there lets go of the comparison's lanes (a lane process ends
        with the run it has in hand), then the connection, and a cluster started for it,
        end. A worker that went away let go as it went (its lanes die with it)."""
        with contextlib.suppress(Exception):
            present = set(self.client.scheduler_info()["workers"]) if self.client.status == "running" else set()
            futures = [self.client.submit(remote_lane.release, self.key, workers=[w], allow_other_workers=False,
                                          pure=False) for w in self.workers if w in present]
            self.wait_done(futures, RELEASE_S)
        with contextlib.suppress(Exception):
            self.client.close(timeout=10)
        if self.ssh_cluster is not None:
            with contextlib.suppress(Exception):
                self.ssh_cluster.close()

    def wait_done(self, futures, seconds: float):
        deadline = time.monotonic() + seconds
        while futures and not all(f.done() for f in futures) and time.monotonic() < deadline:
            time.sleep(0.05)

    def lanes_for(self, design) -> Lanes:
        return Lanes(self, design)


def over_ssh(distributed, remote: Remote):
    """A scheduler and a worker a host, started over ssh: the scheduler on the first."""
    try:
        return distributed.SSHCluster([remote.hosts[0], *remote.hosts], scheduler_options={"dashboard_address": None},
                                      # a thread a lane: as many as a machine could give
                                      worker_options={"nthreads": MOST_LANES})
    except Exception as error:  # asyncssh's own errors, and Dask's RuntimeError around them
        raise OSError(f"the cluster did not start over ssh: {error}") from None


def connect(remote: Remote) -> Cluster:
    """The cluster the comparison runs on: the scheduler named, or one started on the
    hosts over ssh (the first host also the scheduler's), with a worker on each."""
    distributed = dask(remote.option, bool(remote.hosts))
    import dask as dask_config
    # Dask's own logging and warnings would be lines of their own amid the progress: what
    # matters of them (a worker lost, the scheduler gone) the comparison says itself. A
    # version mismatch between this client and the workers shows as a task that fails.
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.startswith("distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore", category=distributed.versions.VersionMismatchWarning)
    ssh_cluster, client = None, None
    try:
        with dask_config.config.set({"distributed.comm.timeouts.connect": f"{CONNECT_S}s"}):
            address = remote.address
            if remote.hosts:
                ssh_cluster = over_ssh(distributed, remote)
                address = ssh_cluster.scheduler_address
            client = distributed.Client(address, timeout=CONNECT_S, set_as_default=False)
            # A worker that ran another version's lane code keeps its modules: dropped
            # first, by a builtin, since anything of ours sent to do it would be found in
            # the old modules.
            client.run(exec, FORGET_LANE_CODE)
            with tempfile.TemporaryDirectory(prefix="sieve-lanes-") as folder:
                client.upload_file(str(lane_code(Path(folder))))
    except (OSError, TimeoutError, ValueError) as error:
        for opened in (client, ssh_cluster):
            if opened is not None:
                with contextlib.suppress(Exception):
                    opened.close()
        raise errors.ClusterUnreachable(remote.option, f"{type(error).__name__}: {error}") from None
    return Cluster(remote, client, ssh_cluster)
