"""Lanes on a Dask cluster: a scheduler and three workers on this machine, each held to its
own processors, run a comparison as local lanes do: the same decisions on the same runs;
a worker killed mid-round costs its rounds and nothing else; a worker whose program file
differs is left out by name; the scheduler gone stops the comparison with its runs kept,
and a resume on a new one finishes it. The workers take their lanes as asked (--lanes),
so that no test hangs on how idle the machine is."""

import dataclasses
import json
import os
import heapq
import random
import shlex
import subprocess
import sys
import time
from types import SimpleNamespace

import cloudpickle
import dask
import pytest

from comparison.base import errors
from comparison import merge, session
from comparison.presenting import messages
from comparison.deciding import analysis as analysis_module, sampling, schedule
from comparison.deciding.schedule import InHand, Request
from comparison.deciding.rounds import Loop
from comparison.base.model import LOST, Machine, Program, Run
from comparison.running import remote, remote_lanes, runner, signals
from comparison.system import files
from conftest import FAKE_LAUNCHER, TOOLS, compare_command, good_output, wait_for
from dask_cluster import Cluster
from studies import calibration

distributed = pytest.importorskip("distributed")
# Dask's client sets up its event loop as its Tornado version no longer likes; nothing of ours.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
# The fake runs below go to the workers as they are, not by a name the workers could import.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture
def cluster(tmp_path):
    made = Cluster(tmp_path)
    yield made
    made.remove()


def simulated(key, cpu, request) -> str:
    """Stands in for a run on a worker, answering as the lane code does: its time fixed by
    its program and round alone, as test_lanes.py's, and a moment's wait, so that the lanes
    end in no fixed order. Plain data alone, since it is sent by value to a worker that has
    none of the runner's modules."""
    time.sleep(random.random() * 0.01)
    name, index = request["program"]["name"], request["index"]
    ms = round(1000 * {"a": 1.0, "b": 1.0, "c": 1.04}[name] * (1 + random.Random(f"{name}/{index}").gauss(0, 0.03)))
    out = f"50000 iterations\n5133 primes in {ms} ms.\n"
    ran = {"program": name, "index": index, "round": request["round"], "position": request["position"],
           "counted": request["round"] > 0, "reported_ms": ms, "wall_s": ms / 1000, "status": 0, "error": None,
           "machine_busy": 0.0, "started": None, "held": None, "cpu": cpu, "lane": 0, "peak_kib": None,
           "host": None, "stdout": out, "stdout_bytes": len(out), "stderr": "", "stderr_bytes": 0}
    return json.dumps({"ran": ran, "held": "simulated"})


def fake_programs(tmp_path, names) -> list[Program]:
    made = []
    for name in names:
        path = tmp_path / f"{name}.exe"
        path.write_text(json.dumps({"stdout": good_output(), "ms": 1000}))
        made.append(Program(name, path, (), sha256=files.sha256(path)))
    return made


def test_remote_lanes_decide_what_local_lanes_decide(cluster, tmp_path):
    """The same runs, made on three workers' lanes as they come back, or simulated here in
    as many lanes: the same rounds counted, the same ending, the same verdicts."""
    settings = calibration.settings_for(seed=5, reference="a", max_time_s=None, warmup=1, alike=False)
    programs = fake_programs(tmp_path, ["a", "b", "c"])
    with dask.config.set(cluster.credentials.config()):
        held = remote.connect(remote.Remote("--cluster", address=cluster.address))
    try:
        held.offer(1, programs, False, 60)
        held.run, held.run_args = simulated, ()
        count = len(held.lanes)
        design = calibration.design_of(programs, dataclasses.replace(settings, lanes=count))
        analyze = lambda runs: analysis_module.analyze(design, runs)  # noqa: E731
        there = Loop(design, analyze, lanes=count)
        with held.lanes_for(design) as lanes:
            schedule.drive(there, lanes)
        there.settle_done()
    finally:
        held.release()

    def run_here(name, index, number, position, lane):
        request = {"program": {"name": name}, "index": index, "round": number, "position": position}
        return Run.from_record(json.loads(simulated(None, None, request))["ran"])
    here = schedule.simulate(design, run_here, analyze, lanes=count)
    found = [({(r.index, r.program) for r in loop.counted()}, loop.ending) for loop in (there, here)]
    assert found[0] == found[1]
    # Each worker's lanes made runs, each said with its machine and worker.
    assert {r.host for r in there.runs} == {lane.host for lane in held.lanes}
    assert len({r.host for r in there.runs}) == min(3, len(os.sched_getaffinity(0)))
    if cluster.hosts:  # each worker on a host of its own, named by it
        assert {r.host for r in there.runs} <= {f"{cluster.hosts.name(n)} (worker w{n})" for n in (1, 2, 3)}


