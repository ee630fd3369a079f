"""Running programs through a fake launcher: the rounds and their order, naming, the checks
on each run, and what the machine was doing meanwhile."""

import collections
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import FAKE_LAUNCHER, compare_command, good_output
from comparison import designs
from comparison.deciding import plan
from comparison.deciding.rounds import Loop
from comparison.running import machine, naming, processes, runner
from comparison.base import errors
from comparison.base.settings import Settings


def settings(seed=5, warmup=1, rounds=3, order="shuffled", timeout=30):
    return Settings(seed=seed, warmup=warmup, rounds=rounds, min_rounds=rounds, max_rounds=rounds, precision=0.02,
                    max_time_s=None, order=order, pin=None, timeout_s=timeout, reference=None, wine_prefix="")


def test_each_round_holds_every_program_once_in_an_order_its_seed_fixes():
    names = ["a", "b", "c", "d"]
    fixed = settings(seed=42, warmup=2, rounds=5)
    orders = [plan.order_of(fixed, names, i) for i in range(7)]
    assert all(sorted(order) == names for order in orders)
    # A resumed comparison asks for round 5 alone and must get the same order.
    assert plan.order_of(fixed, names, 5) == orders[5]
    assert orders != [plan.order_of(settings(seed=43, warmup=2, rounds=5), names, i) for i in range(7)]
    assert len({tuple(order) for order in orders}) > 1, "the order should change between rounds"


def test_alternating_order_reverses_every_other_round():
    alternate = settings(seed=1, warmup=0, order="alternate")
    assert [plan.order_of(alternate, ["a", "b", "c"], i) for i in range(3)] == \
        [["a", "b", "c"], ["c", "b", "a"], ["a", "b", "c"]]


@pytest.mark.parametrize("paths, names", [
    (["d/tarn64.exe", "native-gcc"], ["tarn64", "native-gcc"]),
    (["d1/sieve.gcc", "d2/sieve.clang"], ["sieve.gcc", "sieve.clang"]),
    (["d1/prog", "d2/prog"], ["d1/prog", "d2/prog"]),
    (["d1/prog", "d2/prog", "d3/other"], ["d1/prog", "d2/prog", "other"]),
])
def test_programs_get_names_that_tell_them_apart(paths, names):
    assert naming.program_names([Path(p) for p in paths]) == names


@pytest.mark.parametrize("spec, name, path", [
    ("fast=d/tarn64.exe", "fast", "d/tarn64.exe"),
    ("d/tarn64.exe", None, "d/tarn64.exe"),
    ("d/x=y", None, "d/x=y"),  # a folder's name is never a program's
])
def test_a_program_may_be_named_as_given(spec, name, path):
    assert naming.split_spec(spec) == (name, Path(path))


def executable(tmp_path, name, text="#!/bin/sh\n"):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def test_named_programs_and_their_launchers(fake, tmp_path):
    native = executable(tmp_path, "native-gcc")
    programs = naming.make_programs([f"mine={fake('tarn64')}", native], FAKE_LAUNCHER)
    assert [(p.name, p.launcher) for p in programs] == [("mine", tuple(FAKE_LAUNCHER)), ("native-gcc", ())]


@pytest.mark.parametrize("problem, kind", [
    ("not executable", errors.NotExecutable),
    ("the same name twice", errors.NamesShared),
])
def test_programs_that_cannot_run_are_refused(tmp_path, problem, kind):
    if problem == "not executable":
        path = tmp_path / "plain"
        path.write_text("")
        specs = [path]
    else:
        specs = [f"same={executable(tmp_path, 'x')}", f"same={executable(tmp_path, 'y')}"]
    with pytest.raises(kind) as error:
        naming.make_programs(specs, None)
    assert (error.value.names == ("same",)) if problem == "the same name twice" else error.value.name == "plain"


@pytest.mark.parametrize("spec, args, gone", [
    ("b={x} --flag 1", ("--flag", "1"), None),
    ("b='{x}' --flag='two words'", ("--flag=two words",), None),
    ("b={x}-gone --flag 1", None, "{x}-gone"),
    ("b={x}-gone", None, "{x}-gone"),
])
def test_a_program_is_any_command_split_as_a_shell_would(tmp_path, spec, args, gone):
    """A program with arguments is its file and them, split as a shell would; one whose
    first word names no file is no program, named by it."""
    x = executable(tmp_path, "x")
    if gone is None:
        (made,) = naming.make_programs([spec.format(x=x)], None)
        assert (made.name, made.path, made.args) == ("b", x, args)
        return
    with pytest.raises(errors.NoSuchProgram) as error:
        naming.make_programs([spec.format(x=x)], None)
    assert error.value.path == Path(gone.format(x=x))


