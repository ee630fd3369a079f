"""A cluster that no one else can use, and nothing a peer sends taken for more than data:
another user's worker cannot join the user's scheduler, nor another user's scheduler pass
for it; a plain tcp:// one is refused unless its risk is accepted in so many words; a
cluster started for the comparison takes no other user's client; a worker's made-up answer
(wrong types, a pickle that would run a command) leaves that worker out and runs nothing;
two comparisons share one cluster; a worker stopped as the comparison starts is left out
while the others begin, and a stop is answered within a second at every stage; a task's own
error fails its run, not its machine. The other users are user ids of their own, where
root may make them."""

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import compare_command, good_output, wait_for
from dask_cluster import OTHER, Cluster, another_user_here, listening

distributed = pytest.importorskip("distributed")
pytest.importorskip("cryptography")
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
as_root = pytest.mark.skipif(another_user_here() is not None, reason=another_user_here() or "")
# The runner's own transport to --hosts, standing in for ssh: the command run here.
HERE_SSH = "sh -c 'exec sh -c \"$2\"' ssh-here"


def programs(fake, sleep=0.0):
    return [fake(name, stdout=good_output(), ms=20, sleep=sleep) for name in ("a", "b")]


def compare(tmp_path, paths, out, *args, env=None, timeout=240, **popen):
    return subprocess.run(compare_command(tmp_path, paths, out, *args), capture_output=True, text=True,
                          timeout=timeout, env=env, **popen)


