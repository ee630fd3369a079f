"""A Dask scheduler and its workers as processes of a test's own, for the tests of lanes on
a cluster: each worker held to processors of its own, on a host of its own where root may
make one (a network namespace linked by veth, and a host name of its own), with the
user's TLS credentials (an authority made for the test) or, where asked, plain tcp; and
the other users and crafted workers that try the runner: a worker or a scheduler started
as another user (a user id of its own, where root may make one), and a worker whose
answers are made up (CRAFTED, below)."""

import contextlib
import functools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from conftest import wait_for

HERE = Path(__file__).resolve().parent
# Another user, as root may make one for a test: a user id of its own, which needs no name.
OTHER = 54321
# A worker that answers the lane code's tasks with what its CRAFT environment variable says:
# "types" (an offer of wrong types), "pickle" (an object that runs a command as it is
# unpickled, as the result and as its type), "raise" (each run's task fails with an error of
# its own). MARKER names the file the command makes.
CRAFTED = HERE / "crafted_worker.py"


@functools.cache
def another_user_here() -> str | None:
    """Why no process of another user can be made here, or None where one can: it needs
    root, and a system whose folders another user may enter (a chroot made in a private
    folder has none)."""
    if os.geteuid() != 0:
        return "another user needs root to be made"
    closed = "another user may not run Python here (its folders are closed to one)"
    try:
        done = subprocess.run([sys.executable, "-c", "pass"], user=OTHER, group=OTHER, extra_groups=[], cwd="/",
                              capture_output=True)
    except OSError:
        return closed
    return None if done.returncode == 0 else closed


def listening(pid: int) -> list[tuple[str, int]]:
    """The addresses and ports a process listens on, from /proc (its sockets' inodes, and the
    kernel's tables of TCP sockets)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    found = []
    for table, width in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
        with contextlib.suppress(OSError):
            for line in open(table).read().splitlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    address, port = fields[1].split(":")
                    raw = bytes.fromhex(address)
                    host = (socket.inet_ntop(socket.AF_INET, raw[::-1]) if width == 4 else
                            socket.inet_ntop(socket.AF_INET6, b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))))
                    found.append((host, int(port, 16)))
    return found


def worker_sets(count: int) -> list[set[int]]:
    """The processors this process may use, dealt out to `count` workers (shared in turn
    where there are fewer than workers)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        return [{cpus[n % len(cpus)]} for n in range(count)]
    return [set(cpus[n::count]) for n in range(count)]


class Credentials:
    """A TLS authority, key and certificate of a user's own, as files, and Dask's
    configuration that names them (for the runner: its environment; here: dask.config)."""

    def __init__(self, folder: Path, uid: int | None = None):
        from distributed import Security
        made = Security.temporary()
        folder.mkdir(parents=True, exist_ok=True)
        self.cert, self.key = folder / "cert.pem", folder / "key.pem"
        self.cert.write_text(made.tls_ca_file)
        self.key.write_text(made.tls_client_key)
        os.chmod(self.key, 0o600)
        if uid is not None:
            for path in (folder, self.cert, self.key):
                os.chown(path, uid, uid)

    def options(self) -> list[str]:
        return ["--tls-ca-file", str(self.cert), "--tls-cert", str(self.cert), "--tls-key", str(self.key)]

    def environment(self) -> dict[str, str]:
        return {"DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION": "True",
                "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": str(self.cert),
                "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": str(self.cert),
                "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": str(self.key)}

    def config(self) -> dict:
        return {"distributed.comm.require-encryption": True, "distributed.comm.tls.ca-file": str(self.cert),
                "distributed.comm.tls.client.cert": str(self.cert), "distributed.comm.tls.client.key": str(self.key)}


def as_user(uid: int | None, home: Path) -> dict:
    """Popen's arguments that run a process as that user (None: this one), at home in a
    folder of its own."""
    home.mkdir(parents=True, exist_ok=True)
    if uid is None:
        return {}
    os.chown(home, uid, uid)
    return {"user": uid, "group": uid, "extra_groups": [], "cwd": str(home)}


