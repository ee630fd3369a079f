"""Finding the programs, and running them: the one place that starts processes."""

import contextlib
import dataclasses
import os
import random
import shutil
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path

from .programs import builds
from .parse import PASSES, RunError, reported_ms

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


class SetupError(Exception):
    """Something that stops the comparison before it starts."""


@dataclasses.dataclass(frozen=True)
class Program:
    name: str
    path: Path
    launcher: tuple[str, ...]  # what runs the file, empty to run it directly
    passes: int = PASSES  # what its header must announce

    @property
    def command(self) -> list[str]:
        return [*self.launcher, str(self.path)]

    @property
    def uses_wine(self) -> bool:
        return bool(self.launcher) and Path(self.launcher[0]).name.startswith("wine")


@dataclasses.dataclass(frozen=True)
class Run:
    program: str
    round: int  # 1-based among the counted rounds; 0 for warm-up
    position: int  # place in the round's shuffled order, 1-based
    wall_s: float
    status: int | None  # None when killed at the timeout
    stdout: bytes
    stderr: bytes
    reported_ms: int | None  # None when a check failed
    error: str | None

    @property
    def counted(self) -> bool:
        return self.round > 0 and self.error is None


def default_paths(top: Path) -> list[Path]:
    """Every program the project builds, where its build puts it."""
    return [build.program(top) for build in builds(top)]


def make_programs(paths: Sequence[Path], launcher: Sequence[str] | None) -> list[Program]:
    """Programs named after their files. A .exe runs through `launcher`, or through Wine
    on a host that is not Windows when no launcher is given."""
    programs = []
    for path in paths:
        if not path.is_file():
            raise SetupError(f"{path.stem}: no such program: {path}")
        is_exe = path.suffix.lower() == ".exe"
        if is_exe and launcher is not None:
            runner = tuple(launcher)
        elif is_exe and sys.platform != "win32":
            wine = shutil.which("wine")
            if wine is None:
                raise SetupError(f"{path.stem}: Wine is needed to run {path} (Debian's wine, wine64, wine32:i386)")
            runner = (wine,)
        else:
            runner = ()
        if not runner and not os.access(path, os.X_OK):
            raise SetupError(f"{path.stem}: not executable: {path}")
        programs.append(Program(path.stem, path.resolve(), runner))
    names = [p.name for p in programs]
    if len(set(names)) != len(names):
        raise SetupError("two programs share a name: " + ", ".join(sorted({n for n in names if names.count(n) > 1})))
    return programs


def schedule(names: Sequence[str], warmup: int, rounds: int, seed: int) -> list[list[str]]:
    """The order of every round, warm-up rounds first: each a fresh shuffle of all names."""
    rng = random.Random(seed)
    plan = []
    for _ in range(warmup + rounds):
        order = list(names)
        rng.shuffle(order)
        plan.append(order)
    return plan


def pinned(cpu: int | None) -> Callable[[], None] | None:
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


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


def run_once(program: Program, round_number: int, position: int, timeout: float,
             cpu: int | None, env: dict[str, str] | None) -> Run:
    """One run with a newline waiting on standard input; its failures become a Run's error."""
    start = time.perf_counter()
    try:
        done = subprocess.run(program.command, input=b"\n", capture_output=True, timeout=timeout,
                              env=env if program.uses_wine else None, preexec_fn=pinned(cpu))
    except subprocess.TimeoutExpired as hung:
        return Run(program.name, round_number, position, time.perf_counter() - start, None,
                   hung.stdout or b"", hung.stderr or b"", None, f"no end after {timeout:g} s (killed)")
    except OSError as error:
        return Run(program.name, round_number, position, time.perf_counter() - start, None,
                   b"", b"", None, f"could not start: {error.strerror}")
    wall = time.perf_counter() - start
    try:
        ms, error = reported_ms(done.returncode, done.stdout, done.stderr, program.passes), None
    except RunError as failure:
        ms, error = None, str(failure)
    return Run(program.name, round_number, position, wall, done.returncode, done.stdout, done.stderr, ms, error)


def measure(programs: Sequence[Program], plan: Sequence[Sequence[str]], warmup: int, timeout: float,
            cpu: int | None, wine_prefix: Path,
            on_run: Callable[[str, int, Run | None], None]) -> list[Run]:
    """Runs the plan. on_run(name, round, None) is called as a run starts and
    on_run(name, round, run) when it has ended. A program that fails once is not run
    again, so a hang or a crash costs one timeout, and the others go on."""
    by_name = {p.name: p for p in programs}
    failed: set[str] = set()
    runs: list[Run] = []
    with contextlib.ExitStack() as stack:
        env = stack.enter_context(wine_session(wine_prefix, cpu)) if any(p.uses_wine for p in programs) else None
        for index, order in enumerate(plan):
            round_number = index + 1 - warmup if index >= warmup else 0
            for position, name in enumerate(order, start=1):
                if name in failed:
                    continue
                on_run(name, round_number, None)
                run = run_once(by_name[name], round_number, position, timeout, cpu, env)
                if run.error is not None:
                    failed.add(name)
                runs.append(run)
                on_run(name, round_number, run)
    return runs
