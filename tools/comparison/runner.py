"""Finding the programs, and running them: the one place that starts processes.

Every run starts in a process group of its own, keeps at most KEPT_BYTES of each stream,
and ends with nothing of its group left running, however it ended: by itself, at the
timeout, or because the comparison was interrupted."""

import contextlib
import dataclasses
import os
import random
import selectors
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path

from .model import Output, Program, Run
from .parse import KEPT_BYTES, RunError, check_time, reported_ms
from .programs import builds

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
# How long a process group gets to end after TERM before it is killed.
GRACE_S = 2.0
# How long a program's output may stay open after the program itself has ended.
OUTPUT_CLOSE_S = 1.0


class SetupError(Exception):
    """Something that stops the comparison before it starts."""


class Interrupted(BaseException):
    """SIGINT or SIGTERM arrived. A BaseException, like KeyboardInterrupt, so that no
    handler of ordinary errors swallows it on its way to the command line."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# The signal that asked the comparison to stop, once one has. The handler raises at once,
# but Python drops an exception raised where it cannot go (an at-fork hook of Popen's, a
# finaliser), so the runs also check this themselves between steps.
stop_signal: int | None = None


def on_stop_signal(signum, _frame):
    """The handler of SIGINT and SIGTERM while a comparison runs."""
    global stop_signal
    stop_signal = signum
    raise Interrupted(signum)


def check_stop():
    if stop_signal is not None:
        raise Interrupted(stop_signal)


@contextlib.contextmanager
def signals_deferred():
    """Holds SIGINT and SIGTERM back for a few steps that must not be cut in two."""
    held = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)


def default_paths(top: Path) -> list[Path]:
    """Every program the project builds, where its build puts it."""
    return [build.program(top) for build in builds(top)]


def split_spec(spec: str) -> tuple[str | None, Path]:
    """NAME=PATH, or a bare PATH; a file whose own name holds "=" is taken as a path."""
    name, equals, path = spec.partition("=")
    if equals and name and "/" not in name and not os.path.exists(spec):
        return name, Path(path)
    return None, Path(spec)


def program_names(paths: Sequence[Path]) -> list[str]:
    """Each file's stem, or where two share one, their whole file names, or where those
    too are shared, their folder and file name."""
    names = [p.stem for p in paths]
    for better in (lambda p: p.name, lambda p: f"{p.parent.name}/{p.name}"):
        names = [better(p) if names.count(n) > 1 else n for p, n in zip(paths, names)]
    return names


def make_programs(specs: Sequence[str | Path], launcher: Sequence[str] | None) -> list[Program]:
    """Programs named as given (NAME=PATH) or after their files. A .exe runs through
    `launcher`, or through Wine on a host that is not Windows when no launcher is given."""
    given = [split_spec(str(spec)) for spec in specs]
    paths = [path for _, path in given]
    names = [name or default for (name, _), default in zip(given, program_names(paths))]
    programs = []
    for name, path in zip(names, paths):
        if path.is_dir():
            raise SetupError(f"{name}: is a directory, not a program: {path}")
        if not path.is_file():
            raise SetupError(f"{name}: no such program: {path}")
        is_exe = path.suffix.lower() == ".exe"
        if is_exe and launcher is not None:
            runner = tuple(launcher)
        elif is_exe and sys.platform != "win32":
            wine = shutil.which("wine")
            if wine is None:
                raise SetupError(f"{name}: Wine is needed to run {path} (Debian's wine, wine64, wine32:i386)")
            runner = (wine,)
        else:
            runner = ()
        if not runner and not os.access(path, os.X_OK):
            raise SetupError(f"{name}: not executable: {path}")
        programs.append(Program(name, path.resolve(), runner))
    if len(set(names)) != len(names):
        raise SetupError("two programs share a name: " + ", ".join(sorted({n for n in names if names.count(n) > 1}))
                         + " (name them: NAME=PATH)")
    return programs


@dataclasses.dataclass(frozen=True)
class Plan:
    """Which rounds run, and in what order; the same seed gives the same rounds."""
    seed: int
    warmup: int
    rounds: int | None  # exactly this many counted rounds; None: until enough() says so
    max_rounds: int  # counted rounds at the most, whatever enough() says
    order: str = "shuffled"  # or "alternate": the names, then the names reversed

    def order_of(self, names: Sequence[str], index: int) -> list[str]:
        if self.order == "alternate":
            return list(names) if index % 2 == 0 else list(reversed(names))
        order = list(names)
        # A generator of the round's own, so a resumed comparison gets the same orders.
        random.Random(f"{self.seed}/{index}").shuffle(order)
        return order

    @property
    def last_round(self) -> int:
        return self.rounds if self.rounds is not None else self.max_rounds


def pinned(cpu: int | None) -> Callable[[], None] | None:
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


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


@contextlib.contextmanager
def wine_session(prefix: Path, cpu: int | None):
    """One Wine server for the whole comparison, so its start-up is paid once, before the
    first run; only this prefix's server is shut down at the end."""
    env = {**os.environ, **WINE_ENV, "WINEPREFIX": str(prefix)}
    wine, wineserver = shutil.which("wine"), shutil.which("wineserver")
    if wine is None or wineserver is None:
        raise SetupError("Wine is needed to run the .exe programs (Debian's wine, wine64, wine32:i386)")
    prefix.mkdir(parents=True, exist_ok=True)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        # Not checked: it fails when this prefix's server is already up, which serves as well.
        subprocess.run([wineserver, "--persistent"], env=env, preexec_fn=pinned(cpu), **quiet)
        # A new prefix is created here and announces that on stderr, not in a measured run.
        subprocess.run([wine, "wineboot", "--init"], env=env, preexec_fn=pinned(cpu), timeout=300,
                       check=True, **quiet)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        subprocess.run([wineserver, "--kill"], env=env, **quiet)
        raise SetupError(f"Wine did not start in {prefix}: {error}") from None
    try:
        yield env
    finally:
        subprocess.run([wineserver, "--kill"], env=env, **quiet)


