"""The lane code a comparison sends to the workers of a Dask cluster, and all it runs there:
each function is a task the runner binds to one worker (running/remote.py). On the
worker's machine a comparison claims quiet processors as a local one does (cores.py),
keeps the worker's own threads off them, checks each program's file against its checksum
before any run, and runs each run it is handed in a lane process of that processor
(lane.py, as runner.Workers does here), held as a run is held here.

What a comparison holds on a worker is kept under its key in the worker's process, and
let go by release(key); a runner that went away without releasing is found out by a
watchdog, which lets go once no run has come for longer than one could take."""

import contextlib
import dataclasses
import os
import selectors
import socket
import threading
import time
from pathlib import Path

_LOCK = threading.Lock()
_HELD: dict[str, "Held"] = {}
# Past this many seconds beyond the longest a run may take with no run handed in, the
# runner is taken for gone and what it held here let go.
IDLE_GRACE_S = 120


@dataclasses.dataclass
class Held:
    """What one comparison holds on this worker's machine."""
    claim: object  # cores.Claim
    holder: object  # containment.Holder
    env: dict | None
    stack: contextlib.ExitStack
    paths: dict[str, str]  # each program's file here, by its SHA-256
    idle_s: float
    lanes: dict = dataclasses.field(default_factory=dict)  # a lane process a processor
    last: float = dataclasses.field(default_factory=time.monotonic)
    busy: int = 0  # runs in progress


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
    from . import builds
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
        return path, builds.sha256(path)
    except OSError:
        return path, None


# The processors this worker was started on (taskset, a cgroup), before any comparison
# kept its threads off its lanes' processors.
ALLOWED = frozenset(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else frozenset()


def off_lanes(also=()):
    """Every thread of this worker's process off the processors its comparisons' lanes
    hold (and `also`, about to be), where it may use others (its work there would be
    another job's to a run), and back on them once they are let go."""
    with _LOCK:
        lanes = {cpu for held in _HELD.values() for cpu in held.claim.cpus if cpu is not None}
    lanes |= {cpu for cpu in also if cpu is not None}
    rest = ALLOWED - lanes or ALLOWED
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return
    for task in tasks:
        with contextlib.suppress(OSError, ValueError):
            os.sched_setaffinity(int(task), rest)


def label() -> str:
    """This machine by its host name, and the worker by its own where it was given one
    (several workers may share a machine)."""
    host = socket.gethostname()
    try:
        from distributed import get_worker
        name = str(get_worker().name)
    except (ImportError, ValueError):
        return host
    return host if "://" in name or name == host else f"{host} (worker {name})"


def threads() -> int | None:
    try:
        from distributed import get_worker
        return int(get_worker().state.nthreads)
    except (ImportError, ValueError, AttributeError):
        return None


def offer(key: str, wanted: int | None, programs: dict[str, tuple[str, bytes]], wine: bool,
          timeout_s: float) -> dict:
    """This machine's lanes for the comparison `key`: its description, the processors
    claimed, and each program's file here; or why none (a program's file here differs).
    Wine, where a program needs it, runs in a prefix of this user's on this machine: the
    runner's folders mean nothing here."""
    from . import containment, cores, machine
    from .wine import session as wine_session
    host = label()
    folder = programs_folder()
    paths, differs = {}, []
    for sha, (name, data) in programs.items():
        path, found = stored(folder, sha, name, data)
        if found != sha:
            differs.append((sha, found))
        paths[sha] = str(path)
    described = machine.describe(wine).to_record()
    if differs:
        return {"host": host, "machine": described, "differs": differs}
    from ..errors import NoProcessorFree
    if ALLOWED:
        # Chosen among all the worker's processors but those held (claimed), not only those
        # its threads are kept on now.
        os.sched_setaffinity(0, ALLOWED)
    try:
        claim = cores.choose(wanted, "auto")
    except NoProcessorFree:
        return {"host": host, "machine": described, "cpus": []}
    # Each lane's run in progress holds one of the worker's threads.
    most = threads()
    while most is not None and len(claim.cpus) > max(most, 1):
        claim.cpus.pop()
        if claim.fds:
            with contextlib.suppress(OSError):
                os.close(claim.fds.pop())
    # What starts here from now on (the lane processes, Wine's server) starts off the
    # lanes' processors, as the runner's own do at home.
    off_lanes(also=claim.cpus)
    stack = contextlib.ExitStack()
    try:
        stack.callback(claim.release)
        holder = containment.choose()
        stack.callback(holder.release)
        # Each lane process is its runs' subreaper; the worker's own process is not made
        # one, since nothing of Dask's would collect what came to it.
        containment.prctl(containment.PR_SET_CHILD_SUBREAPER, 0)
        env = None
        if wine:
            env = stack.enter_context(wine_session(own_folder() / "wineprefix"))
    except BaseException:
        stack.close()
        raise
    held = Held(claim, holder, env, stack, paths, timeout_s + IDLE_GRACE_S)
    with _LOCK:
        old = _HELD.pop(key, None)
        _HELD[key] = held
    if old is not None:
        let_go(old)
    off_lanes()
    threading.Thread(target=watch, args=(key, held), daemon=True).start()
    return {"host": host, "machine": described, "cpus": list(claim.cpus), "paths": paths}


def run(key: str, cpu: int, request: dict) -> dict:
    """One run on the lane of processor `cpu`: {"ran": the run's record}, or what kept it
    from being made ({"changed": the checksum found}, {"silent": seconds}, {"failed": why})."""
    from ..errors import LaneFailed, ProgramChanged
    from ..records.model import Program
    from . import runner
    with _LOCK:
        held = _HELD.get(key)
        if held is None:
            return {"failed": "this worker holds no lanes of the comparison (released, or restarted)"}
        held.busy += 1
        held.last = time.monotonic()
    try:
        program = request["program"]
        if held.paths.get(program["sha256"]) != program["path"]:
            return {"failed": "asked to run a file this comparison did not send"}
        try:
            runner.unchanged(Program.from_record(program))
        except ProgramChanged as changed:
            return {"changed": changed.now}
        lane = held.lanes.get(cpu)
        if lane is None:
            lane = held.lanes[cpu] = runner.Worker(len(held.lanes), cpu, held.holder, held.env, list(held.claim.cpus))
        lane.send({"run": {**request, "cpu": cpu}})
        silence = request["timeout"] + runner.LANE_SILENCE_S
        try:
            return {**answer(lane, silence), "held": held.holder.name}
        except LaneFailed as error:
            return {"failed": error.why}
    finally:
        with _LOCK:
            held.busy -= 1
            held.last = time.monotonic()


def answer(lane, silence: float) -> dict:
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


def release(key: str) -> bool:
    """Lets go of what the comparison holds here: its lane processes end, with the runs
    they have in hand, and its processors are free again."""
    with _LOCK:
        held = _HELD.pop(key, None)
    if held is not None:
        let_go(held)
    return held is not None


def let_go(held: Held):
    from .containment import GRACE_S, KILL_GRACE_S
    for lane in held.lanes.values():
        lane.stop()
    deadline = time.monotonic() + GRACE_S + KILL_GRACE_S + 1
    for lane in held.lanes.values():
        lane.wait(deadline)
    held.stack.close()
    off_lanes()


def watch(key: str, held: Held):
    """Lets go of a comparison whose runner went away without a word."""
    while True:
        time.sleep(min(held.idle_s / 4, 30))
        with _LOCK:
            if _HELD.get(key) is not held:
                return
            if held.busy or time.monotonic() - held.last < held.idle_s:
                continue
            del _HELD[key]
        let_go(held)
        return