def start(tmp_path, paths, out, *args, env=None):
    return subprocess.Popen(compare_command(tmp_path, paths, out, *args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


@pytest.fixture
def cluster(tmp_path):
    made = Cluster(tmp_path, workers=2)
    yield made
    made.remove()


def hosts_of(out) -> set[str]:
    runs = [json.loads(line) for line in (out / "journal.jsonl").read_text().splitlines()[1:]]
    return {r["host"] for r in runs if "stopped" not in r}


def test_a_scheduler_without_tls_is_refused_unless_its_risk_is_accepted(fake, tmp_path):
    plain = Cluster(tmp_path, workers=1, tls=False, hosts=False)
    try:
        refused = compare(tmp_path, programs(fake), tmp_path / "refused", "--cluster", plain.address, "--rounds", 6)
        assert refused.returncode == 2, refused.stderr
        assert refused.stderr.endswith(
            f"compare.py: --cluster {plain.address}: a scheduler without TLS authenticates no one: anyone who can "
            f"reach it could join a worker that makes up runs, or run any code as you on its workers; give a "
            f"tls:// address, with your TLS credentials in Dask's configuration (the README says how), or "
            f"--insecure-plain-tcp to accept that\n"), refused.stderr
        assert not (tmp_path / "refused").exists()
        accepted = compare(tmp_path, programs(fake), tmp_path / "accepted", "--cluster", plain.address,
                           "--insecure-plain-tcp", "--rounds", 6, "--warmup", 0)
        assert accepted.returncode == 0, accepted.stderr
    finally:
        plain.remove()


def test_a_tls_scheduler_without_the_users_credentials_is_refused_naming_them(fake, tmp_path, cluster):
    done = compare(tmp_path, programs(fake), tmp_path / "out", "--cluster", cluster.address, "--rounds", 6)
    assert done.returncode == 2, done.stderr
    assert ("Dask's configuration names no distributed.comm.tls.ca-file and no distributed.comm.tls.client.cert"
            in done.stderr), done.stderr


@as_root
def test_another_users_worker_cannot_join_the_users_scheduler(fake, tmp_path, cluster):
    """Another user's worker, with no credentials or with credentials of its own (each
    crafted to answer with a pickle that would run a command): the scheduler takes neither,
    and the comparison runs on the user's own workers, running nothing it was sent."""
    from dask_cluster import Credentials, homes
    marker = tmp_path / "ran"
    cluster.bases.append(homes(tmp_path, OTHER))
    theirs = Credentials(cluster.bases[-1] / "theirs", OTHER)
    intruders = [cluster.add("intruder1", {0}, uid=OTHER, tls=False, craft="pickle", marker=marker),
                 cluster.add("intruder2", {0}, uid=OTHER, craft="pickle", marker=marker, credentials=theirs)]
    time.sleep(3)
    assert all(proc.poll() is None for proc in intruders), "an intruder gave up at once"
    out = tmp_path / "out"
    done = compare(tmp_path, programs(fake), out, "--cluster", cluster.address, "--lanes", "1", "--rounds", 6,
                   "--warmup", 0, env=cluster.environment())
    assert done.returncode == 0, done.stderr
    assert cluster.names() == {"w1", "w2"}
    assert all("intruder" not in host for host in hosts_of(out))
    assert not marker.exists()


@as_root
@pytest.mark.parametrize("tls", [True, False], ids=["with TLS of their own", "in plain tcp, its risk accepted"])
def test_another_users_scheduler_cannot_pass_for_the_users_own(fake, tmp_path, cluster, tls):
    """Another user's scheduler, on a port of the user's machine, with a worker crafted to
    answer with a pickle: with TLS it cannot show itself the user's and is refused before
    anything is sent; in plain tcp, accepted, its worker's answer is no data and is left out,
    and the pickle never runs."""
    marker = tmp_path / "ran"
    foreign = Cluster(tmp_path / "foreign", workers=1, tls=tls, uid=OTHER, craft="pickle", marker=marker)
    try:
        extra = () if tls else ("--insecure-plain-tcp",)
        done = compare(tmp_path, programs(fake), tmp_path / "out", "--cluster", foreign.address, *extra,
                       "--rounds", 6, env=cluster.environment())
        assert done.returncode == 2, done.stderr
        if tls:
            assert f"--cluster {foreign.address}: no Dask scheduler answered" in done.stderr, done.stderr
        else:
            assert "w1 is left out: it could not set up its lanes:" in done.stderr, done.stderr
        assert not marker.exists(), "the runner ran what the other user's worker sent"
    finally:
        foreign.remove()


def started_here(runner: subprocess.Popen, timeout: float = 60.0) -> dict[str, list[tuple[str, int]]]:
    """What the scheduler and the workers that --hosts started listen on: by role, each
    (address, port); what the runner said where they never come up."""
    def found():
        roles = {}
        for pid in os.listdir("/proc"):
            try:
                command = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
            except OSError:
                continue
            if command[1:3] not in ([b"-m", b"distributed.cli.dask_scheduler"], [b"-m", b"distributed.cli.dask_worker"]) \
                    or not any(b"sieve-bench-dask-" in c for c in command):
                continue
            with contextlib.suppress(OSError):
                roles.setdefault(command[2].decode().rsplit("_", 1)[1], []).extend(listening(int(pid)))
        return roles if len(roles.get("worker", [])) >= 2 and roles.get("scheduler") else None
    deadline = time.monotonic() + timeout
    while (roles := found()) is None and runner.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    if roles is None:
        ended = runner.poll()
        runner.kill()
        pytest.fail(f"the cluster started for the comparison never listened "
                    f"({f'the runner ended with status {ended}' if ended is not None else f'in {timeout:.0f} s'}); "
                    f"the runner said: {runner.communicate()[1]}")
    return roles


def another_users_client(address: str, home) -> subprocess.CompletedProcess:
    home.mkdir(exist_ok=True)
    os.chown(home, OTHER, OTHER)
    return subprocess.run([sys.executable, "-c", "import sys, distributed; distributed.Client(sys.argv[1], timeout=5)",
                           address], capture_output=True, text=True, timeout=60, user=OTHER, group=OTHER,
                          extra_groups=[], cwd=str(home), env={**os.environ, "HOME": str(home)})


def test_a_cluster_started_for_the_comparison_takes_no_other_client(fake, tmp_path):
    """--hosts, through the runner's own start path with ssh's stand-in: its scheduler and
    workers listen on the host's own address alone, and another user's client (where one
    can be made), in tls or in tcp, is refused there."""
    out = tmp_path / "out"
    runner = start(tmp_path, programs(fake, sleep=0.5), out, "--hosts", "localhost,localhost", "--lanes", "1",
                   "--rounds", 20, "--warmup", 0, env={**os.environ, "SIEVE_BENCH_SSH": HERE_SSH})
    try:
        roles = started_here(runner)
        assert {host for sockets in roles.values() for host, _ in sockets} == {"127.0.0.1"}, roles
        for _, port in roles["scheduler"] if another_user_here() is None else ():
            for scheme in ("tls", "tcp"):
                tried = another_users_client(f"{scheme}://127.0.0.1:{port}", tmp_path / "home")
                assert tried.returncode != 0, f"another user's client joined at {port} in {scheme}"
        stdout, stderr = runner.communicate(timeout=240)
        assert runner.returncode == 0, stderr
        assert hosts_of(out) == {f"{socket.gethostname()} (worker localhost-{n})" for n in (1, 2)}
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
    wait_for(lambda: subprocess.run(["pgrep", "-f", "sieve-bench-dask-"], capture_output=True).returncode, 30,
             "the cluster started for the comparison to end with it")


CRAFTS = [
    ("an offer of the wrong types", "types", "w2 is left out: its answer is no offer of lanes (host: 5 is not a text)"),
    ("a pickle that runs a command", "pickle", "w2 is left out: it could not set up its lanes: TypeError: "),
]


@pytest.mark.parametrize("case, craft, said", CRAFTS, ids=[c[0] for c in CRAFTS])
def test_a_workers_made_up_answer_leaves_it_out_and_runs_nothing(fake, tmp_path, cluster, case, craft, said):
    marker = tmp_path / "ran"
    cluster.replace("w2", craft=craft, marker=marker)
    cluster.wait_for(2)
    out = tmp_path / "out"
    done = compare(tmp_path, programs(fake), out, "--cluster", cluster.address, "--lanes", "1", "--rounds", 6,
                   "--warmup", 0, env=cluster.environment())
    assert done.returncode == 0, f"{case}: {done.stderr}"
    assert said in done.stderr, done.stderr
    assert all(not host.endswith("(worker w2)") for host in hosts_of(out))
    assert not marker.exists(), f"{case}: the runner ran what the worker sent"


def test_a_tasks_own_error_fails_its_run_not_its_machine(fake, tmp_path, cluster):
    cluster.replace("w2", craft="raise")
    cluster.wait_for(2)
    out = tmp_path / "out"
    done = compare(tmp_path, programs(fake), out, "--cluster", cluster.address, "--lanes", "1", "--rounds", 6,
                   "--warmup", 0, env=cluster.environment())
    assert done.returncode == 1, done.stderr
    record = json.loads((out / "results.json").read_text())
    failed = [r["error"] for r in record["runs"] if r["error"]]
    assert failed and all(re.fullmatch(r"on \S+ \(worker w2\): its task failed: RuntimeError: the worker's own "
                                       r"failure, in its task", error) for error in failed), failed
    assert " is lost " not in done.stderr, done.stderr


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="two comparisons need a processor each")
def test_two_comparisons_share_one_cluster_and_both_end_with_verdicts(fake, tmp_path):
    # One worker holding every processor, so that each comparison has a lane of its own
    # there however few processors the machine has.
    cluster = Cluster(tmp_path, workers=1)
    try:
        runners = [start(tmp_path, programs(fake, sleep=0.05), tmp_path / f"out{n}", "--cluster", cluster.address,
                         "--lanes", "1", "--rounds", 12, "--warmup", 0, env=cluster.environment()) for n in (1, 2)]
        for n, runner in enumerate(runners, start=1):
            stdout, stderr = runner.communicate(timeout=240)
            assert runner.returncode == 0, f"comparison {n}: {stderr}"
            record = json.loads((tmp_path / f"out{n}" / "results.json").read_text())
            assert record["complete"] and len([r for r in record["runs"] if r["counted"]]) == 24
    finally:
        cluster.remove()


def test_a_worker_stopped_as_the_comparison_starts_is_left_out_and_the_rest_begin(fake, tmp_path, cluster):
    cluster.workers["w2"].send_signal(signal.SIGSTOP)
    out = tmp_path / "out"
    began = time.monotonic()
    done = compare(tmp_path, programs(fake), out, "--cluster", cluster.address, "--lanes", "1", "--rounds", 6,
                   "--warmup", 0, env=cluster.environment())
    assert done.returncode == 0, done.stderr
    assert re.search(r"w2 is left out: it did not answer within [0-9]+ s", done.stderr), done.stderr
    assert time.monotonic() - began < 120
    assert hosts_of(out) and all(not host.endswith("(worker w2)") for host in hosts_of(out))


def silent_scheduler(cluster) -> str:
    """An address that takes the connection and never answers a word of TLS."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    cluster.silent = silent
    return f"tls://127.0.0.1:{silent.getsockname()[1]}"


# Where a comparison on a cluster waits as it starts: its scheduler's answer, and its
# workers' (one of them stopped).
STAGES = [("the scheduler's answer", silent_scheduler), ("the workers' offers", lambda cluster: cluster.address)]


@pytest.mark.parametrize("stage, where", STAGES, ids=[s[0] for s in STAGES])
def test_a_stop_is_answered_within_a_second_at_every_stage_of_the_start(fake, tmp_path, cluster, stage, where):
    cluster.workers["w2"].send_signal(signal.SIGSTOP)
    runner = start(tmp_path, programs(fake), tmp_path / "out", "--cluster", where(cluster), "--rounds", 6,
                   env=cluster.environment())
    time.sleep(4)
    assert runner.poll() is None, runner.communicate()
    runner.send_signal(signal.SIGINT)
    began = time.monotonic()
    status = runner.wait(timeout=30)
    assert time.monotonic() - began < 1.5, f"{stage}: the stop took {time.monotonic() - began:.1f} s"
    assert status == 128 + signal.SIGINT, runner.stderr.read()
    assert "Traceback" not in runner.stderr.read()



def test_the_code_sent_to_workers_needs_the_standard_library_alone(tmp_path):
    """A worker has Dask and Python, and need not have the runner's statistics and drawing
    packages: every module the lane code runs there, and the lane processes it starts, is
    imported where those cannot be."""
    from comparison.running import remote
    code = remote.LaneCode.made()
    zipped = tmp_path / f"{code.name}.zip"
    zipped.write_bytes(code.data)
    blocked = "numpy scipy rich matplotlib comparison programs".split()
    script = (f"import sys; sys.modules.update(dict.fromkeys({blocked!r})); sys.path.insert(0, {str(zipped)!r}); "
              f"import {code.name}.running.remote_lane, {code.name}.running.lane, {code.name}.running.lane_process, "
              f"{code.name}.running.processes")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