def group_alive(pgid: int) -> bool:
    """Whether any process of the group still runs. A zombie does not: it has ended, and
    waits only for its parent (or, for an orphan, init) to collect it, which no signal
    hastens."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    proc = Path("/proc")
    if not proc.is_dir():
        return True
    for entry in proc.iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def end_group(pgid: int):
    """Ends every process of the group: TERM, then KILL after a short grace."""
    for sig, wait in ((signal.SIGTERM, GRACE_S), (signal.SIGKILL, GRACE_S)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not group_alive(pgid):
            return


class Capture:
    """Reads a run's two streams as they come, keeping at most KEPT_BYTES of each."""

    def __init__(self, proc: subprocess.Popen):
        self.selector = selectors.DefaultSelector()
        self.kept = {}
        self.size = {}
        for stream in (proc.stdout, proc.stderr):
            os.set_blocking(stream.fileno(), False)
            self.selector.register(stream, selectors.EVENT_READ)
            self.kept[stream], self.size[stream] = bytearray(), 0

    @property
    def open(self) -> bool:
        return bool(self.selector.get_map())

    def read(self, wait: float):
        for key, _ in self.selector.select(max(wait, 0)):
            chunk = os.read(key.fd, 65536)
            if not chunk:
                self.selector.unregister(key.fileobj)
                continue
            self.size[key.fileobj] += len(chunk)
            room = KEPT_BYTES - len(self.kept[key.fileobj])
            self.kept[key.fileobj] += chunk[:max(room, 0)]

    def output(self, stream) -> Output:
        return Output(bytes(self.kept[stream]), self.size[stream])

    def close(self):
        self.selector.close()


