"""The processors a comparison's lanes run on: chosen by how idle the kernel's own counters
say each is (steal time counted as busy: a virtual machine's host running something else
there), never one that another comparison on this machine holds, and claimed for as long
as this runner lives. A claim is a lock on a file of the processor's (flock), so that the
kernel releases it however the runner ends; a claim that cannot be made (a folder no one
may write) leaves the choice to idleness alone, and a line says so."""

import contextlib
import dataclasses
import fcntl
import os
import time
from pathlib import Path

from .. import errors
from . import machine

# Where the claims are, for every user of the machine: the first of these that can hold them.
CLAIMS = (Path("/run/lock/sieve-bench"), Path("/tmp/sieve-bench-cpus"))
# A processor idle for at least this share of the sample is quiet.
QUIET = 0.9
SAMPLE_S = 0.5


def ticks() -> dict[int, tuple[int, int]]:
    """(idle, total) clock ticks of each processor since boot; steal is not idle."""
    found = {}
    try:
        lines = machine.proc_stat().read_text().splitlines()
    except OSError:
        return found
    for line in lines:
        fields = line.split()
        if fields and fields[0].startswith("cpu") and fields[0][3:].isdigit():
            values = [int(v) for v in fields[1:]]
            found[int(fields[0][3:])] = (values[3] + (values[4] if len(values) > 4 else 0), sum(values))
    return found


def idleness(sample_s: float = SAMPLE_S) -> dict[int, float]:
    """Each processor's idle share over a short sample."""
    before = ticks()
    time.sleep(sample_s)
    after = ticks()
    return {cpu: (after[cpu][0] - before[cpu][0]) / max(after[cpu][1] - before[cpu][1], 1)
            for cpu in after if cpu in before}


def claims_folder() -> Path | None:
    """A folder every user may make claims in, made if need be: never one that is a
    symlink, and sticky, so that no one removes another's claim."""
    for folder in CLAIMS:
        try:
            if not folder.exists():
                folder.mkdir(mode=0o1777)
                os.chmod(folder, 0o1777)
            if folder.is_dir() and not folder.is_symlink() and os.access(folder, os.W_OK | os.X_OK):
                return folder
        except OSError:
            continue
    return None


@dataclasses.dataclass
class Claim:
    """The processors a runner holds, as long as it holds these files locked."""
    cpus: list[int]
    fds: list[int]
    unclaimed: bool = False  # no claim could be made: chosen by idleness alone

    def release(self):
        for fd in self.fds:
            with contextlib.suppress(OSError):
                os.close(fd)
        self.fds = []


def try_claim(folder: Path, cpu: int) -> int | None:
    """The open, locked file of a processor's claim, or None where another runner holds it."""
    try:
        fd = os.open(folder / f"cpu-{cpu}", os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except OSError:
        os.close(fd)
        return None


def allowed() -> list[int]:
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []


def choose(wanted: int | None, pin: int | None | str) -> Claim:
    """The processors for the lanes: `pin` a processor or None for one lane there or
    unpinned; otherwise `wanted` lanes (None: every quiet processor but one, at least one),
    the idlest first, each claimed."""
    if pin is None:
        return Claim([None], [])
    folder = claims_folder()
    if isinstance(pin, int):
        if folder is None:
            return Claim([pin], [], unclaimed=True)
        fd = try_claim(folder, pin)
        if fd is None:
            raise errors.ProcessorHeld(pin)
        return Claim([pin], [fd])
    idle = idleness()
    cpus = sorted((c for c in allowed() if c in idle), key=lambda c: (-idle[c], -c))
    spare = max(len(cpus) - 1, 1)
    quiet = [c for c in cpus if idle[c] >= QUIET]
    count = min(wanted, len(cpus)) if wanted is not None else max(min(len(quiet), spare), 1)
    if folder is None:
        return Claim(cpus[:count] or [None], [], unclaimed=True)
    chosen, fds = [], []
    for cpu in cpus:
        if len(chosen) == count:
            break
        fd = try_claim(folder, cpu)
        if fd is not None:
            chosen.append(cpu)
            fds.append(fd)
    if not chosen:
        raise errors.NoProcessorFree(len(cpus))
    return Claim(chosen, fds)
