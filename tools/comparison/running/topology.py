"""What the kernel says of the processors beyond /proc/stat: which hardware threads share a
core (two lanes on one core slow each other's runs), and the frequency policy (a governor
that scales with load, or boost, moves timings more than most compiler flags do). Read
from sysfs, which a VM or a container may not give at all: then every processor is a core
of its own and the state is not given."""

import os
from collections.abc import Iterable, Sequence
from pathlib import Path

from ..base.model import ProcessorState

# Where the kernel describes the processors: a test gives a tree of its own.
SYS_CPU_ENV = "SIEVE_BENCH_SYS_CPU"
SYS_CPU = Path("/sys/devices/system/cpu")
LONGEST = 4096  # no file read here is longer


def root() -> Path:
    return Path(os.environ.get(SYS_CPU_ENV) or SYS_CPU)


def read(path: Path) -> str | None:
    try:
        with open(path, "rb") as opened:
            return opened.read(LONGEST).decode("ascii", "replace").strip() or None
    except OSError:
        return None


def cpu_list(text: str) -> frozenset[int]:
    """The kernel's list of processors ("0-3,8,10-11"); empty where it is not one."""
    found = set()
    for part in text.split(","):
        low, dash, high = part.strip().partition("-")
        if not low.isdigit() or (dash and not high.isdigit()):
            return frozenset()
        found.update(range(int(low), int(high or low) + 1) if int(high or low) - int(low) < 1 << 16 else ())
    return frozenset(found)


def siblings(cpus: Iterable[int]) -> dict[int, frozenset[int]]:
    """Each processor's core, as the threads it holds (the processor among them); one the
    kernel says nothing of is a core of its own."""
    found = {}
    for cpu in cpus:
        text = read(root() / f"cpu{cpu}" / "topology" / "thread_siblings_list")
        threads = cpu_list(text) if text else frozenset()
        found[cpu] = threads | {cpu} if cpu in threads else frozenset({cpu})
    return found


def one_a_core(order: Sequence[int], cores: dict[int, frozenset[int]]) -> list[int]:
    """The processors in their order, less any whose core an earlier one is of."""
    taken, kept = set(), []
    for cpu in order:
        if cpu not in taken:
            kept.append(cpu)
            taken |= cores.get(cpu, frozenset({cpu}))
    return kept


def core_count(cpus: Sequence[int], cores: dict[int, frozenset[int]]) -> int:
    return len(one_a_core(cpus, cores))


def khz(text: str | None) -> int | None:
    return int(text) if text is not None and text.isdigit() and len(text) < 12 else None


def state(cpu: int = 0) -> ProcessorState | None:
    """The frequency policy of the processor's, where the kernel gives one (cpufreq): its
    governor and driver, boost (or, with intel_pstate, turbo) on or off, and the limits the
    policy holds it to; None where cpufreq is not there (as in many VMs)."""
    top = root()
    policy = top / f"cpu{cpu}" / "cpufreq"
    governor = read(policy / "scaling_governor")
    if governor is None:
        return None
    boost = read(top / "cpufreq" / "boost")
    no_turbo = read(top / "intel_pstate" / "no_turbo")
    on = boost == "1" if boost in ("0", "1") else (no_turbo == "0" if no_turbo in ("0", "1") else None)
    return ProcessorState(governor[:64], (read(policy / "scaling_driver") or "")[:64] or None, on,
                          khz(read(policy / "scaling_min_freq")), khz(read(policy / "scaling_max_freq")),
                          khz(read(policy / "cpuinfo_max_freq")))
