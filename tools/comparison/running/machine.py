"""The machine the comparison runs on: what it is, for the exports, and how busy its other
processors are while a run goes on."""

import os
import platform
import subprocess
from pathlib import Path

from ..base.model import CPU_FIELDS, Machine
from . import topology


def first_line(command: list[str]) -> str | None:
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = (done.stdout or done.stderr).strip().splitlines()
    return lines[0] if done.returncode == 0 and lines else None


# /proc/cpuinfo's names for what tells one processor from another, results.json's names.
CPUINFO = {"vendor_id": "vendor", "model name": "model", "cpu family": "family", "model": "model_number",
           "stepping": "stepping", "microcode": "microcode"}


def cpu() -> dict:
    """The first processor as /proc/cpuinfo describes it: the figures of two machines are
    comparable only where these agree, since code placement and the rest move with them."""
    found = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            if not key.strip() and found:
                break  # the end of the first processor's block
            if key.strip() in CPUINFO:
                found.setdefault(CPUINFO[key.strip()], value.strip())
    except OSError:
        pass
    return found


def cpu_model() -> str:
    return cpu().get("model") or platform.processor() or platform.machine()


def describe(uses_wine: bool) -> Machine:
    """This machine, as a comparison's journal records it before the first run."""
    uname = platform.uname()
    found = cpu()
    every = list(range(os.cpu_count() or 1))
    return Machine(cpu_model(), tuple((k, found[k]) for k in CPU_FIELDS if k in found), os.cpu_count(),
                   f"{uname.system} {uname.release} {uname.version} {uname.machine}", uname.release,
                   platform.python_version(), first_line(["wine", "--version"]) if uses_wine else None,
                   state=topology.state(), cores=topology.core_count(every, topology.siblings(every)))


# Where the kernel's counters of the processors are read: a test that must not depend on
# how busy the machine is gives a file of its own here, whose counters never move.
PROC_STAT = "SIEVE_BENCH_PROC_STAT"


def proc_stat() -> Path:
    return Path(os.environ.get(PROC_STAT) or "/proc/stat")


def processor_times() -> dict[str, tuple[int, int, int]] | None:
    """(busy, total, steal) clock ticks of each processor since boot, or None off Linux;
    busy counts steal (a virtual machine's host running something else there)."""
    try:
        lines = proc_stat().read_text().splitlines()
    except OSError:
        return None
    times = {}
    for line in lines:
        fields = line.split()
        if fields and fields[0].startswith("cpu") and fields[0] != "cpu":
            ticks = [int(v) for v in fields[1:]]
            idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)  # idle and iowait
            times[fields[0]] = (sum(ticks) - idle, sum(ticks), ticks[7] if len(ticks) > 7 else 0)
    return times


def machine_busy(before, after, cpu: int | None, wall_s: float, ours: frozenset[int] = frozenset(),
                 used_s: float | None = None) -> float | None:
    """What else the machine was doing during a run, 0 to 1. A pinned run: the share of its
    own processor that went to anything but the run (its own processor time, where the
    run's cgroup or its collected children give it; else its steal). What other processors
    did is not the run's: with a lane on every processor but one, their average is that one,
    where the runner and everything else on the machine run; a load that reaches every
    processor reaches the run's too. An unpinned run: how busy the other processors were on
    average (the comparison's own lanes left out), the run taken to have kept one processor
    busy for its whole wall time: the program computes throughout, and under Wine it is
    not a child the runner reaps."""
    if not before or not after or len(after) < 2:
        return None
    ticks = {c: tuple(a - b for a, b in zip(after[c], before[c])) for c in after if c in before}
    own = f"cpu{cpu}"
    if cpu is not None and own in ticks:
        mine = ticks[own]
        if mine[1] <= 0:
            return 0.0
        if used_s is not None:
            share = (mine[0] - used_s * os.sysconf("SC_CLK_TCK")) / mine[1]
        else:
            share = mine[2] / mine[1] if len(mine) > 2 else 0.0
    else:
        others = {c: v for c, v in ticks.items() if c != own and int(c[3:]) not in ours}
        busy = sum(v[0] for v in others.values()) - wall_s * os.sysconf("SC_CLK_TCK")
        total = sum(v[1] for v in others.values()) * (len(others) - 1) / max(len(others), 1)
        if total <= 0:
            return None
        share = busy / total
    return min(max(share, 0.0), 1.0)