def blocked(tid: int) -> int:
    """The signal mask of one of this process's threads."""
    status = open(f"/proc/self/task/{tid}/status").read()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith("SigBlk:")), 16)


def test_the_clients_threads_leave_every_signal_to_the_runners_taker(cluster):
    """A signal that came to one of Dask's threads would be handled there, with no sender,
    whatever the runner was doing: every thread the client starts holds them back, so that
    the taker alone takes them, sender and all."""
    before = set(os.listdir("/proc/self/task"))
    with signals.handled(), dask.config.set(cluster.credentials.config()):
        held = remote.connect(remote.Remote("--cluster", address=cluster.address))
        try:
            started = set(os.listdir("/proc/self/task")) - before - {str(signals.state.taker)}
            assert started, "the client started no thread of its own"
            wanted = sum(1 << (s - 1) for s in signals.TAKEN)
            assert all(blocked(int(tid)) & wanted == wanted for tid in started)
        finally:
            held.release()


def start_remote(tmp_path, cluster, programs, out, *args):
    command = compare_command(tmp_path, programs, out, "--cluster", cluster.address, "--lanes", "1", *args)
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cluster.environment())


def wait_while_running(proc, condition, what: str):
    """Waits for the condition while the comparison runs; one that ended first says why."""
    wait_for(lambda: condition() or proc.poll() is not None, 120, what)
    if not condition():
        stdout, stderr = proc.communicate()
        pytest.fail(f"the comparison ended before {what}: {stderr}{stdout[-2000:]}")


def journal_lines(out) -> list[dict]:
    return [json.loads(line) for line in (out / "journal.jsonl").read_text().splitlines()[1:]]


def runs_in(out) -> list[dict]:
    return [line for line in journal_lines(out) if "stopped" not in line]


def test_a_worker_killed_mid_round_costs_its_rounds_alone(cluster, fake, tmp_path):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one processor: no second worker's lane to go on in")
    programs = [fake(name, stdout=good_output(), ms=50, sleep=0.2) for name in ("a", "b")]
    out = tmp_path / "out"
    proc = start_remote(tmp_path, cluster, programs, out, "--rounds", "24", "--warmup", "0", "--seed", "1")
    wait_while_running(proc, lambda: (out / "journal.jsonl").exists() and
                       sum(r["host"].endswith("w2)") for r in runs_in(out)) >= 2, "w2's runs")
    cluster.kill("w2")
    stdout, stderr = proc.communicate(timeout=180)
    assert proc.returncode == 0, stderr
    lost = [line for line in stderr.splitlines() if " is lost " in line]
    assert len(lost) == 1 and "(worker w2) is lost (its worker left the scheduler" in lost[0], stderr
    stopped = [line["stopped"] for line in journal_lines(out) if "stopped" in line]
    gone = [s for s in stopped if s["why"] == LOST]
    assert gone and all(s["host"].endswith("(worker w2)") for s in gone)
    record = json.loads((out / "results.json").read_text())
    counted = {(r["index"], r["program"]) for r in record["runs"] if r["counted"]}
    assert not {s["index"] for s in gone} & {index for index, _ in counted}, "a lost round was counted"
    # The rounds lost are made up in the lanes left.
    assert "Ended: the 24 rounds asked were run." in stdout
    for name in ("a", "b"):
        assert sum(r["counted"] and r["program"] == name for r in record["runs"]) == 24
    # Read back, its journal gives the same figures, and it is finished...
    local = ["--launcher", shlex.join(FAKE_LAUNCHER), "--wine-prefix", str(tmp_path / "p")]
    shown = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--report", str(out)],
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert json.loads((out / "results.json").read_text())["runs"] == record["runs"]
    assert session.holds_finished(out) and merge.member(out, {}).incomplete is None
    # ... and, its last runs taken away, goes on here and makes them again.
    lines = (out / "journal.jsonl").read_text().splitlines()
    last_runs = [n for n, line in enumerate(lines) if n > 0 and '"stopped"' not in line][-3:]
    (out / "journal.jsonl").write_text("\n".join(l for n, l in enumerate(lines) if n not in last_runs) + "\n")
    resumed = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(out),
                              *local], capture_output=True, text=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert "Ended: the 24 rounds asked were run." in resumed.stdout, resumed.stdout
    again = json.loads((out / "results.json").read_text())
    for name in ("a", "b"):
        assert sum(r["counted"] and r["program"] == name for r in again["runs"]) == 24


