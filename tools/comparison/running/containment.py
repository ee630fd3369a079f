"""Keeping everything a run starts inside the run, so that it can all be ended with it.

A process group is not enough: a program can start a child in a session of its own
(setsid), or a daemon that forks twice, and either leaves the group. So each run is held by
every hold this machine allows the runner, together, not as fallbacks of one another:

- a cgroup v2 of its own, under the runner's own cgroup: whatever the run starts is born
  inside it, and cgroup.kill ends its whole tree, cgroups nested in it included;
- the runner as child subreaper: whatever the run starts stays the runner's descendant
  however it detaches, so that a process that leaves the run's cgroup (as root it can
  write itself into any) is still found, and ended;
- its process group, and the run's own process by its id.

What ends a run is the union of all three, and only what would not end is said to have
survived. Where the runner has neither a cgroup nor a subreaper, a line says so. The run's
direct child is killed by the kernel if the runner dies (PR_SET_PDEATHSIG), and what it
left running is named in the output folder's lock, so that the next runner there can end
it once it has shown that the record is its folder's (records/lock.py)."""

import contextlib
import ctypes
import os
import re
import secrets
import signal
import time
from collections.abc import Callable
from pathlib import Path

from ..base.errors import HoldMissing, TableForeign
from ..system.procfs import (alive, boot_id, cgroup_pids, cgroup_tree, descendants, own_cgroup, process_table,
                             start_time, stat_fields, table_is_ours)
from . import signals

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PR_GET_CHILD_SUBREAPER = 37
# How long the run's processes get to end after TERM before they are killed, and how long
# the kernel gets to take them away after that: on a machine loaded past its processors a
# killed process can take seconds to be scheduled and go, and only one that outlasts
# that is said not to end.
GRACE_S = 2.0
KILL_GRACE_S = 10.0
RUN_CGROUP = re.compile(r"run-[0-9]+")

_libc = None