def test_an_exe_without_wine_is_refused(fake, monkeypatch):
    monkeypatch.setattr(naming.shutil, "which", lambda name: None)
    monkeypatch.setattr(naming.sys, "platform", "linux")
    with pytest.raises(errors.NeedsWine) as error:
        naming.make_programs([fake("tarn64")], None)
    assert error.value.name == "tarn64"


def measure(programs, holder, rounds=3, warmup=1, timeout=30, done=()):
    """The runs of these programs, and how many runs the loop said it started and ended."""
    events = collections.Counter()

    def on_run(name, round_number, run):
        events["finished" if run else "started"] += 1

    design = designs.rule_of(settings(warmup=warmup, rounds=rounds, timeout=timeout), programs)
    loop = runner.run_all(Loop(design, done=done), holder, on_run=on_run)
    return loop.runs, events


def test_failing_programs_are_dropped_and_the_others_go_on(fake, holder):
    programs = naming.make_programs([
        fake("good", stdout=good_output(), ms=12),
        fake("late-wrong", stdout=[good_output(), good_output(), "50000 iterations\r\n5132 primes in 9 ms.\r\n"],
             ms=12),
        fake("crashes", signal=11),
        fake("hangs", sleep=60),
    ], FAKE_LAUNCHER)
    runs, events = measure(programs, holder, timeout=2)
    by_program = collections.defaultdict(list)
    for r in runs:
        by_program[r.program].append(r)

    # Once the last of the others has failed, in round 2, there is nothing left to compare.
    assert [r.reported_ms for r in by_program["good"]] == [12] * 3
    assert [(r.index, r.round) for r in by_program["good"]] == [(0, 0), (1, 1), (2, 2)]
    assert [r.counted for r in by_program["good"]] == [False, True, True]
    assert [r.error for r in by_program["late-wrong"]] == [None, None, "counted 5132 primes, expected 5133"]
    assert [r.error for r in by_program["crashes"]] == ["killed by SIGSEGV"]
    assert [r.error for r in by_program["hangs"]] == ["no end after 2 s (ended, with every process it started)"]
    assert events["started"] == events["finished"] == len(runs)


def test_runs_already_made_are_not_made_again(fake, holder):
    programs = naming.make_programs([fake("a", stdout=good_output(), ms=11)], FAKE_LAUNCHER)
    first, _ = measure(programs, holder, rounds=2, warmup=0)
    again, _ = measure(programs, holder, rounds=3, warmup=0, done=first[:1])
    assert again[0] is first[0] and [r.index for r in again] == [0, 1, 2]


def test_each_run_gets_a_newline_and_its_wall_time(fake, holder):
    # The fake reads one character before it answers, as the real program does.
    programs = naming.make_programs([fake("good", stdout=good_output(12), sleep=0.2)], FAKE_LAUNCHER)
    runs, _ = measure(programs, holder, rounds=1, warmup=0)
    assert len(runs) == 1 and runs[0].reported_ms == 12 and runs[0].wall_s >= 0.2


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="pinning needs Linux")
def test_pinned_children_run_on_that_cpu_only(tmp_path, holder):
    probe = executable(tmp_path, "affinity", "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status >&2\n")
    program = naming.make_programs([probe], None)[0]
    cpu = min(os.sched_getaffinity(0))
    run = processes.run_once(program, 0, 1, 1, processes.Conditions(30), cpu, None, holder.hold(0))
    assert run.stderr.kept.decode().split() == ["Cpus_allowed_list:", str(cpu)]


IDLE4 = {"cpu0": (0, 0), "cpu1": (0, 0), "cpu2": (0, 0), "cpu3": (0, 0)}


