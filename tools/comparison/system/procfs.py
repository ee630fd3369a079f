"""What /proc and the cgroup v2 file system say of processes: which run, which descend from
which, when each started, which boot this is, and the cgroups a run's processes are in.
Plain reads, for containment.py to hold and end a run's processes with."""

import dataclasses
import functools
import os
from pathlib import Path


@functools.cache
def table_is_ours() -> bool:
    """Whether /proc shows the runner's own pid namespace. A sandbox can give the runner a
    namespace of its own and leave it the machine's /proc, where a pid names another
    process: then nothing is looked up there by pid, and a process is asked by signal."""
    try:
        return os.readlink("/proc/self") == str(os.getpid())
    except OSError:
        return False


def stat_fields(pid: int) -> list[str] | None:
    """The fields of /proc/PID/stat after the command's name (which may hold spaces); None
    where /proc is another namespace's."""
    if not table_is_ours():
        return None
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


@dataclasses.dataclass(frozen=True)
class Sender:
    """What /proc says of a process that sent a signal, running or a zombie: its ancestors
    (its parent first), its session and group, and its cgroup v2 where it has one."""
    pid: int
    lineage: tuple[int, ...]
    session: int | None
    group: int | None
    cgroup: Path | None = None

    def in_cgroup(self, folder: Path | None) -> bool:
        return folder is not None and self.cgroup is not None and (self.cgroup == folder or
                                                                     folder in self.cgroup.parents)


def sender(pid: int) -> Sender | None:
    """The process, as a judge of a signal it sent needs it; None once it is gone (collected
    by its parent). Where /proc is another namespace's, only its session and group, which
    the system tells by id."""
    fields = stat_fields(pid)
    if fields is None:
        if table_is_ours():
            return None
        try:
            return Sender(pid, (), os.getsid(pid), os.getpgid(pid))
        except OSError:
            return None
    lineage, seen, parent = [], {pid}, int(fields[1])
    while parent > 1 and parent not in seen and len(lineage) < 256:
        lineage.append(parent)
        seen.add(parent)
        above = stat_fields(parent)
        parent = int(above[1]) if above else 0
    return Sender(pid, tuple(lineage), int(fields[3]), int(fields[2]), cgroup_of(pid))


def cgroup_of(pid: int | str) -> Path | None:
    """The cgroup v2 a process ("self": this one) is in, as a folder."""
    mount = v2_mount()
    try:
        lines = Path(f"/proc/{pid}/cgroup").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        if line.startswith("0::") and mount is not None:
            return mount / line[3:].strip().lstrip("/")
    return None


def alive(pid: int) -> bool:
    """Whether the process runs: a zombie has ended, and only waits to be collected."""
    if not table_is_ours():
        return alive_by_signal(pid)
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def alive_by_signal(pid: int) -> bool:
    """Whether the process runs, asked without /proc: a signal 0 finds it, and a zombie is
    told only among the runner's own children (another's is collected soon by its parent)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return True


def label(pid: int) -> str:
    """A process as a failure names it: its id, with its command and state where /proc
    says them (a process that will not end is often a daemon, or one stuck in the kernel)."""
    fields = stat_fields(pid)
    try:
        with open(f"/proc/{pid}/comm") as comm:
            name = comm.read().strip()
    except OSError:
        name = None
    if fields is None or name is None:
        return str(pid)
    return f"{pid} ({name}, state {fields[0]}, parent {fields[1]})"


def start_time(pid: int) -> int | None:
    """When the process started, in clock ticks since boot: with its pid, what names it
    even after the pid is given to another."""
    fields = stat_fields(pid)
    try:
        return int(fields[19]) if fields else None
    except (IndexError, ValueError):
        return None


def process_table() -> dict[int, tuple[int, int, str]]:
    """pid: (parent pid, process group, state) of every process this process can see; none
    where /proc is another namespace's."""
    table = {}
    if not table_is_ours():
        return table
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            fields = stat_fields(int(entry.name))
            if fields is not None:
                table[int(entry.name)] = (int(fields[1]), int(fields[2]), fields[0])
    return table


def descendants(root: int, table: dict, besides: set[int] = frozenset()) -> list[int]:
    """The processes below `root`, but for those of `besides` and everything below them."""
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], [pid for pid in children.get(root, []) if pid not in besides]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(child for child in children.get(pid, []) if child not in besides)
    return found


def processors_of(pid: int) -> set[int]:
    """The processors a process's threads last ran on, as /proc says now; empty where it
    is gone, or /proc is another namespace's."""
    found = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            found.add(int(fields[36]))  # field 39 of stat, the processor it last ran on
        except (OSError, ValueError, IndexError):
            continue
    return found


def lock_holder(fd: int) -> int | None:
    """The process that holds a lock on the open file's inode, as /proc/locks says, or
    None where it says nothing of it (or another namespace's /proc would name others)."""
    if not table_is_ours():
        return None
    found = os.fstat(fd)
    device = f"{os.major(found.st_dev):02x}:{os.minor(found.st_dev):02x}:{found.st_ino}"
    try:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device and fields[4].isdigit():
                    return int(fields[4])
    except OSError:
        pass
    return None


def boot_id() -> str | None:
    """This boot's own id: a process id or a clock tick means something only within one."""
    try:
        return Path("/proc/sys/kernel/random/boot_id").read_text().strip() or None
    except OSError:
        return None


def mounts() -> list[tuple[Path, str]]:
    """(mount point, file system type) of every mount, from /proc/self/mountinfo."""
    try:
        lines = Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        return []
    found = []
    for line in lines:
        before, _, after = line.partition(" - ")
        fields = before.split()
        if len(fields) > 4 and after:
            # Spaces and such in a mount point are written as octal escapes.
            point = fields[4].encode().decode("unicode_escape")
            found.append((Path(point), after.split()[0]))
    return found


def file_system_of(path: Path) -> str | None:
    """The type of the file system a path (or the nearest part of it that exists) is on."""
    path = Path(os.path.abspath(path))
    while not path.exists() and path != path.parent:
        path = path.parent
    path = path.resolve()
    best = None
    for point, kind in mounts():
        if (path == point or point in path.parents) and (best is None or len(point.parts) >= len(best[0].parts)):
            best = (point, kind)
    return best[1] if best else None


def v2_mount() -> Path | None:
    """Where the cgroup v2 hierarchy is mounted: at /sys/fs/cgroup itself on most systems,
    elsewhere beside v1 controllers on hybrid ones."""
    return next((point for point, kind in mounts() if kind == "cgroup2"), None)


def own_cgroup() -> Path | None:
    """The runner's own cgroup v2, as a folder, where it has one."""
    folder = cgroup_of("self")
    return folder if folder is not None and folder.is_dir() else None


def cgroup_tree(folder: Path) -> list[Path]:
    """The cgroup and every cgroup inside it, the deepest first: the order they are removed in."""
    found = []
    try:
        for entry in folder.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                found += cgroup_tree(entry)
    except OSError:
        return found
    return found + [folder]


def cgroup_pids(folder: Path) -> list[int]:
    """The living processes of a cgroup and of every cgroup inside it."""
    pids = []
    for group in cgroup_tree(folder):
        try:
            pids += [int(pid) for pid in (group / "cgroup.procs").read_text().split()]
        except (OSError, ValueError):
            continue
    return [pid for pid in pids if alive(pid)]


def runner_record() -> dict:
    """Who this runner is, for the lock, beyond its process id: its start and the boot."""
    return {"started": start_time(os.getpid()), "boot": boot_id()}
