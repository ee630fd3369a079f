"""The machine the comparison runs on: what it is, for the exports, and how busy its other
processors are while a run goes on."""

import os
import platform
import subprocess
from pathlib import Path

from ..records.model import CPU_FIELDS, Machine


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
    return Machine(cpu_model(), tuple((k, found[k]) for k in CPU_FIELDS if k in found), os.cpu_count(),
                   f"{uname.system} {uname.release} {uname.version} {uname.machine}", uname.release,
                   platform.python_version(), first_line(["wine", "--version"]) if uses_wine else None)


def processor_times() -> dict[str, tuple[int, int]] | None:
    """(busy, total) clock ticks of each processor since boot, or None off Linux."""
    try:
        lines = Path("/proc/stat").read_text().splitlines()
    except OSError:
        return None
    times = {}
    for line in lines:
        fields = line.split()
        if fields and fields[0].startswith("cpu") and fields[0] != "cpu":
            ticks = [int(v) for v in fields[1:]]
            idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)  # idle and iowait
            times[fields[0]] = (sum(ticks) - idle, sum(ticks))
    return times


def machine_busy(before, after, cpu: int | None, wall_s: float) -> float | None:
    """How busy the other processors were, 0 to 1, on average: what else the machine was
    doing meanwhile. A pinned run's own processor is left out. An unpinned run is taken to
    have kept one processor busy for its whole wall time: the program computes throughout,
    and its processor time cannot be read afterwards, since under Wine the program is not
    a child the runner reaps."""
    if not before or not after or len(after) < 2:
        return None
    ticks = {c: (after[c][0] - before[c][0], after[c][1] - before[c][1]) for c in after if c in before}
    own = f"cpu{cpu}"
    if cpu is not None and own in ticks:
        busy = sum(b for c, (b, _) in ticks.items() if c != own)
        total = sum(t for c, (_, t) in ticks.items() if c != own)
    else:
        busy = sum(b for b, _ in ticks.values()) - wall_s * os.sysconf("SC_CLK_TCK")
        total = sum(t for _, t in ticks.values()) * (len(ticks) - 1) / len(ticks)
    if total <= 0:
        return None
    return min(max(busy / total, 0.0), 1.0)