@pytest.mark.parametrize("case, before, after, cpu, used_s, busy", [
    # 100 ticks a processor, one second of wall time; where it says, lanes on 0 to 2, the spare one 3.
    ("pinned: another job, or the runner's own work, on the spare processor sets nothing aside", IDLE4,
     {"cpu0": (100, 100), "cpu1": (100, 100), "cpu2": (100, 100), "cpu3": (100, 100)}, 0, 1.0, 0.0),
    ("pinned: another job on its own processor", IDLE4,
     {"cpu0": (100, 100), "cpu1": (100, 100), "cpu2": (100, 100), "cpu3": (0, 100)}, 0, 0.6, 0.4),
    ("pinned: a load on every processor reaches its own", IDLE4,
     {"cpu0": (100, 100), "cpu1": (100, 100), "cpu2": (100, 100), "cpu3": (100, 100)}, 0, 0.5, 0.5),
    ("pinned: another lane's processor taken is not this run's", IDLE4,
     {"cpu0": (100, 100), "cpu1": (100, 100, 80), "cpu2": (100, 100), "cpu3": (0, 100)}, 0, 1.0, 0.0),
    ("pinned, its own processor time unknown: its steal", IDLE4,
     {"cpu0": (100, 100, 20), "cpu1": (0, 100, 0), "cpu2": (0, 100, 0), "cpu3": (0, 100, 0)}, 0, None, 0.2),
    # Under Wine with no cgroup the runner may know no processor time of the program's:
    # only the pinned processor's ticks show it, and two processors must not read as busy.
    ("pinned on two processors, the other idle", {"cpu0": (0, 0), "cpu1": (0, 0)},
     {"cpu0": (0, 100), "cpu1": (100, 100)}, 1, None, 0.0),
    ("not pinned: the program's processor-second is left out wherever it ran", IDLE4,
     {"cpu0": (40, 100), "cpu1": (60, 100), "cpu2": (0, 100), "cpu3": (0, 100)}, None, None, 0.0),
    ("not pinned: the rest is the others' average", IDLE4,
     {"cpu0": (100, 100), "cpu1": (100, 100), "cpu2": (100, 100), "cpu3": (0, 100)}, None, None, 2 / 3),
    ("pinned to a processor /proc/stat does not list", IDLE4,
     {"cpu0": (100, 100), "cpu1": (0, 100), "cpu2": (0, 100), "cpu3": (0, 100)}, 7, None, 0.0),
    ("no reading before", None, {"cpu0": (1, 1)}, None, None, None),
])
def test_how_busy_the_machine_was_for_a_run(case, before, after, cpu, used_s, busy, monkeypatch):
    monkeypatch.setattr(machine.os, "sysconf", lambda name: 100)
    expected = busy if busy is None else pytest.approx(busy)
    before = before and {c: (*v, 0) for c, v in before.items()}
    after = {c: v if len(v) == 3 else (*v, 0) for c, v in after.items()}
    lanes = frozenset({cpu}) if cpu is not None else frozenset()  # an unpinned run is in no lane
    assert machine.machine_busy(before, after, cpu, 1.0, lanes, used_s) == expected, case


def test_the_machine_is_watched_during_each_run(fake, holder, monkeypatch):
    """Each run keeps how busy the rest of the machine was: here the kernel's counters are
    faked, every processor half busy between the reading before the run and the one after."""
    count = os.cpu_count()
    readings = iter([{f"cpu{c}": (0, 1000, 0) for c in range(count)},
                     {f"cpu{c}": (500, 2000, 0) for c in range(count)}])
    monkeypatch.setattr(machine, "processor_times", lambda: next(readings))
    runs, _ = measure(naming.make_programs([fake("a", stdout=good_output(), ms=11)], FAKE_LAUNCHER), holder, 1, 0)
    # Half of every processor's time went to other work; an unpinned run's own share is
    # taken out of the others', which moves the figure by a processor's worth at most.
    assert 0.5 <= runs[0].machine_busy <= 0.5 * count / max(count - 1, 1) + 0.01


# A launcher that did not start the program says so on standard error, the program having
# printed nothing: made again once, and failed only where it repeats. (case, b's behaviour
# by its starts, the status, b's first run's error, whether it was made again)
NOT_STARTED = "ShellExecuteEx failed: Internal error.\n"
LAUNCHES = [
    ("once: made again, and counted", {"stdout": ["", good_output()], "stderr": [NOT_STARTED, ""], "status": [1, 0]},
     0, None, True),
    ("twice: failed, with both", {"stdout": "", "stderr": NOT_STARTED, "status": 1}, 1,
     'its launcher did not start it, twice: "ShellExecuteEx failed: Internal error.", then "ShellExecuteEx '
     'failed: Internal error."', True),
    ("a program that printed before it failed: not made again",
     {"stdout": ["50000 iterations\n", good_output()], "stderr": [NOT_STARTED, ""], "status": [1, 0]}, 1,
     "exit status 1", False),
]


@pytest.mark.parametrize("lanes", [1, 2])
@pytest.mark.parametrize("case, behaviour, status, error, again", LAUNCHES, ids=[c[0] for c in LAUNCHES])
def test_a_run_its_launcher_never_started_is_made_again_once(fake, tmp_path, lanes, case, behaviour, status, error,
                                                             again):
    if lanes > len(os.sched_getaffinity(0)):
        pytest.skip("two lanes need two processors")
    a, b = fake("a", stdout=good_output(), ms=10), fake("b", ms=11, **behaviour)
    out = tmp_path / "out"
    done = subprocess.run(compare_command(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, "--lanes", lanes),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status, f"{case}: {done.stderr}"
    # b's first start is in whichever of its runs a lane began first.
    made = [(r["error"], r["relaunched"]) for r in json.loads((out / "results.json").read_text())["runs"]
            if r["program"] == "b"]
    assert (error, NOT_STARTED.strip() if again else None) in made, f"{case}: {made}"
    assert sum(relaunched is not None for _, relaunched in made) == again, f"{case}: {made}"
    said = re.search(r'b in round \d: its launcher did not start it \("ShellExecuteEx failed: Internal error\."\); '
                     r'made again, once', " ".join(done.stderr.split()))
    assert bool(said) == again, f"{case}: {done.stderr}"
