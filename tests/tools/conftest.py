"""Shared by the runner's tests: the comparison package on the path, the recorded real
outputs, fake programs run through a fake launcher, a machine of the test's own (its
processors' counters frozen, its claims in a folder of its own), and the check after every
test that none of them, nor anything they started, is still running."""

import functools
import json
import os
import shlex
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOOLS = HERE.parents[1] / "tools"
sys.path.insert(0, str(TOOLS))

# Real output of a native build (LF) and of a deliverable under Wine (CR LF).
RECORDED = {name: (HERE / "recorded" / f"{name}.stdout").read_bytes() for name in ("native-gcc", "tarn64")}

FAKE_LAUNCHER = [sys.executable, str(HERE / "fake_program.py")]


def good_output(ms="{ms}", newline="\r\n"):
    """The two lines; without a time, the fake puts in the one its "ms" says. A fake's
    process lives some 30 ms or more, so times up to 20 ms need no sleep to be possible."""
    return f"50000 iterations{newline}5133 primes in {ms} ms.{newline}"


@pytest.fixture
def holder():
    """The runner's hold on runs, as the comparison chooses it here, released after."""
    from comparison.running import containment
    chosen = containment.choose()
    yield chosen
    chosen.release()


# A build of the benchmark holds the formats of the two lines it prints; a fake that stands
# in for one holds them too, so that the runner takes it for one of the benchmark's and
# checks it as one, whatever it prints.
BENCHMARK_LINES = "%d iterations / %d primes in %ld ms."


def fake_maker(folder: Path):
    """make(name, **behaviour) writes a fake program in the folder and returns its path: one
    of the benchmark's programs, unless benchmark=False makes it any other program."""
    def make(name, benchmark=True, **behaviour):
        path = folder / f"{name}.exe"
        # Named inside, so that two fakes of one behaviour are two files, as two builds are.
        path.write_text(json.dumps({"as": name, **behaviour, **({"lines": BENCHMARK_LINES} if benchmark else {})}))
        return path
    return make


@pytest.fixture
def fake(tmp_path):
    return fake_maker(tmp_path)


def alive(pid: int) -> bool:
    """Whether the process runs: a zombie has ended, and waits only to be collected."""
    if os.readlink("/proc/self") != str(os.getpid()):
        # /proc is another pid namespace's (a sandbox's): asked by signal instead.
        from comparison.system.procfs import alive_by_signal
        return alive_by_signal(pid)
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def left_running(folder: Path) -> list[str]:
    """Each fake, or process a fake started, that still runs: their ids are in the .pid
    and .child files beside the fakes."""
    return [f"{path.name}: {pid}" for path in [*folder.rglob("*.pid"), *folder.rglob("*.child")]
            for pid in path.read_text().split() if alive(int(pid))]


@pytest.fixture(autouse=True)
def nothing_left_running(tmp_path):
    yield
    assert not left_running(tmp_path), "left running"


@pytest.fixture(scope="session")
def frozen_stat(tmp_path_factory) -> Path:
    """A /proc/stat whose counters never move: every processor idle, whatever the machine
    is doing."""
    path = tmp_path_factory.mktemp("machine") / "stat"
    cpus = "".join(f"cpu{c} 0 0 0 100000 0 0 0 0 0 0\n" for c in range(os.cpu_count() or 1))
    path.write_text("cpu 0 0 0 100000 0 0 0 0 0 0\n" + cpus)
    return path


@pytest.fixture(autouse=True)
def quiet_machine(frozen_stat, monkeypatch):
    """No test's outcome may hang on how busy the machine is (rounds set aside, lanes chosen):
    the runner, and every runner a test starts, reads the frozen counters. A test of the
    busy share fakes its own readings."""
    monkeypatch.setenv("SIEVE_BENCH_PROC_STAT", str(frozen_stat))


@pytest.fixture(autouse=True)
def plain_topology(tmp_path_factory, monkeypatch):
    """Nor on how the machine's cores are made or its frequency set: every runner reads a
    processor tree of nothing (each processor a core of its own, no frequency policy given);
    a test of them gives a tree of its own."""
    from comparison.running import topology
    monkeypatch.setenv(topology.SYS_CPU_ENV, str(tmp_path_factory.mktemp("sys-cpu")))


@pytest.fixture(autouse=True)
def own_claims(tmp_path, monkeypatch) -> Path:
    """No test meets the machine's real claims on processors (another comparison, a copy of
    this suite): the runner, and every runner a test starts, claims in the test's own folder."""
    from comparison.running import cores
    folder = tmp_path / "claims"
    monkeypatch.setenv(cores.CLAIMS_ENV, str(folder))
    return folder


@functools.cache
def hold_notice() -> str | None:
    """The line a runner here opens with when its hold on runs is weaker than it could be
    (no cgroup, or a /proc of another pid namespace), which tests of what follows pass over."""
    from comparison.presenting import messages
    from comparison.running import containment
    held = containment.choose()
    held.release()
    return f"compare.py: {messages.text(held.missing)}\n" if held.missing else None


def without_hold_notice(err: str) -> str:
    notice = hold_notice()
    return err.replace(notice, "", 1) if notice else err


def compare_command(tmp_path, paths, out, *args) -> list[str]:
    """compare.py over fake programs, as a user would run it, in one lane unless the test
    asks for more (a fake takes milliseconds: lanes would only cost their start)."""
    lanes = () if "--lanes" in args or "--pin" in args else ("--lanes", "1")
    return [sys.executable, str(TOOLS / "compare.py"), *map(str, paths), "--launcher", shlex.join(FAKE_LAUNCHER),
            "--out", str(out), "--wine-prefix", str(tmp_path / "p"), *lanes, *map(str, args)]


def start_compare(tmp_path, paths, out, *args, **popen):
    return subprocess.Popen(compare_command(tmp_path, paths, out, *args), **{
        "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, **popen})


def wait_for(condition, timeout=60.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)