def test_a_program_with_arguments_runs_with_them_on_the_workers(cluster, fake, tmp_path):
    programs = [f"{name}={fake(name, stdout=good_output(), ms=20)} --flag {name}" for name in ("a", "b")]
    out = tmp_path / "out"
    proc = start_remote(tmp_path, cluster, programs, out, "--rounds", "6", "--warmup", "0")
    stdout, stderr = proc.communicate(timeout=180)
    assert proc.returncode == 0, stderr
    record = json.loads((out / "results.json").read_text())
    assert [p["args"] for p in record["programs"]] == [["--flag", "a"], ["--flag", "b"]]
    assert hosts_of(runs_in(out))


def hosts_of(runs) -> set[str]:
    return {r["host"] for r in runs}


def test_a_worker_whose_program_differs_is_left_out_by_name(cluster, fake, tmp_path):
    programs = [fake(name, stdout=good_output(), ms=20) for name in ("a", "b")]
    sha = files.sha256(programs[1])
    planted = cluster.cache("w2") / sha / "b.exe"
    planted.parent.mkdir(parents=True)
    planted.write_text("not the program compared")
    out = tmp_path / "out"
    proc = start_remote(tmp_path, cluster, programs, out, "--rounds", "8", "--warmup", "0")
    stdout, stderr = proc.communicate(timeout=180)
    assert proc.returncode == 0, stderr
    assert "(worker w2) is left out: its file of b is not the one compared" in stderr, stderr
    assert planted.read_text() == "not the program compared", "the file found there was overwritten"
    hosts = {r["host"] for r in runs_in(out)}
    assert hosts and not any(h.endswith("w2)") for h in hosts)


def test_the_scheduler_gone_stops_the_comparison_and_a_resume_finishes_it(cluster, fake, tmp_path):
    programs = [fake(name, stdout=good_output(), ms=20, sleep=0.1) for name in ("a", "b")]
    out = tmp_path / "out"
    proc = start_remote(tmp_path, cluster, programs, out, "--rounds", "30", "--warmup", "0")
    wait_while_running(proc, lambda: (out / "journal.jsonl").exists() and len(runs_in(out)) >= 6, "the first runs")
    cluster.kill_scheduler()
    stdout, stderr = proc.communicate(timeout=180)
    assert proc.returncode == errors.EXIT_RUN_FAILED, stderr
    assert "the Dask scheduler at " in stderr and "went away" in stderr, stderr
    kept = len(runs_in(out))
    assert kept >= 6
    cluster.stop()
    cluster.start()
    resumed = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(out), "--cluster",
                              cluster.address, "--lanes", "1", "--launcher", shlex.join(FAKE_LAUNCHER),
                              "--wine-prefix", str(tmp_path / "p")], capture_output=True, text=True, timeout=180,
                             env=cluster.environment())
    assert resumed.returncode == 0, resumed.stderr
    record = json.loads((out / "results.json").read_text())
    for name in ("a", "b"):
        assert sum(r["counted"] and r["program"] == name for r in record["runs"]) == 30


def offered(host: str, kind: str, lanes: int) -> remote.Offer:
    machine = Machine("cpu", (("vendor", "GenuineIntel"), ("family", "6"), ("model_number", kind),
                              ("stepping", "1"), ("microcode", "0x1")), 8, "Linux", "6.1", "3.11", None)
    return remote.Offer(remote.Known(host, host, 8), host, None, machine, tuple(range(lanes)), {})


