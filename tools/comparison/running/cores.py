"""The processors a comparison's lanes run on: chosen by how idle the kernel's own counters
say each is (steal time counted as busy: a virtual machine's host running something else
there), never one that another comparison on this machine holds, and claimed for as long
as this runner lives. A claim is a lock on a file of the processor's (flock), so that the
kernel releases it however the runner ends; a claim that cannot be made (a folder no one
may write, or one that others could empty) leaves the choice to idleness alone, and a line
says so.

The claims folder is shared with every local user, so whatever is in it is data: a claim
file is only ever opened without blocking and without following a link, and anything
there that is not a regular file is named for what it is, never taken for a claim held."""

import contextlib
import dataclasses
import errno
import fcntl
import os
import stat
import time
from collections.abc import Iterable, Sequence
from pathlib import Path

from ..base import errors
from . import machine, topology
from ..system import procfs
from ..system.files import kind_of

# Where the claims are, for every user of the machine: the first of these that can hold them.
CLAIMS = (Path("/run/lock/sieve-bench"), Path("/tmp/sieve-bench-cpus"))
# A folder of claims of one's own instead (a test's, or one shared by a group of runners on
# purpose), as /proc/stat can be given: the comparisons that share it never share a processor.
CLAIMS_ENV = "SIEVE_BENCH_CLAIMS"
# A processor idle for at least this share of the sample is quiet.
QUIET = 0.9
SAMPLE_S = 0.5


def ticks() -> dict[int, tuple[int, int]]:
    """(idle, total) clock ticks of each processor since boot; steal is not idle."""
    times = machine.processor_times() or {}
    return {int(name[3:]): (total - busy, total) for name, (busy, total, _) in times.items() if name[3:].isdigit()}


def idleness(sample_s: float = SAMPLE_S, ours: Iterable[int] = ()) -> dict[int, float]:
    """Each processor's idle share over a short sample. The share of a processor that the
    processes `ours` (a comparison's runner and its lanes' workers) used in it is counted
    as idle on every processor: their work is no other job, and the processor a comparison
    leaves free is where they do it."""
    ours = list(ours)
    before, own_before = ticks(), own_ticks(ours)
    time.sleep(sample_s)
    after, own_after = ticks(), own_ticks(ours)
    return {cpu: min((after[cpu][0] - before[cpu][0] + own_after - own_before) /
                     max(after[cpu][1] - before[cpu][1], 1), 1.0)
            for cpu in after if cpu in before}


def own_ticks(pids: Sequence[int]) -> int:
    """The processor time the processes have used so far, in the kernel's clock ticks (those
    of /proc/stat); what cannot be read counts nothing."""
    total = 0
    for pid in pids:
        fields = procfs.stat_fields(pid)
        with contextlib.suppress(TypeError, IndexError, ValueError):
            total += int(fields[11]) + int(fields[12])  # utime and stime
    return total


def places() -> tuple[Path, ...]:
    given = os.environ.get(CLAIMS_ENV)
    return (Path(given),) if given else CLAIMS


