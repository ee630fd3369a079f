"""What the kernel says of the processors, read from a tree of the test's own: one lane a
core, the other threads of its core left quiet and held (or every thread, when asked), a
machine whose processors are each a core unchanged; and the frequency policy in the
machine's record and the report, "not given" where the kernel gives none."""

from pathlib import Path

import pytest

from comparison.base import errors
from comparison.presenting import messages, report
from comparison.base.model import Machine, ProcessorState
from comparison.running import cores, topology
from comparison.base.settings import Settings


def sys_tree(root: Path, siblings: dict[int, str] | None = None, policy: dict[str, str] | None = None,
             boost: str | None = None, no_turbo: str | None = None) -> Path:
    """A /sys/devices/system/cpu: each processor's siblings list as the kernel writes it,
    and processor 0's cpufreq policy files."""
    for cpu, text in (siblings or {}).items():
        (root / f"cpu{cpu}" / "topology").mkdir(parents=True)
        (root / f"cpu{cpu}" / "topology" / "thread_siblings_list").write_text(text + "\n")
    if policy is not None:
        (root / "cpu0" / "cpufreq").mkdir(parents=True, exist_ok=True)
        for name, value in policy.items():
            (root / "cpu0" / "cpufreq" / name).write_text(value + "\n")
    for folder, name, value in (("cpufreq", "boost", boost), ("intel_pstate", "no_turbo", no_turbo)):
        if value is not None:
            (root / folder).mkdir(exist_ok=True)
            (root / folder / name).write_text(value + "\n")
    return root


def ticks_of(idle: dict[int, float]):
    samples = iter([{c: (0, 0) for c in idle}, {c: (round(1000 * share), 1000) for c, share in idle.items()}])
    return lambda: next(samples)


# Eight processors as four cores of two threads, numbered as Linux numbers them on most
# x86 machines (the second thread of core n is n + 4), and as pairs.
SPREAD = {c: f"{c % 4},{c % 4 + 4}" for c in range(8)}
PAIRS = {c: f"{c // 2 * 2}-{c // 2 * 2 + 1}" for c in range(8)}


@pytest.fixture
def eight(tmp_path, monkeypatch):
    def choose(siblings, wanted=None, every_thread=False, idle=None):
        monkeypatch.setenv(topology.SYS_CPU_ENV, str(sys_tree(tmp_path / f"sys{len(list(tmp_path.iterdir()))}",
                                                              siblings)))
        monkeypatch.setattr(cores, "allowed", lambda: list(range(8)))
        monkeypatch.setattr(cores.time, "sleep", lambda s: None)
        monkeypatch.setattr(cores, "ticks", ticks_of(idle or {c: 0.99 - c / 1000 for c in range(8)}))
        return cores.choose(wanted, "auto", every_thread)
    return choose


def core_of(cpu: int, siblings: dict[int, str]) -> frozenset[int]:
    return topology.cpu_list(siblings[cpu])


# Each case: the siblings, lanes asked, every thread, then the lanes there are and whether
# they are one a core.
CASES = [
    ("two threads a core, numbered apart: one lane a core, every quiet core but one", SPREAD, None, False, 3, True),
    ("two threads a core, numbered in pairs", PAIRS, None, False, 3, True),
    ("every thread when asked", SPREAD, None, True, 7, False),
    ("a machine of no siblings is unchanged", {c: str(c) for c in range(8)}, None, False, 7, False),
    ("a machine whose kernel says nothing of its cores is unchanged", {}, None, False, 7, False),
    ("more lanes asked than cores: a lane a core", SPREAD, 6, False, 4, True),
]