@pytest.mark.parametrize("case, offers, kept, apart", [
    ("one kind: every machine", [offered("x", "85", 2), offered("y", "85", 3)], ["x", "y"], []),
    ("the kind with the most lanes", [offered("x", "85", 2), offered("y", "106", 3), offered("z", "106", 1)],
     ["y", "z"], ["x"]),
    ("a tie: the first worker's kind", [offered("x", "85", 2), offered("y", "106", 2)], ["x"], ["y"]),
    ("the most lanes, not the most machines", [offered("x", "85", 4), offered("y", "106", 1), offered("z", "106", 2)],
     ["x"], ["y", "z"]),
])
def test_machines_of_one_processor_kind_pool_and_others_are_named(case, offers, kept, apart):
    chosen, notice = remote.one_kind(offers)
    assert [o.host for o in chosen] == kept, case
    assert (notice is None) == (not apart), case
    if notice is not None:
        assert [host for host, _ in notice.apart] == apart and list(notice.hosts) == kept, case
        # Each machine left out is named with its own processor, the one kept with the kind kept.
        models = {o.host: o.machine.cpu_field("model_number") for o in offers}
        assert all(machine.cpu_field("model_number") == models[host] for host, machine in notice.apart), case
        assert notice.kind.cpu_field("model_number") == models[kept[0]], case
        words = messages.text(notice)
        assert all(f"{host} (cpu (family 6, model {models[host]}, stepping 1, microcode 0x1))" in words
                   for host in apart), words


def test_lanes_take_the_machines_in_turn():
    lanes = remote.interleaved([offered("x", "85", 2), offered("y", "85", 3)])
    assert [(lane.host, lane.cpu) for lane in lanes] == [("x", 0), ("y", 0), ("x", 1), ("y", 1), ("y", 2)]


def test_a_machine_lost_with_several_lanes_is_said_once_with_them_all(monkeypatch):
    """Two machines of two lanes each, taken in turn: the first lost retires lanes 0 and 2,
    says so once and goes on in the other two; the second leaves none."""
    monkeypatch.setattr(remote_lanes.dask_client, "subscribe", lambda client, topic, handler: None)
    cluster = SimpleNamespace(client=None, lanes=remote.interleaved([offered("x", "85", 2), offered("y", "85", 2)]),
                              release_on=lambda worker: None)
    design = SimpleNamespace(programs=[], settings=SimpleNamespace(timeout_s=60))
    lanes = remote_lanes.ClusterLanes(cluster, design)
    for lane in range(4):
        lanes.handed[lane] = InHand(lane, Request("a", lane, lane + 1, 1), 1766000000.0, cluster.lanes[lane].cpu)
        lanes.futures[Pending()] = lane
    said, stopped = [], []
    lost = runner.LostLanes(stopped.extend, said.append)
    for worker in ("x", "y"):
        lanes.worker_gone(worker, "cut off")
        while lanes.ended:
            lane, why = lanes.ended.popleft()
            lost(lane, Request("a", lane, lane + 1, 1), why)
    assert [(n.host, n.lanes, n.left) for n in said] == [("x", (0, 2), 2), ("y", (1, 3), 0)]
    assert sorted(s.lane for s in stopped) == [0, 1, 2, 3] and {s.why for s in stopped} == {LOST}


class Pending:
    """A task not yet done, as a lane's future is while it runs."""
    def cancel(self):
        pass


@pytest.mark.parametrize("hosts, packages", [(False, ("python3-distributed",)),
                                             (True, ("python3-distributed", "python3-cryptography",
                                                     "openssh-client"))])
def test_without_dask_the_option_names_the_packages(monkeypatch, hosts, packages):
    monkeypatch.setitem(sys.modules, "distributed", None)
    monkeypatch.setattr(remote.remote_hosts.importlib.util, "find_spec", lambda name: None)
    monkeypatch.setattr(remote.remote_hosts.shutil, "which", lambda name: None)
    monkeypatch.delenv(remote.remote_hosts.SSH_ENV, raising=False)
    with pytest.raises(errors.ClusterNeedsDask) as raised:
        remote.dask("--hosts a" if hosts else "--cluster tcp://a:8786", hosts)
    assert raised.value.packages == packages