def unsafe(found: os.stat_result) -> str | None:
    """Why a folder cannot hold claims that no one else can take away, or None where it can:
    it is a real folder, its owner is root or this user (an owner may empty a sticky
    folder), and only its owner may remove what is in it (sticky, or writable by no one
    else)."""
    if stat.S_ISLNK(found.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(found.st_mode):
        return "it is not a folder"
    if found.st_uid not in (0, os.geteuid()):
        return f"it belongs to another user (uid {found.st_uid}), who could remove any claim in it"
    if found.st_mode & 0o022 and not found.st_mode & stat.S_ISVTX:
        return "others may write it and it is not sticky, so anyone could remove a claim in it"
    return None


def claims_folder() -> tuple[Path | None, errors.Unclaimed | None]:
    """The folder to make claims in, made if need be, sticky so that no one removes
    another's claim; or None, with why no claim can be made here. A folder that is there
    but not safe ends the search: a runner that went on to the next would claim where
    others do not look."""
    for folder in places():
        try:
            folder.mkdir(mode=0o1777)
            os.chmod(folder, 0o1777)
        except FileExistsError:
            pass
        except OSError:
            continue  # no such parent, or one this user may not write: the next place
        try:
            found = os.lstat(folder)
        except OSError:
            continue
        why = unsafe(found)
        if why is not None:
            return None, errors.Unclaimed(folder, why)
        if os.access(folder, os.W_OK | os.X_OK):
            return folder, None
    return None, errors.Unclaimed(None, None)


@dataclasses.dataclass
class Claim:
    """The processors a runner holds, as long as it holds these files locked."""
    cpus: list[int]
    fds: list[int]
    unclaimed: errors.Unclaimed | None = None  # why no claim could be made: chosen by idleness alone
    refused: tuple[errors.ClaimRefused, ...] = ()  # processors passed over for what their claim file is
    allowed: int = 0  # the processors this process may use
    folder: Path | None = None  # where it claims, for a lane that moves
    fixed: bool = False  # its processor was asked for by number (--pin), and stays
    held: int = 0  # quiet processors passed over as another comparison's
    busy: int = 0  # processors passed over as busy with other work
    # One lane a core: each processor's core, as its threads, and the claims held on the
    # threads left quiet beside each lane (no other comparison's lane goes there); both empty
    # on every thread, and where each processor is a core of its own.
    cores: dict[int, frozenset[int]] = dataclasses.field(default_factory=dict)
    beside: list[list[int]] = dataclasses.field(default_factory=list)

    @property
    def one_a_core(self) -> bool:
        return bool(self.cores)

    @property
    def units(self) -> int:
        """What the lanes are counted in: the cores of the processors this process may use
        where it is one lane a core, the processors otherwise."""
        return topology.core_count(sorted(self.cores), self.cores) if self.one_a_core else self.allowed

    def move(self, cpu: int, ours: Iterable[int] = ()) -> int | None:
        """Gives a lane's processor up for the quietest one that no comparison holds and no
        lane of this one has, where one is quiet but for the comparison's own processes
        `ours`: the processor now the lane's, or None. A processor asked for by number is
        not given up."""
        if self.fixed or cpu not in self.cpus:
            return None
        idle = idleness(ours=ours)
        lane = self.cpus.index(cpu)
        # One a core: not onto a thread of another lane's core, nor of a busy one.
        others = {t for c in self.cpus if c != cpu for t in self.cores.get(c, {c})}
        for other in sorted((c for c in allowed() if idle.get(c, 0) >= QUIET and c not in self.cpus
                             and c not in others and quiet_core(c, self.cores, idle)), key=lambda c: (-idle[c], -c)):
            got = try_claim(self.folder, other) if self.folder is not None else -1
            if isinstance(got, errors.ClaimRefused) or got is None:
                continue
            beside = claim_beside(self.folder, other, self.cores) if self.folder is not None else []
            if beside is None:
                close_all([got])
                continue
            self.cpus[lane] = other
            if self.folder is not None:
                close_all([self.fds[lane], *self.beside[lane]])
                self.fds[lane], self.beside[lane] = got, beside
            return other
        return None

    def release(self):
        close_all([*self.fds, *(fd for fds in self.beside for fd in fds)])
        self.fds, self.beside = [], []


def close_all(fds: Iterable[int]):
    for fd in fds:
        with contextlib.suppress(OSError):
            os.close(fd)


def quiet_core(cpu: int, cores: dict[int, frozenset[int]], idle: dict[int, float]) -> bool:
    """Whether every thread of the processor's core is quiet: a lane beside another job on
    its core is slowed by it."""
    return all(idle.get(t, 1.0) >= QUIET for t in cores.get(cpu, {cpu}))


def claim_beside(folder: Path, cpu: int, cores: dict[int, frozenset[int]]) -> list[int] | None:
    """Claims on the other threads of the processor's core, so that no other comparison's
    lane runs beside it; None (none kept) where another comparison holds one of them. A
    thread whose claim file is not one is passed over: it is not held."""
    fds = []
    for thread in sorted(cores.get(cpu, {cpu}) - {cpu}):
        got = try_claim(folder, thread)
        if got is None:
            close_all(fds)
            return None
        if not isinstance(got, errors.ClaimRefused):
            fds.append(got)
    return fds


def not_regular(mode: int) -> str | None:
    if stat.S_ISREG(mode):
        return None
    kind = kind_of(mode)
    return f"it is {kind}, not a claim file" if kind.startswith("a ") else f"it is {kind}"


def try_claim(folder: Path, cpu: int) -> int | errors.ClaimRefused | None:
    """The open, locked file of a processor's claim; None where another runner holds it; or
    why what is there under its name cannot be a claim. Looked at before it is opened, so
    that nothing but a regular file is ever opened (a FIFO would block, a device could act),
    and opened without following a link or blocking, in case it changed meanwhile."""
    path = folder / f"cpu-{cpu}"
    with contextlib.suppress(FileNotFoundError):
        why = not_regular(os.lstat(path).st_mode)
        if why is not None:
            return errors.ClaimRefused(cpu, path, why)
    flags = os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(path, flags, 0o644)
    except OSError as error:
        why = {errno.ELOOP: not_regular(stat.S_IFLNK), errno.EISDIR: not_regular(stat.S_IFDIR)}.get(error.errno)
        return errors.ClaimRefused(cpu, path, why or f"it cannot be opened ({error.strerror})")
    why = not_regular(os.fstat(fd).st_mode)
    if why is not None:
        os.close(fd)
        return errors.ClaimRefused(cpu, path, why)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except OSError:
        os.close(fd)
        return None


def is_held(folder: Path, cpu: int) -> bool:
    """Whether another runner holds the processor's claim, looked at without making one: a
    shared lock refused while it holds its own."""
    try:
        fd = os.open(folder / f"cpu-{cpu}", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def allowed() -> list[int]:
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []


def claim_some(folder: Path, cpus: list[int], count: int, cores: dict[int, frozenset[int]]
               ) -> tuple[list[int], list[int], list[list[int]], list, int]:
    """Claims up to `count` of the processors, in their order, each with the other threads
    of its core: those claimed, their files, the files of the threads beside each, those
    refused for what their claim file is, and how many another comparison holds."""
    chosen, fds, beside, refused, held = [], [], [], [], 0
    for cpu in cpus:
        if len(chosen) == count:
            break
        got = try_claim(folder, cpu)
        if isinstance(got, errors.ClaimRefused):
            refused.append(got)
            continue
        others = None if got is None else claim_beside(folder, cpu, cores)
        if others is None:
            close_all([got] if got is not None else [])
            held += 1
            continue
        chosen.append(cpu)
        fds.append(got)
        beside.append(others)
    return chosen, fds, beside, refused, held


def choose(wanted: int | None, pin: int | None | str, every_thread: bool = False) -> Claim:
    """The processors for the lanes: `pin` a processor or None for one lane there or
    unpinned; otherwise `wanted` lanes (None: every quiet processor but one, the one left
    quiet, and at least one), the idlest first, each claimed. One lane a core, unless
    `every_thread`: the other threads of a lane's core are left quiet, and a core is quiet
    where each of its threads is."""
    if pin is None:
        return Claim([None], [])
    folder, unclaimed = claims_folder()
    if isinstance(pin, int):
        if folder is None:
            return Claim([pin], [], unclaimed=unclaimed, allowed=1, fixed=True)
        got = try_claim(folder, pin)
        if isinstance(got, errors.ClaimRefused):
            raise got
        if got is None:
            raise errors.ProcessorHeld(pin)
        return Claim([pin], [got], allowed=1, folder=folder, fixed=True)
    idle = idleness()
    cpus = sorted((c for c in allowed() if c in idle), key=lambda c: (-idle[c], -c))
    cores = {} if every_thread else topology.siblings(cpus)
    if not any(len(threads) > 1 for threads in cores.values()):
        cores = {}  # a core a processor: nothing to leave quiet
    every = len(cpus)
    quiet = [c for c in cpus if idle[c] >= QUIET and quiet_core(c, cores, idle)]
    if cores:
        # Counted by cores from here on: a lane takes a core, the idlest thread of it.
        cpus, quiet = topology.one_a_core(cpus, cores), topology.one_a_core(quiet, cores)
    count = min(wanted, len(cpus)) if wanted is not None else max(len(quiet), 1)
    # By default only a quiet processor is taken: a busy one's runs would be set aside. The
    # one lane a comparison always has takes the idlest free one where no quiet one is.
    candidates = quiet if wanted is None and quiet else cpus

    def passed_over(chosen) -> list[int]:
        """The busy processors passed over, where only quiet ones were looked for."""
        return [c for c in cpus if c not in quiet and c not in chosen] if wanted is None else []

    def busy(chosen) -> int:
        """Of those, the ones no other comparison holds: one that holds a processor is
        holding it, whatever its runs make of it."""
        return sum(folder is None or not is_held(folder, c) for c in passed_over(chosen))
    if folder is None:
        chosen, fds, beside, refused, held = list(candidates[:count]), [], [], [], 0
    else:
        chosen, fds, beside, refused, held = claim_some(folder, candidates, count, cores)
    if wanted is None and len(chosen) > 1:
        # Every quiet processor but one: the one left free, quiet, is the runner's, and
        # where a lane whose processor another job takes goes on.
        chosen.pop()
        if fds:
            close_all([fds.pop(), *beside.pop()])
    if folder is None:
        return Claim(chosen or [None], [], unclaimed=unclaimed, allowed=every, busy=busy(chosen), cores=cores)
    if not chosen and candidates is not cpus:
        chosen, fds, beside, more, _ = claim_some(folder, [c for c in cpus if c not in quiet], 1, cores)
        refused += more
    if not chosen:
        raise errors.NoProcessorFree(every, tuple(refused))
    busy_now = busy(chosen)
    return Claim(chosen, fds, refused=tuple(refused), allowed=every, folder=folder,
                 held=held + len(passed_over(chosen)) - busy_now, busy=busy_now, cores=cores, beside=beside)


def held_by(pid: int) -> int:
    """How many processors the process holds claims on here (a cluster worker, for the
    lanes of every comparison it runs, whatever version of the lane code each sent): the
    claim files of the claims folder whose lock /proc/locks names that process as holding."""
    folder, _ = claims_folder()
    if folder is None:
        return 0
    try:
        with open("/proc/locks") as locks:
            held = {fields[5] for fields in map(str.split, locks)
                    if len(fields) > 5 and fields[1] == "FLOCK" and fields[4] == str(pid)}
        names = os.listdir(folder)
    except OSError:
        return 0
    count = 0
    for name in names:
        with contextlib.suppress(OSError):
            found = os.lstat(folder / name)
            if name.startswith("cpu-") and stat.S_ISREG(found.st_mode) and \
                    f"{os.major(found.st_dev):02x}:{os.minor(found.st_dev):02x}:{found.st_ino}" in held:
                count += 1
    return count