def homes(tmp_path: Path, uid: int | None) -> Path:
    """Where a user's processes keep their files: beside the test's own for this user, and
    for another in a folder of theirs that they can reach (a test's own is this user's alone)."""
    if uid is None:
        return tmp_path
    folder = Path(tempfile.mkdtemp(prefix="sieve-bench-other-"))
    os.chmod(folder, 0o755)
    return folder


class Cluster:
    """A scheduler and its workers, as processes of the test's own: `address` the
    scheduler's, `credentials` the user's (None for plain tcp)."""

    def __init__(self, tmp_path, workers: int = 3, tls: bool = True, hosts: bool = True, uid: int | None = None,
                 craft: str | None = None, marker: Path | None = None):
        """`uid`: the scheduler and its workers another user's; `craft`: its workers crafted."""
        self.tmp_path, self.count, self.uid, self.craft, self.marker = tmp_path, workers, uid, craft, marker
        self.workers: dict[str, subprocess.Popen] = {}
        self.placed: dict[str, tuple[set[int], int | None]] = {}
        self.scheduler, self.hosts = None, None
        self.base = homes(tmp_path, uid)
        self.bases = [self.base]
        self.credentials = Credentials(self.base / "tls", uid) if tls else None
        self.hosts = Hosts.made(workers) if hosts and uid is None else None
        try:
            self.start()
        except BaseException:
            self.remove()
            raise

    @property
    def scheme(self) -> str:
        return "tls" if self.credentials else "tcp"

    def start(self):
        home = self.base / "home-scheduler"
        info = home / f"scheduler-{time.monotonic_ns()}.json"
        # In hosts of their own where root may make them, the scheduler listens beyond the
        # loopback: each worker reaches it over its host's link.
        tls = self.credentials.options() if self.credentials else []
        self.scheduler = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
             f"{self.scheme}://{'0.0.0.0' if self.hosts else '127.0.0.1'}", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(info), *tls], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "HOME": str(home)}, **as_user(self.uid, home))
        wait_for(lambda: info.exists() and info.read_text().strip(), 60, "the scheduler")
        self.port = json.loads(info.read_text())["address"].rsplit(":", 1)[1]
        self.address = f"{self.scheme}://127.0.0.1:{self.port}"
        for n, cpus in enumerate(worker_sets(self.count), start=1):
            self.add(f"w{n}", cpus, n, uid=self.uid, craft=self.craft, marker=self.marker)
        self.wait_for(self.count)

    def add(self, name: str, cpus: set[int], host: int | None = None, uid: int | None = None, tls: bool = True,
            craft: str | None = None, marker: Path | None = None,
            credentials: "Credentials | None" = None) -> subprocess.Popen:
        """A worker of that name: on host n where there are hosts, as the user given, with
        the cluster's credentials (or others, or none), crafted where asked."""
        credentials = credentials or self.credentials
        base = self.base
        if uid != self.uid:
            base = homes(self.tmp_path, uid)
            self.bases.append(base)
        home = base / f"home-{name}"
        env = {**os.environ, "HOME": str(home), "XDG_CACHE_HOME": str(home / "cache"), "CRAFT": craft or "",
               "MARKER": str(marker or "")}
        popen = as_user(uid, home)
        worker = [sys.executable, "-m", "distributed.cli.dask_worker", "--nthreads", "8", "--no-nanny", "--name", name,
                  "--local-directory", str(home / "dask"), "--death-timeout", "60", "--no-dashboard",
                  *(credentials.options() if credentials and tls else []),
                  *(["--preload", str(CRAFTED)] if craft else [])]
        scheme = "tls" if credentials and tls else "tcp"
        if self.hosts and host:
            worker = self.hosts.inside(host, [*worker, "--host", f"{scheme}://{self.hosts.own(host)}",
                                              f"{scheme}://{self.hosts.scheduler(host)}:{self.port}"])
        else:
            worker.append(f"{scheme}://127.0.0.1:{self.port}")
        # What it said goes beside it, for a test that fails to show.
        with open(home / "worker.log", "wb") as log:
            made = subprocess.Popen(worker, env=env, stdout=log, stderr=log,
                                    preexec_fn=lambda: os.sched_setaffinity(0, cpus), **popen)
        self.workers[name] = made
        self.placed[name] = (cpus, host)
        return made

    def replace(self, name: str, **crafted) -> subprocess.Popen:
        """The worker of that name killed and started again where it was (its processors,
        which no other worker's claims race for, and its host), crafted as asked."""
        self.kill(name)
        cpus, host = self.placed[name]
        return self.add(name, cpus, host, uid=self.uid, **crafted)

    def client(self):
        """A client of the user's, whose threads take none of the signals that the tests
        in this process send to the runner's taker of signals."""
        import dask
        import distributed
        from comparison.running import signals
        before = signal.pthread_sigmask(signal.SIG_BLOCK, signals.TAKEN)
        try:
            with dask.config.set(self.credentials.config() if self.credentials else {}):
                return distributed.Client(self.address, timeout=30, set_as_default=False)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)

    def names(self) -> set[str]:
        with self.client() as client:
            return {str(w["name"]) for w in client.scheduler_info()["workers"].values()}

    def wait_for(self, count: int):
        with self.client() as client:
            client.wait_for_workers(count, timeout=60)

    def environment(self) -> dict[str, str]:
        """The runner's environment, with the user's credentials in it."""
        return {**os.environ, **(self.credentials.environment() if self.credentials else {})}

    def cache(self, name: str):
        """The worker's folder of programs sent to it."""
        return self.base / f"home-{name}" / "cache" / "sieve-bench" / "programs"

    def kill(self, name: str):
        self.workers[name].kill()
        self.workers[name].wait()

    def kill_scheduler(self):
        self.scheduler.kill()
        self.scheduler.wait()

    def stop(self):
        for proc in [*self.workers.values(), self.scheduler]:
            if proc is None:
                continue
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
            proc.wait()

    def remove(self):
        self.stop()
        if self.hosts:
            self.hosts.remove()
        for base in self.bases:
            if base != self.tmp_path:
                shutil.rmtree(base, ignore_errors=True)