def test_a_lost_lane_retires_and_its_round_counts_nowhere():
    """Simulated: lane 1 is lost during its second round; the others finish the comparison,
    the round it had counts nowhere and is made up, and a loop replayed on the runs and
    that round decides the same."""
    settings = calibration.settings_for(seed=2, reference="a", max_time_s=None, rounds=20, warmup=0, alike=False)
    design = calibration.design_of(["a", "b"], dataclasses.replace(settings, lanes=3))

    def run(name, index, number, position, lane):
        return calibration.simulated_run(name, index, number, position, 1000 * (1 + 0.01 * ((index * 7) % 5)))

    class Losing(schedule.Simulated):
        """Lane 1 says it is lost at the second run of its second round."""
        def __init__(self):
            super().__init__(run, 3)
            self.runs_begun, self.lost_at = 0, None

        def begin(self, lane, request):
            self.runs_begun += lane == 1
            if lane == 1 and self.runs_begun == 4:
                self.lost_at = request.index
                heapq.heappush(self.ending, (self.now + 0.001, lane, schedule.Lost("cut off", "x", 1, 0.0, (1,), 2)))
                return
            super().begin(lane, request)

    loop = Loop(design, lanes=3)
    looked = []  # each decision's rounds, as the display is given them
    loop.on_decided = lambda number, decision: looked.append((number, {r.index for r in loop.rests_on(number)}))
    losing, told = Losing(), []
    schedule.drive(loop, losing, on_lost=lambda lane, request, lost: told.append((lane, request.index)))
    loop.settle_done()
    assert told == [(1, losing.lost_at)]
    # Each decision rests on as many rounds as it is at, the lost one not among them.
    assert looked and all(losing.lost_at not in indices and len(indices) == number - (number > losing.lost_at)
                          for number, indices in looked), looked
    assert losing.lost_at not in {r.index for r in loop.counted()}
    # The 20 rounds asked are counted all the same: the lost one is made up at the end.
    assert sampling.counted_rounds(loop.counted()) == 20 and loop.ending.why == sampling.ROUNDS
    assert all(r.lane != 1 or r.index <= losing.lost_at for r in loop.runs), "the lost lane ran on"
    replayed = Loop(design, done=loop.runs, lanes=3, lost=[losing.lost_at])
    assert {(r.index, r.program) for r in replayed.counted()} == {(r.index, r.program) for r in loop.counted()}
    assert replayed.ending == loop.ending


def test_every_lane_lost_stops_the_comparison():
    settings = calibration.settings_for(seed=2, reference="a", max_time_s=None, rounds=20, warmup=0)
    design = calibration.design_of(["a", "b"], dataclasses.replace(settings, lanes=2))

    class Gone(schedule.Simulated):
        def begin(self, lane, request):
            heapq.heappush(self.ending, (self.now, lane, schedule.Lost("cut off", "x", lane, 0.0, (lane,), 0)))
    with pytest.raises(errors.AllLanesLost):
        schedule.drive(Loop(design, lanes=2), Gone(lambda *a: None, 2))


def test_a_lost_lane_that_ends_the_loop_ends_the_scheduling():
    """Where losing a lane's round lets the loop decide to stop, the scheduler returns at
    once: the other lane's run in hand is beyond the end, kept nowhere, and its lane being
    lost later raises nothing."""
    settings = calibration.settings_for(seed=2, reference="a", max_time_s=None, rounds=20, warmup=0)
    design = calibration.design_of(["a", "b"], dataclasses.replace(settings, lanes=2))

    class EndsAtALoss(Loop):
        def lose(self, index):
            super().lose(index)
            self.end(sampling.Decision(True, why=sampling.BUDGET), 1)

    class Losing(schedule.Simulated):
        def begin(self, lane, request):
            if lane == 0:
                heapq.heappush(self.ending, (1.0, 0, schedule.Lost("cut off", "x", 0, 0.0, (0,), 1)))
            else:  # ends after the loss, and its lane is then lost too
                heapq.heappush(self.ending, (2.0, 1, schedule.Lost("cut off", "y", 1, 0.0, (1,), 0)))
    kept = []
    schedule.drive(EndsAtALoss(design, lanes=2), Losing(lambda *a: None, 2), keep=kept.append)
    assert kept == []