def run_once(program: Program, index: int, round_number: int, position: int, timeout: float,
             cpu: int | None, env: dict[str, str] | None) -> Run:
    """One run with a newline waiting on standard input; its failures become a Run's error."""
    before = processor_times()
    start = time.perf_counter()
    try:
        proc = subprocess.Popen(program.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env if program.uses_wine else None,
                                preexec_fn=pinned(cpu), start_new_session=True)
    except OSError as error:
        empty = Output(b"", 0)
        return Run(program.name, index, round_number, position, time.perf_counter() - start, None,
                   empty, empty, None, f"could not start: {error.strerror}")
    capture = Capture(proc)
    error = None
    try:
        with contextlib.suppress(BrokenPipeError):
            proc.stdin.write(b"\n")
            proc.stdin.close()
        deadline = start + timeout
        ended_at = None
        while capture.open:
            check_stop()
            now = time.perf_counter()
            if ended_at is None and proc.poll() is not None:
                ended_at = now
            if ended_at is not None and now - ended_at > OUTPUT_CLOSE_S:
                error = (f"exit status {proc.returncode}, but a process it started still holds its output "
                         f"open (ended with its process group)")
                break
            if now >= deadline:
                error = f"no end after {timeout:g} s (killed with its process group)"
                break
            capture.read(min(deadline - now, 0.1))
        if error is None:
            proc.wait(timeout=max(deadline - time.perf_counter(), 0.001))
    except subprocess.TimeoutExpired:
        error = f"no end after {timeout:g} s (killed with its process group)"
    finally:
        # Whatever happened, nothing the program started outlives its run.
        ended = proc.poll() is not None
        end_group(proc.pid)
        proc.wait()
        capture.close()
        proc.stdout.close()
        proc.stderr.close()
    wall = time.perf_counter() - start
    busy = machine_busy(before, processor_times(), cpu, wall)
    stdout, stderr = capture.output(proc.stdout), capture.output(proc.stderr)
    status = proc.returncode if ended else None
    ms = None
    if error is None:
        try:
            if stdout.cut or stderr.cut:
                raise RunError(f"printed {stdout.size} bytes to standard output and {stderr.size} to "
                               f"standard error, more than the two lines")
            ms = check_time(reported_ms(status, stdout.kept, stderr.kept, program.passes), wall)
        except RunError as failure:
            ms, error = None, str(failure)
    return Run(program.name, index, round_number, position, wall, status, stdout, stderr, ms, error, busy)


def measure(programs: Sequence[Program], plan: Plan, timeout: float, cpu: int | None, wine_prefix: Path | None,
            on_run: Callable[[str, int, Run | None], None], done: Iterable[Run] = (),
            keep: Callable[[Run], None] = lambda run: None,
            enough: Callable[[list[Run]], bool] = lambda runs: False) -> list[Run]:
    """Runs the plan; returns every run, those in `done` (from a journal) first, which are
    not made again. keep(run) is called as each run ends, before anything else sees it.
    on_run(name, round, None) is called as a run starts and on_run(name, round, run) when
    it has ended. A program that fails once is not run again, so a hang or a crash costs
    one timeout, and the others go on. Without a fixed number of rounds, after each
    counted round enough(runs) says whether to stop."""
    by_name = {p.name: p for p in programs}
    names = [p.name for p in programs]
    runs = list(done)
    made = {(r.index, r.program) for r in runs}
    failed = {r.program for r in runs if r.error is not None}
    with contextlib.ExitStack() as stack:
        uses_wine = any(p.uses_wine for p in programs)
        env = stack.enter_context(wine_session(wine_prefix, cpu)) if uses_wine else None
        for index in range(plan.warmup + plan.last_round):
            round_number = index + 1 - plan.warmup if index >= plan.warmup else 0
            for position, name in enumerate(plan.order_of(names, index), start=1):
                if name in failed or (index, name) in made:
                    continue
                check_stop()
                on_run(name, round_number, None)
                run = run_once(by_name[name], index, round_number, position, timeout, cpu, env)
                # Kept whole or not at all: a run in the journal is in every export too.
                with signals_deferred():
                    keep(run)
                    runs.append(run)
                if run.error is not None:
                    failed.add(name)
                on_run(name, round_number, run)
            if len(failed) == len(names):
                break
            if round_number > 0 and plan.rounds is None and enough(runs):
                break
    return runs
