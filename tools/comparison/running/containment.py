"""Keeping everything a run starts inside the run, so that it can all be ended with it.

A process group is not enough: a program can start a child in a session of its own
(setsid), or a daemon that forks twice, and either leaves the group. So each run is also
held by the strongest mechanism this machine allows the runner:

- a cgroup v2 of its own, under the runner's own cgroup: whatever the run starts stays in
  it, and cgroup.kill ends them all at once;
- otherwise the runner as child subreaper: orphans of the run are given to the runner
  instead of init, so that it finds them as its own descendants and ends them;
- otherwise process groups only, and a line says what is missing.

Whichever it is, the run's direct child is killed by the kernel if the runner dies
(PR_SET_PDEATHSIG), and what it left running is named in the output folder's lock, so that
the next runner there can end it (lock.py). The three holds are one module, past the usual
size, because each falls back to the next and all three end a run the same way."""

import ctypes
import os
import signal
import time
from pathlib import Path

from ..errors import HoldMissing

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# How long the run's processes get to end after TERM before they are killed, and how long
# the kernel gets to take them away after that.
GRACE_S = 2.0

_libc = None


def prctl(option: int, value: int) -> bool:
    global _libc
    try:
        _libc = _libc or ctypes.CDLL(None, use_errno=True)
        return _libc.prctl(option, value, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def die_with_parent():
    """In the child, before it runs the program: the kernel kills it when the runner dies."""
    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def alive(pid: int) -> bool:
    """Whether the process runs: a zombie has ended, and only waits to be collected."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def process_table() -> dict[int, tuple[int, int, str]]:
    """pid: (parent pid, process group, state) of every process this process can see."""
    table = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            table[int(entry.name)] = (int(fields[1]), int(fields[2]), fields[0])
    return table


def signal_all(pids, signum: int):
    for pid in pids:
        try:
            os.kill(pid, signum)
        except (ProcessLookupError, PermissionError):
            pass


def end_processes(living, signum_first=signal.SIGTERM):
    """TERM to what living() lists, KILL after the grace to what still lives; waits until
    none lives or the grace after KILL is over too."""
    for sig in (signum_first, signal.SIGKILL):
        signal_all(living(), sig)
        deadline = time.monotonic() + GRACE_S
        while living() and time.monotonic() < deadline:
            time.sleep(0.02)
        if not living():
            return


def v2_mount() -> Path | None:
    """Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo: at
    /sys/fs/cgroup itself on most systems, elsewhere beside v1 controllers on hybrid ones."""
    try:
        lines = Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        before, _, after = line.partition(" - ")
        if after.split()[:1] == ["cgroup2"]:
            return Path(before.split()[4])
    return None


def own_cgroup() -> Path | None:
    """The runner's own cgroup v2, as a folder, where it has one."""
    mount = v2_mount()
    if mount is None:
        return None
    try:
        lines = Path("/proc/self/cgroup").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        if line.startswith("0::"):
            folder = mount / line[3:].lstrip("/")
            return folder if folder.is_dir() else None
    return None


def start_time(pid: int) -> int | None:
    """When the process started, in clock ticks since boot: with its pid, what names it
    even after the pid is given to another."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


class GroupHold:
    """A run held by its process group alone."""

    def __init__(self):
        self.pid = None

    def preexec(self):
        die_with_parent()

    def started(self, pid: int):
        self.pid = pid

    def living(self) -> list[int]:
        return [pid for pid, (_, pgid, state) in process_table().items() if pgid == self.pid and state != "Z"]

    def end(self):
        end_processes(self.living)

    def record(self) -> dict:
        return {"pgid": self.pid, "started": start_time(self.pid)}


class OrphanHold(GroupHold):
    """A run held by the runner as child subreaper: every process the run starts stays a
    descendant of the runner, however it detaches."""

    def __init__(self):
        super().__init__()
        table = process_table()
        # What runs already; an earlier run's orphan that ended since is this run's to collect.
        self.before = {pid for pid in descendants(os.getpid(), table) if table[pid][2] != "Z"}

    def living(self) -> list[int]:
        table = process_table()
        return [pid for pid in descendants(os.getpid(), table) if pid not in self.before and table[pid][2] != "Z"]

    def end(self):
        end_processes(self.living)
        reap_orphans(self.before | {self.pid})


def reap_orphans(keep: set[int]):
    """Collects the orphans that the run left to the runner as subreaper and that have
    ended, as a parent must, or each stays a zombie until the runner exits (one a Windows
    run, under Wine). The run's own child is its Popen's to collect, with its status, and
    what the runner had before the run is left to whoever started it."""
    me = os.getpid()
    for pid, (ppid, _, state) in process_table().items():
        if ppid == me and state == "Z" and pid not in keep:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def descendants(root: int, table: dict) -> list[int]:
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


class CgroupHold:
    """A run held in a cgroup v2 of its own."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.folder.mkdir(exist_ok=True)
        self.pid = None

    def preexec(self):
        die_with_parent()
        # Moved before the program starts, so that everything it starts is born inside.
        with open(self.folder / "cgroup.procs", "w") as procs:
            procs.write("0")

    def started(self, pid: int):
        self.pid = pid

    def living(self) -> list[int]:
        return cgroup_pids(self.folder)

    def end(self):
        end_cgroup(self.folder)

    def record(self) -> dict:
        return {"cgroup": str(self.folder)}


def cgroup_pids(folder: Path) -> list[int]:
    try:
        return [int(pid) for pid in (folder / "cgroup.procs").read_text().split() if alive(int(pid))]
    except OSError:
        return []


def end_cgroup(folder: Path):
    """Ends every process of the cgroup, TERM first, and removes it."""
    def living():
        return cgroup_pids(folder)
    signal_all(living(), signal.SIGTERM)
    deadline = time.monotonic() + GRACE_S
    while living() and time.monotonic() < deadline:
        time.sleep(0.02)
    if living():
        try:
            (folder / "cgroup.kill").write_text("1")
        except OSError:
            end_processes(living, signal.SIGKILL)
        deadline = time.monotonic() + GRACE_S
        while living() and time.monotonic() < deadline:
            time.sleep(0.02)
    try:
        folder.rmdir()
    except OSError:
        pass


class Holder:
    """How this runner holds its runs: hold(index) gives each run its own hold."""

    def __init__(self, name: str, hold, missing: HoldMissing | None = None, base: Path | None = None):
        self.name, self.missing, self.base = name, missing, base
        self._hold = hold

    def hold(self, index: int):
        return self._hold(index)

    def release(self):
        """Removes the runner's folder of run cgroups, and any run left in it."""
        if self.base is not None:
            for folder in self.base.glob("run-*"):
                end_cgroup(folder)
            try:
                self.base.rmdir()
            except OSError:
                pass


def sweep(own: Path):
    """Ends the runs of runners that were killed and left their cgroups behind."""
    for base in own.glob("sieve-bench-*"):
        pid = base.name.rpartition("-")[2]
        if pid.isdigit() and int(pid) != os.getpid() and not alive(int(pid)):
            Holder("", None, base=base).release()


def choose() -> Holder:
    """The strongest way of holding runs that this machine allows the runner."""
    own = own_cgroup()
    if own is not None:
        sweep(own)
        base = own / f"sieve-bench-{os.getpid()}"
        try:
            base.mkdir(exist_ok=True)
            probe = base / "probe"
            probe.mkdir(exist_ok=True)
            probe.rmdir()
            return Holder("cgroup v2", lambda index: CgroupHold(base / f"run-{index}"), base=base)
        except OSError:
            pass
    if prctl(PR_SET_CHILD_SUBREAPER, 1):
        return Holder("child subreaper", lambda index: OrphanHold())
    return Holder("process groups", lambda index: GroupHold(), HoldMissing())


def end_recorded(record: dict) -> int:
    """Ends what a killed runner's run left, from what its lock recorded; how many
    processes were ended."""
    if "cgroup" in record:
        folder = Path(record["cgroup"])
        left = cgroup_pids(folder)
        end_cgroup(folder)
        return len(left)
    pgid, started = record.get("pgid"), record.get("started")
    if not pgid or started is None:
        return 0

    def living():
        return [pid for pid, (_, group, state) in process_table().items()
                if group == pgid and state != "Z" and (start_time(pid) or 0) >= started]
    left = living()
    end_processes(living)
    return len(left)