@pytest.mark.parametrize("siblings, wanted, every, lanes, by_core", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_lane_takes_a_core_and_leaves_its_other_threads_quiet(eight, siblings, wanted, every, lanes, by_core):
    claim = eight(siblings, wanted, every)
    assert (len(claim.cpus), claim.one_a_core) == (lanes, by_core)
    if by_core:
        threads = [core_of(c, siblings) for c in claim.cpus]
        assert len(set(threads)) == len(threads), "two lanes on one core"
        held = {t for core in threads for t in core}
        # Another comparison takes no thread of those cores, every thread asked or not.
        if len(held) == 8:
            with pytest.raises(errors.NoProcessorFree):
                eight(siblings, None, True)
        else:
            other = eight(siblings, None, True)
            assert not set(other.cpus) & held, "a lane beside another comparison's on its core"
            other.release()
    claim.release()


def test_a_core_one_of_whose_threads_is_busy_is_not_quiet(eight):
    # Processor 5, the second thread of core 1, busy with other work: core 1 is left out.
    claim = eight(SPREAD, idle={**{c: 0.99 - c / 1000 for c in range(8)}, 5: 0.2})
    assert sorted(c % 4 for c in claim.cpus) == [0, 2] and claim.busy == 1
    claim.release()


def test_fewer_lanes_than_asked_for_want_of_cores_is_said_so():
    assert messages.text(errors.FewerLanes(6, 4, 8, 4)) == (
        "4 lanes where 6 were asked: the 8 processors this process may use are 4 cores, and a lane takes a core, its "
        "other threads left quiet (--every-thread puts a lane on each thread)")
    assert messages.text(errors.LanesTaken(3, 8, 0, 0, 4)) == (
        "3 lanes of the 4 cores (8 processors) this process may use: 1 left to the runner")


@pytest.mark.parametrize("text, found", [("0", {0}), ("0,4", {0, 4}), ("0-1", {0, 1}), ("2-3,10-11", {2, 3, 10, 11}),
                                         ("", set()), ("x", set()), ("3-", set())])
def test_the_kernels_processor_lists_are_read(text, found):
    assert topology.cpu_list(text) == frozenset(found)


def test_the_first_line_says_one_lane_a_core():
    machine = Machine("cpu", (), 22, "Linux", "6.1", "3.11", None, cores=11)
    settings = Settings(seed=1, warmup=0, rounds=None, min_rounds=10, max_rounds=400, precision=0.02,
                        max_time_s=480, order="balanced", pin=None, timeout_s=60, reference=None,
                        wine_prefix="/p", lanes=11)
    assert report.lanes_text(settings, machine) == "in 11 lanes, one a core: 22 processors are 11 cores of two threads"
    uneven = Machine("cpu", (), 15, "Linux", "6.1", "3.11", None, cores=8)
    assert report.lanes_text(settings, uneven) == "in 11 lanes, one a core: 15 processors are 8 cores"
    for other, why in ((Machine("cpu", (), 22, "Linux", "6.1", "3.11", None, cores=22), "a core a processor"),
                       (Machine("cpu", (), 22, "Linux", "6.1", "3.11", None), "cores not read"), (None, "no machine")):
        assert report.lanes_text(settings, other) == "in 11 lanes, each on a processor of its own", why
    every = Settings(**{**settings.__dict__, "every_thread": True})
    assert report.lanes_text(every, machine) == "in 11 lanes, each on a processor of its own"


POLICY = {"scaling_governor": "schedutil", "scaling_driver": "acpi-cpufreq", "scaling_min_freq": "1500000",
          "scaling_max_freq": "3500000", "cpuinfo_max_freq": "3500000"}

# Each case: the tree, the state read, and the line the report gives.
STATES = [
    ("a governor that follows the load, boost on", dict(policy=POLICY, boost="1"),
     ProcessorState("schedutil", "acpi-cpufreq", True, 1500000, 3500000, 3500000),
     "frequency policy: governor schedutil (acpi-cpufreq), boost on, 1.5–3.5 GHz: timings move with the governor, "
     "which follows the load, and with boost, which follows the temperature and the other cores' load, more than many "
     "compiler flags move them; for steadier ones, the performance governor and boost off (cpupower frequency-set -g "
     "performance), which the runner never sets itself"),
    ("performance, boost on", dict(policy={**POLICY, "scaling_governor": "performance"}, boost="1"),
     ProcessorState("performance", "acpi-cpufreq", True, 1500000, 3500000, 3500000),
     "frequency policy: governor performance (acpi-cpufreq), boost on, 1.5–3.5 GHz: timings move with boost, which "
     "follows the temperature and the other cores' load, more than many compiler flags move them; for steadier ones, "
     "the performance governor and boost off (cpupower frequency-set -g performance), which the runner never sets "
     "itself"),
    ("performance, turbo off (intel_pstate)", dict(policy={**POLICY, "scaling_governor": "performance",
                                                         "scaling_driver": "intel_pstate"}, no_turbo="1"),
     ProcessorState("performance", "intel_pstate", False, 1500000, 3500000, 3500000),
     "frequency policy: governor performance (intel_pstate), boost off, 1.5–3.5 GHz"),
    ("performance, boost not said", dict(policy={"scaling_governor": "performance"}),
     ProcessorState("performance", None, None, None, None, None),
     "frequency policy: governor performance, boost not said"),
    ("no cpufreq, as in this VM", {}, None,
     "the processor's frequency policy is not given here (no cpufreq in /sys, as in many VMs)"),
]


@pytest.mark.parametrize("tree, state, line", [c[1:] for c in STATES], ids=[c[0] for c in STATES])
def test_the_processors_frequency_policy_is_read_kept_and_said(tmp_path, monkeypatch, tree, state, line):
    monkeypatch.setenv(topology.SYS_CPU_ENV, str(sys_tree(tmp_path / "sys", **tree)))
    assert topology.state() == state
    machine = Machine("cpu", (), 8, "Linux", "6.1", "3.11", None, state=state, cores=4)
    assert Machine.from_record(machine.to_record()) == machine
    assert report.state_line(machine) == line


def test_a_lane_that_moves_takes_a_quiet_core_and_lets_its_old_one_go(eight, monkeypatch):
    claim = eight(SPREAD, wanted=2)
    assert claim.cpus == [0, 1]
    # Processor 0 taken by other work: its core is no longer quiet, nor is lane 1's free.
    monkeypatch.setattr(cores, "ticks", ticks_of({**{c: 0.99 - c / 1000 for c in range(8)}, 0: 0.1}))
    assert claim.move(0) == 2
    assert claim.cpus == [2, 1]
    folder = claim.folder
    # The new core's other thread is held; the old core's threads are free again.
    assert cores.try_claim(folder, 6) is None
    for thread in (0, 4):
        fd = cores.try_claim(folder, thread)
        assert isinstance(fd, int), thread
        cores.close_all([fd])
    claim.release()
