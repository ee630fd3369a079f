"""A Dask scheduler and a worker a host, started over ssh for one comparison (--hosts) and
ended with it, that no one but the comparison's own client can use.

Their credentials are the comparison's own: one key and certificate made for it in memory
(distributed's Security.temporary(): its own authority, which nothing else trusts) and
sent to each host over the ssh connection's standard input, never on a command line
(which any local user there can read); each host keeps them in a folder only its user may
read, for as long as its process runs. The scheduler listens with TLS on the one address
by which the connection reached its host, and each worker likewise on its own; nothing
listens on every address, and no dashboard is served. Each process lives as long as its
ssh connection: the runner's end of it closing, however the runner ends, ends the process
there and removes its folder.

How a host is reached is `ssh HOST COMMAND`, or the command SIEVE_BENCH_SSH names (split
like a shell would), given the host and the command in the same way."""

import importlib.util
import json
import os
import select
import shlex
import shutil
import subprocess
import sys
import time

from . import signals

SSH_ENV = "SIEVE_BENCH_SSH"
SSH = ("ssh", "-o", "BatchMode=yes")
START_S = 60  # for a process to say it has started
STOP_S = 15

# What runs on each host: reads the credentials from standard input, keeps them in a
# folder of its own, starts the scheduler or the worker with them, says where it listens,
# and ends it once standard input closes. The standard library alone, and distributed.
BOOTSTRAP = r'''
import ctypes, json, os, select, shutil, socket, subprocess, sys, tempfile, time
role, host, *rest = sys.argv[1:]
given = json.loads(sys.stdin.readline())
folder = tempfile.mkdtemp(prefix="sieve-bench-dask-")
try:
    for name in ("cert", "key"):
        fd = os.open(os.path.join(folder, name + ".pem"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as opened:
            opened.write(given[name])
    reached = os.environ.get("SSH_CONNECTION", "").split()
    # localhost is the loopback by definition (RFC 6761), also where no /etc/hosts says so,
    # as in a minimal container.
    loopback = host == "localhost" or host.endswith(".localhost")
    bind = reached[2] if len(reached) == 4 else "127.0.0.1" if loopback else socket.gethostbyname(host)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    # Its HTTP server (there even without the dashboard) on the same address alone, and
    # serving nothing but its health.
    tls = ["--tls-ca-file", cert, "--tls-cert", cert, "--tls-key", key, "--no-dashboard",
           "--dashboard-address", bind + ":0"]
    routes = {"DASK_DISTRIBUTED__SCHEDULER__HTTP__ROUTES": '["distributed.http.health"]',
              "DASK_DISTRIBUTED__WORKER__HTTP__ROUTES": '["distributed.http.health"]'}
    if role == "scheduler":
        info = os.path.join(folder, "scheduler.json")
        command = ["-m", "distributed.cli.dask_scheduler", "--host", "tls://" + bind, "--port", "0",
                   "--scheduler-file", info, *tls]
    else:
        cpus = len(os.sched_getaffinity(0))
        info = None
        command = ["-m", "distributed.cli.dask_worker", rest[0], "--host", "tls://" + bind, "--no-nanny",
                   "--nthreads", str(cpus), "--resources", "sieve-lane=%d" % cpus, "--name", rest[1],
                   "--local-directory", os.path.join(folder, "worker"), "--death-timeout", "60", *tls]
    # It dies with this process, however this one ends.
    proc = subprocess.Popen([sys.executable, *command], stdin=subprocess.DEVNULL, env={**os.environ, **routes},
                            preexec_fn=lambda: ctypes.CDLL(None).prctl(1, 9))
    while info is not None and not os.path.exists(info) and proc.poll() is None:
        time.sleep(0.1)
    address = None
    if info is not None and os.path.exists(info):
        time.sleep(0.2)
        address = json.load(open(info))["address"]
    print(json.dumps({"started": proc.poll() is None, "address": address}), flush=True)
    while proc.poll() is None:
        if select.select([sys.stdin], [], [], 1.0)[0] and not sys.stdin.readline():
            break
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
finally:
    shutil.rmtree(folder, ignore_errors=True)
'''


def transport() -> list[str]:
    given = os.environ.get(SSH_ENV)
    return shlex.split(given) if given else list(SSH)


class Started:
    """One host's process, through its ssh connection."""

    def __init__(self, host: str, role: str, credentials: dict, *args: str):
        self.host, self.role = host, role
        remote = shlex.join([sys.executable, "-c", BOOTSTRAP, role, host, *args])
        self.proc = subprocess.Popen([*transport(), host, remote], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=signals.child_setup())
        self.proc.stdin.write((json.dumps(credentials) + "\n").encode())
        self.proc.stdin.flush()

    def said(self, seconds: float) -> dict:
        """Its first line, where it says it has started and where it listens."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            signals.check_stop()
            if select.select([self.proc.stdout], [], [], 0.25)[0]:
                line = self.proc.stdout.readline()
                try:
                    said = json.loads(line) if line else {}
                except ValueError:
                    said = {}
                if said.get("started"):
                    return said
                break
            if self.proc.poll() is not None:
                break
        why = self.proc.stderr.read1(2048).decode(errors="replace").strip() if self.proc.poll() is not None else ""
        raise OSError(f"the {self.role} on {self.host} did not start: {why.splitlines()[-1] if why else 'no word'}")

    def stop(self):
        """Its end: the connection's standard input closed, then the connection itself."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=STOP_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Hosts:
    """The scheduler (on the first host) and a worker on each host, started for the
    comparison with credentials of its own: `security`, the client's side of them, and
    `address`, the scheduler's."""

    def __init__(self, hosts: tuple[str, ...], security_class, option: str):
        self.started: list[Started] = []
        security = security_class.temporary()
        credentials = {"cert": security.tls_scheduler_cert, "key": security.tls_scheduler_key}
        self.security = security
        try:
            scheduler = Started(hosts[0], "scheduler", credentials)
            self.started.append(scheduler)
            self.address = scheduler.said(START_S)["address"]
            self.started += [Started(host, "worker", credentials, self.address, name)
                             for host, name in zip(hosts, worker_names(hosts))]
            for worker in self.started[1:]:
                worker.said(START_S)
        except BaseException:
            self.close()
            raise

    def close(self):
        for each in reversed(self.started):
            each.stop()
        self.started = []


def worker_names(hosts: tuple[str, ...]) -> list[str]:
    """Each worker by its host's name, and a second one on a host by that and its number:
    a scheduler takes one worker of a name."""
    return [host if hosts.count(host) == 1 else f"{host}-{hosts[:n].count(host) + 1}" for n, host in enumerate(hosts)]


def needs() -> tuple[str, ...]:
    """The packages --hosts needs beyond Dask's: the credentials' maker, and ssh where it is
    what reaches the hosts."""
    missing = []
    if importlib.util.find_spec("cryptography") is None:  # Security.temporary makes them with it
        missing.append("python3-cryptography")
    if os.environ.get(SSH_ENV) is None and not shutil.which("ssh"):
        missing.append("openssh-client")
    return tuple(missing)