def prctl(option: int, value: int) -> bool:
    global _libc
    try:
        _libc = _libc or ctypes.CDLL(None, use_errno=True)
        return _libc.prctl(option, value, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def is_subreaper() -> bool:
    global _libc
    found = ctypes.c_int(0)
    try:
        _libc = _libc or ctypes.CDLL(None, use_errno=True)
        return _libc.prctl(PR_GET_CHILD_SUBREAPER, ctypes.byref(found), 0, 0, 0) == 0 and found.value != 0
    except (OSError, AttributeError):
        return False


@contextlib.contextmanager
def not_subreaper():
    """For the block, this process is no subreaper: what is started in it and detaches (a
    daemon, and whatever that daemon starts later) is given to init, not to the runner,
    where no run's hold can take it for the run's own."""
    was = is_subreaper()
    if was:
        prctl(PR_SET_CHILD_SUBREAPER, 0)
    try:
        yield
    finally:
        if was:
            prctl(PR_SET_CHILD_SUBREAPER, 1)


def die_with_parent():
    """In the child, before it runs the program: the kernel kills it when the runner dies."""
    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def signal_all(pids, signum: int):
    for pid in pids:
        try:
            os.kill(pid, signum)
        except (ProcessLookupError, PermissionError):
            pass


def wait_until_gone(living, seconds: float, hurry: Callable[[], bool]):
    deadline = time.monotonic() + seconds
    while living() and time.monotonic() < deadline and not hurry():
        time.sleep(0.02)


def signal_group(group: int | None, signum: int):
    if group is not None:
        try:
            os.killpg(group, signum)
        except (ProcessLookupError, PermissionError):
            pass


def end_processes(living, cgroup: Path | None = None, group: int | None = None,
                  hurry: Callable[[], bool] | None = None) -> list[int]:
    """TERM to what living() lists, a grace, then KILL (the cgroup's own kill first, which
    reaches what a process starts meanwhile); what still lives after the grace after KILL.
    `group`, a process group whose members living() cannot list, is signalled unseen; the
    grace is cut short once hurry() says (by default, once the user asks to stop again)."""
    if hurry is None:
        asked = signals.asked()
        hurry = lambda: signals.stop_asked(asked)  # noqa: E731
    signal_all(living(), signal.SIGTERM)
    signal_group(group, signal.SIGTERM)
    wait_until_gone(living, GRACE_S, hurry)
    signal_group(group, signal.SIGKILL)
    if living():
        if cgroup is not None:
            try:
                (cgroup / "cgroup.kill").write_text("1")
            except OSError:
                pass
        deadline = time.monotonic() + KILL_GRACE_S
        # KILL again at every look: what a dying process started meanwhile (a daemon that
        # respawns its helpers) is ended too, and only what outlasts all of it is left.
        while (found := living()) and time.monotonic() < deadline:
            signal_all(found, signal.SIGKILL)
            time.sleep(0.02)
    return sorted(living())


def cgroup_usage_s(folder: Path) -> tuple[float | None, float | None, float | None]:
    """The processor time a cgroup's processes took, its nested cgroups' included: in all,
    in user space and in the kernel."""
    found = {}
    try:
        for line in (folder / "cpu.stat").read_text().splitlines():
            key, _, value = line.partition(" ")
            if key in ("usage_usec", "user_usec", "system_usec"):
                found[key] = int(value) / 1e6
    except (OSError, ValueError):
        pass
    return found.get("usage_usec"), found.get("user_usec"), found.get("system_usec")


def cgroup_peak_kib(folder: Path) -> int | None:
    """The most memory a cgroup's processes held at once, its nested cgroups' included,
    where the kernel keeps it (cgroup v2's memory controller, Linux 5.19 on)."""
    try:
        return int((folder / "memory.peak").read_text().split()[0]) // 1024
    except (OSError, ValueError, IndexError):
        return None


def remove_cgroup(folder: Path):
    """Removes a cgroup and every cgroup nested in it, the deepest first; those that still
    hold a process stay."""
    for group in cgroup_tree(folder):
        try:
            group.rmdir()
        except OSError:
            pass


class RunContainment:
    """One run's hold: its cgroup where there is one, the runner's descendants where it is
    their subreaper, its process group, and its own process."""

    def __init__(self, cgroup: Path | None, subreaper: bool):
        self.cgroup, self.subreaper, self.pid, self.leader_started = cgroup, subreaper, None, None
        self.group_gone = False
        self.used_s: float | None = None  # the processor time its processes took, where the cgroup says
        self.user_s: float | None = None  # of it, in user space and in the kernel
        self.system_s: float | None = None
        self.peak_kib: int | None = None  # the most memory they held, where the cgroup says
        if cgroup is not None:
            cgroup.mkdir(exist_ok=True)
        table = process_table() if subreaper else {}
        # What runs already is not this run's; an earlier run's orphan that ended since is
        # this run's to collect.
        self.before = {pid for pid in descendants(os.getpid(), table) if table[pid][2] != "Z"}

    def again(self) -> "RunContainment":
        """A hold of its own for the same run made again: this one's cgroup was removed as
        it ended."""
        return RunContainment(self.cgroup, self.subreaper)

    def preexec(self):
        """In the child, before the program: it dies with the runner, and is born in the
        run's cgroup, so that everything it starts is born there too."""
        die_with_parent()
        if self.cgroup is not None:
            with open(self.cgroup / "cgroup.procs", "w") as procs:
                procs.write("0")

    def started(self, pid: int):
        self.pid, self.leader_started, self.group_gone = pid, start_time(pid), False

    def leader_uncollected(self) -> bool:
        """Whether the run's own process is still the runner's child, running or a zombie:
        once collected its id can be given to any new process (ids wrap at 32768 on many
        machines, within minutes on a busy one), which is then no business of this run's."""
        try:
            os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            return True
        except ChildProcessError:
            return False

    def living(self) -> set[int]:
        found = set(cgroup_pids(self.cgroup)) if self.cgroup is not None else set()
        table = process_table()
        if self.subreaper:
            # What the run left is given to the runner, its subreaper, as a child. What began
            # before the run did is not the run's, nor what such a process starts meanwhile:
            # Wine's services, which its server's start sets going a moment after the
            # comparison's wineboot and which respawn what is ended, are the comparison's.
            mine = descendants(os.getpid(), table, self.before)
            earlier = {pid for pid in mine if (start_time(pid) or 0) < (self.leader_started or 0)}
            found |= {pid for pid in descendants(os.getpid(), table, self.before | earlier) if table[pid][2] != "Z"}
        if self.pid is not None:
            uncollected = self.leader_uncollected()
            # The kernel gives no process the leader's id while its group has a member; so once
            # the leader is collected, a process of that id means the group has gone, and any
            # group of that id since is another's.
            if not uncollected and self.pid in table:
                self.group_gone = True
            if not self.group_gone:
                found |= {pid for pid, (_, group, state) in table.items() if group == self.pid and state != "Z"}
            if uncollected and alive(self.pid):
                found.add(self.pid)
        return found

    def end(self, hurry: Callable[[], bool] | None = None) -> list[int]:
        """Ends every process of the run; the ids of those that would not end. hurry() cuts
        the grace before KILL short."""
        # Without a table of this namespace's processes the group's members cannot be listed,
        # only signalled, and only while its leader is uncollected, which keeps its id the run's.
        unseen = self.pid if not table_is_ours() and self.pid is not None and self.leader_uncollected() else None
        left = end_processes(self.living, self.cgroup, unseen, hurry)
        if self.subreaper:
            reap_orphans(self.before | {self.pid})
        if self.cgroup is not None:
            self.used_s, self.user_s, self.system_s = cgroup_usage_s(self.cgroup)
            self.peak_kib = cgroup_peak_kib(self.cgroup)
            remove_cgroup(self.cgroup)
        return left

    def record(self) -> dict:
        """How the next runner in the folder finds what this run left, should this one die."""
        return {"cgroup": None if self.cgroup is None else str(self.cgroup), "pgid": self.pid,
                "leader_started": self.leader_started}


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


class Containment:
    """How this runner holds its runs: hold(index) gives each run its own hold. `made` says
    that the process was made a subreaper for them, which release() undoes."""

    def __init__(self, base: Path | None, subreaper: bool, made: bool = False):
        self.base, self.subreaper, self.made = base, subreaper, made
        ways = (["cgroup v2"] if base is not None else []) + (["child subreaper"] if subreaper else [])
        self.name = " and ".join(ways) or "process groups"
        self.missing = HoldMissing() if not ways else None if table_is_ours() else TableForeign(self.name)

    def cgroup_for(self, index: int) -> Path | None:
        return self.base / f"run-{index}" if self.base is not None else None

    def hold(self, index: int) -> RunContainment:
        return RunContainment(self.cgroup_for(index), self.subreaper)

    def record_for(self, index: int) -> dict:
        """The record of a run not begun yet, as its lane will hold it: its cgroup alone."""
        cgroup = self.cgroup_for(index)
        return {"cgroup": None if cgroup is None else str(cgroup), "pgid": None, "leader_started": None}

    def release(self):
        """Removes the runner's own cgroups, and ends any run left in them; a process made a
        subreaper for the runs is one no more (the runner called as a library goes on)."""
        if self.base is not None:
            for folder in self.base.glob("run-*"):
                end_processes(lambda: set(cgroup_pids(folder)), folder)
            remove_cgroup(self.base)
        if self.made:
            prctl(PR_SET_CHILD_SUBREAPER, 0)
            self.made = False


def runner_cgroup(own: Path, pid: int) -> Path:
    """Where a runner keeps its runs' cgroups: under the cgroup it runs in, by its id and a
    token of its own, since runners in two pid namespaces (two sandboxed CI jobs) can have
    one id and one parent cgroup."""
    return own / f"sieve-bench-{pid}-{secrets.token_hex(6)}"


def made_by(folder: Path, own: Path, pid: int) -> bool:
    """Whether a cgroup is one runner_cgroup makes for the runner of that id."""
    return folder.parent == own and re.fullmatch(rf"sieve-bench-{pid}-[0-9a-f]{{12}}", folder.name) is not None


def count_memory(base: Path):
    """Gives the runs' cgroups the memory controller where this one may hand it down, so
    that each keeps its peak; where it cannot, runs are held as before, and not measured."""
    try:
        if "memory" in (base / "cgroup.controllers").read_text().split():
            (base / "cgroup.subtree_control").write_text("+memory")
    except OSError:
        pass


def choose(reaper: bool = True) -> Containment:
    """Every way of holding runs that this machine allows the runner. Without `reaper`
    (a cluster's worker, whose children are Dask's to reap) this process is left as it is,
    and only the lane processes it starts become their runs' subreapers."""
    own, base = own_cgroup(), None
    if own is not None:
        base = runner_cgroup(own, os.getpid())
        try:
            base.mkdir()
            (base / "probe").mkdir(exist_ok=True)
            (base / "probe").rmdir()
        except OSError:
            base = None
        else:
            count_memory(base)
    # A subreaper finds what it holds through /proc: where /proc is another namespace's it
    # would only gather zombies that nothing collects.
    if not reaper:
        return Containment(base, table_is_ours())
    was = is_subreaper()
    subreaper = table_is_ours() and prctl(PR_SET_CHILD_SUBREAPER, 1)
    return Containment(base, subreaper, made=subreaper and not was)


def why_not_ours(record: dict, runner: dict) -> str | None:
    """Why the lock's record of a left run cannot be shown to be what a runner of this
    folder left, on this boot; None when it can. `runner` is the lock's record of the
    runner that left it: its pid, when it started and the boot. A record names the run's
    cgroup, or its process group (a session of its own, its leader's start), or both."""
    pid = runner.get("pid")
    if not isinstance(pid, int) or runner.get("boot") != boot_id() or runner.get("boot") is None:
        return "it was written on another boot, or says nothing of which"
    if pid == os.getpid() or (alive(pid) and start_time(pid) == runner.get("started")):
        return f"the runner it names (process {pid}) still runs"
    group, started, cgroup = record.get("pgid"), record.get("leader_started"), record.get("cgroup")
    if group is not None or cgroup is None:
        if not isinstance(group, int) or group <= 1 or not isinstance(started, int):
            return "it names no process group that can be told from another"
        if alive(group) and start_time(group) != started:
            return f"process {group} is another process now"
    if cgroup is not None:
        own = own_cgroup()
        folder = Path(cgroup) if isinstance(cgroup, str) else None
        if own is None or folder is None or not made_by(folder.parent, own, pid) or \
                not RUN_CGROUP.fullmatch(folder.name):
            return "the cgroup it names is not one a runner here makes"
    return None


def in_session(pid: int, group: int) -> bool:
    """Whether the process is in the session the run's leader made (each run has one of its
    own): a group of that id in another session is not the run's."""
    fields = stat_fields(pid)
    return fields is not None and int(fields[3]) == group


def end_left(record: dict, runner: dict) -> tuple[int, str | None]:
    """Ends what a killed runner's run left, from what its lock recorded, once the record is
    shown to be that runner's: what is still in the run's cgroup, and what is still in its
    process group and session and began after its leader; how many processes were ended, or
    why nothing was."""
    if not any(record.get(key) is not None for key in ("pgid", "cgroup")):
        return 0, None  # noted before its first process was there, with no cgroup to name: nothing began
    why = why_not_ours(record, runner)
    if why is not None:
        return 0, why
    group, started = record.get("pgid"), record.get("leader_started")
    cgroup = Path(record["cgroup"]) if record.get("cgroup") is not None else None

    def living():
        found = set()
        if group is not None:
            found = {pid for pid, (_, pgid, state) in process_table().items()
                     if pgid == group and state != "Z" and (start_time(pid) or 0) >= started and in_session(pid, group)}
        if cgroup is not None:
            found |= set(cgroup_pids(cgroup))
        return found
    left = living()
    end_processes(living, cgroup)
    if cgroup is not None:
        remove_cgroup(cgroup)
        remove_cgroup(cgroup.parent)  # the killed runner's own, once nothing is left in it
    return len(left), None