class Hosts:
    """Hosts of their own on this machine, where root may make them: a network namespace
    each, linked to this one by a veth pair, and a host name of its own; none elsewhere."""

    def __init__(self, tag: str, count: int):
        self.tag, self.count = tag, count

    @classmethod
    def made(cls, count: int) -> "Hosts | None":
        if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("unshare"):
            return None
        made = cls(f"sb{os.getpid() % 10000}{time.monotonic_ns() % 1000}", count)
        try:
            for n in range(1, count + 1):
                made.link(n)
                subprocess.run(made.inside(n, ["true"]), check=True, capture_output=True)
        except subprocess.CalledProcessError:
            made.remove()
            return None
        return made

    def name(self, n: int) -> str:
        return f"{self.tag}h{n}"

    def scheduler(self, n: int) -> str:
        return f"10.{200 + n}.{os.getpid() % 250}.1"

    def own(self, n: int) -> str:
        return f"10.{200 + n}.{os.getpid() % 250}.2"

    def link(self, n: int):
        name, outside = self.name(n), f"{self.tag}v{n}"
        for command in (["ip", "netns", "add", name],
                        ["ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", name],
                        ["ip", "addr", "add", f"{self.scheduler(n)}/24", "dev", outside],
                        ["ip", "link", "set", outside, "up"],
                        ["ip", "-n", name, "addr", "add", f"{self.own(n)}/24", "dev", "eth0"],
                        ["ip", "-n", name, "link", "set", "eth0", "up"],
                        ["ip", "-n", name, "link", "set", "lo", "up"]):
            subprocess.run(command, check=True, capture_output=True)

    def inside(self, n: int, command: list[str]) -> list[str]:
        """The command run as host n: its network, and its own host name."""
        return ["ip", "netns", "exec", self.name(n), "unshare", "--uts", "sh", "-c",
                f'hostname {self.name(n)} && exec "$@"', "sh", *command]

    def remove(self):
        for n in range(1, self.count + 1):
            subprocess.run(["ip", "link", "del", f"{self.tag}v{n}"], capture_output=True)
            subprocess.run(["ip", "netns", "del", self.name(n)], capture_output=True)
