"""The lane code a comparison sends to the workers of a Dask cluster, and all it runs there:
each function below is a task the runner binds to one worker (running/remote.py). It needs
the standard library alone (and the worker's own distributed), and answers in plain data, a
JSON text, which the runner reads as it reads a journal's line (remote_answers.py): never
an object for anyone to unpickle.

On the worker's machine a comparison claims quiet processors as a local one does (cores.py),
checks each program's file against its checksum before any run, and runs each run it is
handed in a lane process of that processor (lane.py, through lane_process.LaneProcess, as the
runner's own lanes), held as a run is held there. It changes nothing that is the worker's:
not the affinity of its threads (its lane processes and Wine's server are started off the
lanes' processors by the task's own thread, set for the moment and set back), not whether
it is a subreaper, not another comparison's state. Each comparison's is its own, under its
key, in a module named for its version of this code (remote.lane_code), so that any number
of comparisons, of any versions, share a cluster.

What a comparison holds on a worker is let go by release(key); a runner that went away
without releasing is found out by a watchdog, which lets go once no run has come for longer
than one could take."""

import contextlib
import dataclasses
import json
import os
import selectors
import socket
import threading
import time
from pathlib import Path

_LOCK = threading.Lock()
_HELD: dict[str, "ComparisonOnWorker"] = {}
# Past this many seconds beyond the longest a run may take with no run handed in, the
# runner is taken for gone and what it held here let go.
IDLE_GRACE_S = 120
# The Dask resource a worker may declare (dask-worker --resources sieve-lane=N): the most
# runs of every comparison it runs at once; each run asks for one.
LANE_RESOURCE = "sieve-lane"
# The worker's processors as it was started (taskset, a cgroup).
ALLOWED = frozenset(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else frozenset()


@dataclasses.dataclass
class ComparisonOnWorker:
    """What one comparison holds on this worker's machine."""
    claim: object  # cores.Claim
    holder: object  # containment.Containment
    env: dict | None
    stack: contextlib.ExitStack
    paths: dict[str, str]  # each program's file here, by its SHA-256
    idle_s: float
    lanes: dict = dataclasses.field(default_factory=dict)  # a lane process a processor
    last: float = dataclasses.field(default_factory=time.monotonic)
    busy: int = 0  # runs in progress


def answer(**said) -> str:
    return json.dumps(said)


def own_folder() -> Path:
    """This user's folder for what comparisons leave on this machine between them."""
    return Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "sieve-bench"


def programs_folder() -> Path:
    """Where this user keeps the programs comparisons sent, by checksum: private, and
    reused by the next comparison of the same files."""
    folder = own_folder() / "programs"
    folder.mkdir(parents=True, exist_ok=True, mode=0o700)
    os.chmod(folder, 0o700)
    return folder


def stored(folder: Path, sha: str, name: str, data: bytes) -> tuple[Path, str | None]:
    """The program's file here, under its own name (Wine goes by it) in a folder named by
    its checksum, and its checksum as found: written where it is not there yet, never
    overwritten where it is, so that a file changed there is found out and said rather
    than silently put right."""
    from ..system.files import sha256
    if "/" in name or name in ("", ".", ".."):
        name = "program"
    (folder / sha).mkdir(exist_ok=True, mode=0o700)
    path = folder / sha / name
    if not os.path.lexists(path):
        partial = folder / sha / f".{name}.{os.getpid()}.{threading.get_ident()}"
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
        with os.fdopen(fd, "wb") as opened:
            opened.write(data)
        os.replace(partial, path)
    try:
        if not path.is_file() or path.is_symlink():
            return path, None
        return path, sha256(path)
    except OSError:
        return path, None


@contextlib.contextmanager
def off(cpus):
    """For the block, this task's own thread (and so what it starts) off the processors
    given, where it may use others; set back after it."""
    if not hasattr(os, "sched_setaffinity"):
        yield
        return
    before = os.sched_getaffinity(0)
    rest = set(before) - set(cpus)
    if rest:
        os.sched_setaffinity(0, rest)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def worker_state() -> tuple[int | None, int | None]:
    """The worker's threads, and the lanes it declares (LANE_RESOURCE), as it was started."""
    try:
        from distributed import get_worker
        state = get_worker().state
        declared = state.total_resources.get(LANE_RESOURCE)
        return int(state.nthreads), None if declared is None else int(declared)
    except (ImportError, ValueError, AttributeError, TypeError):
        return None, None


def offer(key: str, wanted: int | None, programs: dict[str, tuple[str, bytes]], wine: bool,
          timeout_s: float) -> str:
    """This machine's lanes for the comparison `key`: its description, the processors
    claimed, and each program's file here; or why none (a program's file here differs).
    The lanes are as many as the worker has threads (and lanes it declares) beside the
    lanes of the other comparisons it runs. Wine, where a program needs it, runs in a
    prefix of this user's on this machine: the runner's folders mean nothing here."""
    try:
        return make_offer(key, wanted, programs, wine, timeout_s)
    except Exception as error:  # said, as data: the runner leaves this machine out by name
        return answer(failed=f"{type(error).__name__}: {error}")


def make_offer(key, wanted, programs, wine, timeout_s) -> str:
    from . import containment, cores, machine
    from ..system import procfs
    from ..base.errors import NoProcessorFree
    from .wine import session as wine_session
    folder = programs_folder()
    paths, differs = {}, []
    for sha, (name, data) in programs.items():
        path, found = stored(folder, sha, name, data)
        if found != sha:
            differs.append([sha, found])
        paths[sha] = str(path)
    threads, declared = worker_state()
    said = {"host": socket.gethostname(), "boot": procfs.boot_id(), "machine": machine.describe(wine).to_record(),
            "threads": threads, "declared": declared, "cpus": []}
    if differs:
        return answer(**said, differs=differs)
    room = min(n for n in (threads, declared) if n is not None) if threads or declared else None
    if room is not None:
        room -= cores.held_by(os.getpid())
        if room < 1:
            return answer(**said)
        wanted = room if wanted is None else min(wanted, room)
    try:
        claim = cores.choose(wanted, "auto")
    except NoProcessorFree:
        return answer(**said)
    stack = contextlib.ExitStack()
    try:
        stack.callback(claim.release)
        holder = containment.choose(reaper=False)
        stack.callback(holder.release)
        env = None
        if wine:
            with off(claim.cpus):
                env = stack.enter_context(wine_session(own_folder() / "wineprefix"))
    except BaseException:
        stack.close()
        raise
    on_worker = ComparisonOnWorker(claim, holder, env, stack, paths, timeout_s + IDLE_GRACE_S)
    with _LOCK:
        old = _HELD.pop(key, None)
        _HELD[key] = on_worker
    if old is not None:
        let_go(old)
    threading.Thread(target=watch, args=(key, on_worker), daemon=True).start()
    return answer(**{**said, "cpus": list(claim.cpus), "paths": paths})


def run(key: str, cpu: int, request: dict) -> str:
    """One run on the lane of processor `cpu`: {"ran": the run's record, "held": how}, or
    what kept it from being made ({"changed": the checksum found}, {"silent": seconds},
    {"failed": why})."""
    with _LOCK:
        on_worker = _HELD.get(key)
        if on_worker is None:
            return answer(failed="this worker holds no lanes of the comparison (released, or restarted)")
        on_worker.busy += 1
        on_worker.last = time.monotonic()
    try:
        return answer(**make_run(on_worker, cpu, request))
    except Exception as error:  # the task's own failure: that run's, said with its words
        return answer(failed=f"{type(error).__name__}: {error}")
    finally:
        with _LOCK:
            on_worker.busy -= 1
            on_worker.last = time.monotonic()


def make_run(on_worker: ComparisonOnWorker, cpu: int, request: dict) -> dict:
    from ..base.errors import LaneFailed, ProgramChanged
    from ..base.model import Program
    from . import builds, lane_process
    program = request["program"]
    if cpu not in on_worker.claim.cpus:
        return {"failed": f"asked to run on processor {cpu}, which the comparison holds no lane on here"}
    if on_worker.paths.get(program["sha256"]) != program["path"]:
        return {"failed": "asked to run a file this comparison did not send"}
    try:
        builds.unchanged(Program.from_record(program))
    except ProgramChanged as changed:
        return {"changed": changed.now}
    lane = on_worker.lanes.get(cpu)
    if lane is None:
        with off(on_worker.claim.cpus):
            lane = on_worker.lanes[cpu] = lane_process.LaneProcess(len(on_worker.lanes), cpu, on_worker.holder,
                                                                   on_worker.env, list(on_worker.claim.cpus))
    lane.send({"run": {**request, "cpu": cpu}})
    silence = request["conditions"]["timeout"] + lane_process.LANE_SILENCE_S
    try:
        return {**said_back(lane, silence), "held": on_worker.holder.name}
    except LaneFailed as error:
        return {"failed": error.why}


def said_back(lane, silence: float) -> dict:
    """What the lane process says of its run, read until it ends, or its silence."""
    deadline = time.monotonic() + silence
    with selectors.DefaultSelector() as selector:
        selector.register(lane.proc.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return {"silent": silence}
            if not selector.select(left):
                continue
            for message in lane.messages():
                if "failed" in message:
                    return {"failed": message["failed"]}
                if "ran" in message:
                    return {"ran": message["ran"]}


def release(key: str) -> str:
    """Lets go of what the comparison holds here: its lane processes end, with the runs
    they have in hand, and its processors are free again."""
    with _LOCK:
        on_worker = _HELD.pop(key, None)
    if on_worker is not None:
        let_go(on_worker)
    return answer(released=on_worker is not None)


def let_go(on_worker: ComparisonOnWorker):
    from .lane_process import stop_all
    stop_all(on_worker.lanes.values())
    on_worker.stack.close()


def watch(key: str, on_worker: ComparisonOnWorker):
    """Lets go of a comparison whose runner went away without a word."""
    while True:
        time.sleep(min(on_worker.idle_s / 4, 30))
        with _LOCK:
            if _HELD.get(key) is not on_worker:
                return
            if on_worker.busy or time.monotonic() - on_worker.last < on_worker.idle_s:
                continue
            del _HELD[key]
        let_go(on_worker)
        return
