"""What happens to the runner itself: a journal cut short, a full disk, a folder already
used or used by two runners at once, programs that start what escapes their process
group, the runner killed, its terminal closed, signals at any moment, the runner stopped
for a while, and outputs that cannot be written. Nothing measured is lost, nothing is left
running, and every error is one line."""

import contextlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import FAKE_LAUNCHER, TOOLS, compare_command, good_output, hold_notice, start_compare, wait_for
from comparison import cli
from comparison.base import errors
from comparison.presenting import messages
from comparison import session
from comparison.records import journal
from comparison.running import containment
from comparison.system import procfs

GOOD = {"stdout": good_output(), "ms": 15}


def run_compare(tmp_path, paths, out, *args, **popen):
    return subprocess.run(compare_command(tmp_path, paths, out, *args), **{
        "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, "timeout": 300, **popen})


def resume(out):
    return subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(out), "--launcher",
                           shlex.join(FAKE_LAUNCHER)], capture_output=True,
                          text=True, timeout=300)


def journal_runs(out):
    return journal.read(out).runs


def started(fake_path) -> list[int]:
    pids = fake_path.with_suffix(".pid")
    return [int(p) for p in pids.read_text().split()] if pids.exists() else []


@pytest.mark.parametrize("damage, message, made_again", [
    ("cut mid-line", "cut off its last {torn} bytes, a run's line cut short as it was written; that run is made again",
     True),
    ("only its newline missing", "its last line lacked only its newline, which is now added", False),
])
def test_a_journal_cut_short_is_mended_and_resumed_twice(fake, tmp_path, damage, message, made_again):
    a, b = fake("a", **GOOD), fake("b", **GOOD)
    out = tmp_path / "out"
    assert run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0).returncode == 0
    path = out / journal.NAME
    data = path.read_bytes()
    damaged = data[:-30] if damage == "cut mid-line" else data[:-1]
    path.write_bytes(damaged)
    message = message.format(torn=len(damaged) - damaged.rfind(b"\n") - 1)
    last = json.loads(data.splitlines()[-1])["program"]
    before = len(started(tmp_path / f"{last}.exe"))

    done = resume(out)
    assert done.returncode == 0, done.stderr
    assert f"compare.py: {path}: {message}" in done.stderr
    assert len(journal_runs(out)) == 12
    assert len(started(tmp_path / f"{last}.exe")) == before + made_again
    again = resume(out)
    assert again.returncode == 0 and "that comparison is finished (12 runs), nothing is left to run" in again.stderr


def test_a_line_that_cannot_be_written_whole_is_taken_back(tmp_path, monkeypatch):
    from test_journal import PROGRAMS, RUNS, SETTINGS
    log = journal.Journal(tmp_path, SETTINGS, PROGRAMS)
    log.add(RUNS[0])
    size = (tmp_path / journal.NAME).stat().st_size
    real_write = os.write

    def half_then_full(fd, data):
        if len(data) > 10:
            real_write(fd, data[:10])
            return 10
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(journal.os, "write", half_then_full)
    with pytest.raises(journal.errors.JournalUnwritable) as error:
        log.add(RUNS[1])
    assert (error.value.path, error.value.reason) == (tmp_path / journal.NAME, "No space left on device")
    monkeypatch.undo()
    log.close()
    assert (tmp_path / journal.NAME).stat().st_size == size
    assert journal.read(tmp_path).runs == RUNS[:1]


@pytest.fixture
def small_disk(tmp_path):
    """A real filesystem of 8 KiB, where the tests may mount one."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", str(disk)], capture_output=True).returncode:
        pytest.skip("cannot mount a small filesystem here (needs root and a mount namespace that allows it)")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


def test_a_full_disk_stops_the_runs_keeps_what_is_written_and_resumes_later(fake, tmp_path, small_disk):
    programs = [fake(name, **GOOD) for name in ("a", "b")]
    out = small_disk / "out"
    done = run_compare(tmp_path, programs, out, "--rounds", 12, "--warmup", 0, "--seed", 4)
    assert done.returncode == 3, done.stderr
    kept = journal_runs(out)
    assert 0 < len(kept) < 24
    assert (f"compare.py: {out / journal.NAME}: No space left on device (" in done.stderr and
            f"free on its disk); the runs stop here, and the {len(kept)} already in the journal are safe; "
            f"with room on that disk, tools/compare.py --resume {out} goes on" in done.stderr), done.stderr
    assert f"{len(kept)} runs checked" in done.stdout
    assert "Traceback" not in done.stderr

    subprocess.run(["mount", "-o", "remount,size=4m", str(small_disk)], check=True)
    again = resume(out)
    assert again.returncode == 0, again.stderr
    assert journal_runs(out)[:len(kept)] == kept and len(journal_runs(out)) == 24


# A folder holds a comparison when it holds a journal: one a killed runner left, with no
# export yet, too.
@pytest.mark.parametrize("left, exports, what_to_do", [
    (2, True, "already holds a finished comparison (2 runs in its journal); show it again: tools/compare.py "
              "--report {out}"),
    (1, True, "already holds a comparison (1 run in its journal); go on with it: tools/compare.py --resume {out}"),
    (1, False, "already holds a comparison (1 run in its journal); go on with it: tools/compare.py --resume {out}"),
], ids=["finished", "interrupted", "only its journal"])
def test_a_folder_that_holds_a_comparison_is_refused_unless_it_is_replaced(fake, tmp_path, left, exports, what_to_do):
    a = fake("a", **GOOD)
    out = tmp_path / "out"
    assert run_compare(tmp_path, [a], out, "--rounds", 2, "--warmup", 0).returncode == 0
    path = out / journal.NAME
    path.write_text("".join(path.read_text().splitlines(keepends=True)[:1 + left]))
    if not exports:
        for made in out.iterdir():
            if made != path:
                made.unlink()
    refused = run_compare(tmp_path, [a], out, "--rounds", 1, "--warmup", 0)
    assert (refused.returncode, refused.stderr) == (2, (
        f"compare.py: --out {out}: {what_to_do.format(out=out)}; or replace it: add --overwrite\n"))
    assert len(journal_runs(out)) == left
    replaced = run_compare(tmp_path, [a], out, "--rounds", 1, "--warmup", 0, "--overwrite")
    assert replaced.returncode == 0 and len(journal_runs(out)) == 1


def test_a_second_runner_on_the_same_folder_is_refused_at_once(fake, tmp_path):
    slow = fake("slow", stdout=good_output(), ms=15, sleep=0.6)
    out = tmp_path / "out"
    first = start_compare(tmp_path, [slow], out, "--rounds", 8, "--warmup", 0)
    wait_for(lambda: started(slow), what="the first runner's first run")
    second = run_compare(tmp_path, [slow], out, "--rounds", 1, "--warmup", 0)
    assert (second.returncode, second.stderr) == (2, (
        f"compare.py: --out {out}: another comparison is running there (process {first.pid}); "
        f"wait for it to end, or give another --out\n"))
    # Each names the option it was given, never one it was not.
    for option in (["--resume", out], ["--report", out], ["--merge", out, tmp_path]):
        refused = subprocess.run([sys.executable, str(TOOLS / "compare.py"), *map(str, option)], capture_output=True,
                                 text=True, timeout=60)
        assert (refused.returncode, refused.stderr) == (2, (
            f"compare.py: {option[0]} {out}: another comparison is running there (process {first.pid}); "
            f"wait for it to end\n")), option
    assert first.wait(timeout=120) == 0
    assert len(journal_runs(out)) == 8


ESCAPES = [
    ("a child in a session of its own", {"session": True}, None),
    ("a daemon that forks twice", {"daemon": True}, None),
    ("a child in a session of its own that holds the output", {"session": True, "keep_output": True},
     "exit status 0, but a process it started still holds its output open (ended, with every process it started)"),
]


def foreign_table(monkeypatch):
    """As in a sandbox that gave the runner a pid namespace of its own and the machine's /proc."""
    for module in (containment, procfs):
        monkeypatch.setattr(module, "table_is_ours", lambda: False)


@pytest.mark.parametrize("how", ["the strongest hold here", "the runner as subreaper", "/proc another namespace's"])
@pytest.mark.parametrize("child, error", [c[1:] for c in ESCAPES], ids=[c[0] for c in ESCAPES])
def test_what_escapes_the_process_group_is_ended_with_its_run(fake, tmp_path, monkeypatch, how, child, error):
    if how == "the runner as subreaper":
        # As on a machine where the runner may not make a cgroup of its own.
        monkeypatch.setattr(containment, "own_cgroup", lambda: None)
    if how == "/proc another namespace's":
        foreign_table(monkeypatch)
    held = containment.choose()
    held.release()
    if held.name == "process groups":
        pytest.skip(messages.text(containment.HoldMissing()))
    program = fake("escapes", **GOOD, child={"sleep": 60, **child})
    out = tmp_path / "out"
    status = cli.main(compare_command(tmp_path, [program], out, "--rounds", 2, "--warmup", 0)[2:])
    runs = journal_runs(out)
    assert status == (1 if error else 0)
    assert [r.error for r in runs] == ([error] if error else [None, None])
    # The autouse check then finds every child the runs started ended.


def test_a_runner_given_a_namespace_of_its_own_but_the_machines_proc_holds_its_runs(fake, tmp_path):
    """There a pid read in /proc names another process: taken as the run's, every run was
    said to have left a process running that would not end."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("making a pid namespace takes root and unshare")
    program = fake("plain", **GOOD, child={"sleep": 0.2})
    out = tmp_path / "out"
    done = subprocess.run(["unshare", "--pid", "--fork", *compare_command(tmp_path, [f"a={program}", f"b={program}"], out,
                                                                          "--rounds", 6, "--warmup", 0)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # What holds the runs there is their cgroup, where the runner may make one (not in a
    # chroot, say), and the line says so; or nothing but groups, and that line.
    held = containment.choose()
    held.release()
    notice = errors.TableForeign("cgroup v2") if held.base is not None else errors.HoldMissing()
    assert messages.text(notice) in done.stderr
    assert [r.error for r in journal_runs(out)] == [None] * 12
    # The ids the fakes wrote are the namespace's, which mean nothing here; and nothing of
    # it outlives it: its first process, the runner, took every other one with it.
    for path in [*tmp_path.rglob("*.pid"), *tmp_path.rglob("*.child")]:
        path.unlink()


def zombie_children() -> list[int]:
    table = containment.process_table()
    return [pid for pid, (ppid, _, state) in table.items() if ppid == os.getpid() and state == "Z"]


def test_the_runner_as_subreaper_collects_the_orphans_that_ended(fake, tmp_path, monkeypatch):
    """A daemon whose last process ends before its run does is given to the runner, which
    must collect it: under Wine every Windows run leaves such orphans."""
    monkeypatch.setattr(containment, "own_cgroup", lambda: None)
    held = containment.choose()
    held.release()
    if held.name != "child subreaper":
        pytest.skip(messages.text(containment.HoldMissing()))
    before = set(zombie_children())
    program = fake("orphans", **GOOD, sleep=0.5, child={"daemon": True, "sleep": 0})
    out = tmp_path / "out"
    assert cli.main(compare_command(tmp_path, [program], out, "--rounds", 3, "--warmup", 0)[2:]) == 0
    assert set(zombie_children()) - before == set()


def test_what_the_wine_session_starts_is_never_the_runners_to_take_for_a_run(tmp_path):
    """Wine's server keeps services that come and go for minutes; given to the runner as
    its subreaper, one born during a run made in the runner's own process was taken for
    that run's and failed it (\"left 1 process running: winedevice.exe\")."""
    was = containment.is_subreaper()
    if not containment.prctl(containment.PR_SET_CHILD_SUBREAPER, 1):
        pytest.skip("this process cannot be a subreaper here")
    started = []
    try:
        for outside in (True, False):
            pids = tmp_path / f"daemon-{outside}"
            command = ["sh", "-c", f"sleep 30 & echo $! > {pids}"]
            with containment.not_subreaper() if outside else contextlib.nullcontext():
                subprocess.run(command, check=True)
            started.append(int(pids.read_text()))
        assert containment.is_subreaper(), "the runner stayed no subreaper"
        table = procfs.process_table()
        assert [table[pid][0] == os.getpid() for pid in started] == [False, True]
    finally:
        for pid in started:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.1)
        containment.reap_orphans(set())
        containment.prctl(containment.PR_SET_CHILD_SUBREAPER, int(was))


@pytest.mark.parametrize("signum, status", [(signal.SIGKILL, -signal.SIGKILL), (signal.SIGHUP, 128 + signal.SIGHUP)],
                         ids=["SIGKILL", "SIGHUP"])
def test_a_runner_killed_or_hung_up_on_takes_its_program_with_it(fake, tmp_path, signum, status):
    hangs = fake("hangs", **GOOD, first_sleep=60, child={"sleep": 60})
    out = tmp_path / "out"
    runner = start_compare(tmp_path, [hangs], out, "--rounds", 2, "--warmup", 0)
    wait_for(lambda: started(hangs), what="the run to start")
    program = started(hangs)[0]
    runner.send_signal(signum)
    runner.wait(timeout=60)
    assert runner.returncode == status
    wait_for(lambda: not os.path.exists(f"/proc/{program}") or open(f"/proc/{program}/stat").read().split()[2] == "Z",
             timeout=10, what="the program to end with its runner")
    if signum == signal.SIGHUP:
        record = json.loads((out / "results.json").read_text())
        assert not record["complete"] and record["incomplete"].startswith("interrupted by SIGHUP")
    done = resume(out)
    assert done.returncode == 0, done.stderr
    assert len(journal_runs(out)) == 2


def test_signals_while_the_exports_are_written_cut_nothing(fake, tmp_path):
    programs = [fake(name, **GOOD) for name in ("a", "b")]
    out = tmp_path / "out"
    runner = start_compare(tmp_path, programs, out, "--rounds", 6, "--warmup", 0)
    wait_for(lambda: (out / journal.NAME).exists() and journal.line_count(out) == 13, what="the last run")
    # Ctrl-C again and again from the last run on, while the exports are written.
    while runner.poll() is None:
        runner.send_signal(signal.SIGINT)
        time.sleep(0.05)
    err = runner.stderr.read()
    assert runner.returncode in (0, 128 + signal.SIGINT) and "Traceback" not in err, err
    record = json.loads((out / "results.json").read_text())
    assert len(record["runs"]) == 12
    for name in ("summary.csv", "runs.csv", "report.md", "chart.png", "verdicts.png"):
        assert (out / name).stat().st_size > 0, name
    assert not list(out.glob(".*.part"))


def test_a_signal_just_after_the_last_run_waits_for_the_exports(fake, tmp_path, monkeypatch):
    """Ctrl-C between the last run and the exports, as the runs' end is worked out."""
    programs = [fake(name, **GOOD) for name in ("a", "b")]
    ended_at = session.ended_at

    def interrupted(runs):
        os.kill(os.getpid(), signal.SIGINT)
        return ended_at(runs)
    monkeypatch.setattr(session, "ended_at", interrupted)
    out = tmp_path / "out"
    status = cli.main(compare_command(tmp_path, programs, out, "--rounds", 6, "--warmup", 0)[2:])
    assert status == 128 + signal.SIGINT
    assert len(json.loads((out / "results.json").read_text())["runs"]) == 12


def test_a_stop_taken_as_a_program_is_started_still_ends_it_and_what_it_starts(fake, tmp_path, monkeypatch):
    """Ctrl-C just as the program's process is made, before the runner holds it: where no
    cgroup gathers the run (a chroot), the program and its child ran on for good."""
    monkeypatch.setattr(containment, "own_cgroup", lambda: None)
    program = fake("slow", **GOOD, sleep=5, child={"sleep": 60})
    made, popen = [], subprocess.Popen

    def interrupted(args, **kwargs):
        proc = popen(args, **kwargs)
        if str(program) in map(str, args) and not made:
            made.append(proc)
            os.kill(os.getpid(), signal.SIGINT)
        return proc
    monkeypatch.setattr(subprocess, "Popen", interrupted)
    status = cli.main(compare_command(tmp_path, [program], tmp_path / "out", "--rounds", 2, "--warmup", 0)[2:])
    assert status == 128 + signal.SIGINT and made
    assert not procfs.alive(made[0].pid), "the program outlived the comparison"
    # The autouse check then finds its child ended too.


def test_a_second_signal_in_the_grace_still_ends_the_program(fake, tmp_path):
    stubborn = fake("stubborn", **GOOD, first_sleep=60, ignore_term=True)
    runner = start_compare(tmp_path, [stubborn], tmp_path / "out", "--rounds", 1, "--warmup", 0)
    wait_for(lambda: started(stubborn), what="the run to start")
    runner.send_signal(signal.SIGINT)
    time.sleep(0.5)
    runner.send_signal(signal.SIGINT)
    assert runner.wait(timeout=60) == 128 + signal.SIGINT
    err = runner.stderr.read()
    assert "Traceback" not in err and "tools/compare.py --resume" in err


def test_a_runner_stopped_for_longer_than_the_timeout_keeps_a_run_that_ended_well(fake, tmp_path):
    program = fake("steady", stdout=good_output(), ms=15, sleep=1.0)
    out = tmp_path / "out"
    runner = start_compare(tmp_path, [program], out, "--rounds", 1, "--warmup", 0, "--timeout", 2)
    wait_for(lambda: started(program), what="the run to start")
    runner.send_signal(signal.SIGSTOP)
    time.sleep(3)
    runner.send_signal(signal.SIGCONT)
    assert runner.wait(timeout=60) == 0, runner.stderr.read()
    assert [r.error for r in journal_runs(out)] == [None]


def damage_settings(out, **changes):
    path = out / journal.NAME
    lines = path.read_text().splitlines()
    first = json.loads(lines[0])
    first["settings"]["comparison"].update(changes)
    path.write_text("\n".join([json.dumps(first), *lines[1:]]) + "\n")


def damage_machine(out, **changes):
    path = out / journal.NAME
    lines = path.read_text().splitlines()
    first = json.loads(lines[0])
    first["machine"]["cpu"].update(changes)
    path.write_text("\n".join([json.dumps(first), *lines[1:]]) + "\n")


def add_run(out, **changes):
    path = out / journal.NAME
    lines = path.read_text().splitlines()
    path.write_text("\n".join([*lines, json.dumps({**json.loads(lines[-1]), **changes})]) + "\n")


@pytest.mark.parametrize("case, damage, message", [
    ("pinned to a processor not allowed here", lambda out: damage_settings(out, pin=4095),
     "--resume: the comparison runs pinned to processor 4095, which this process may not use"),
    ("a run of a program it does not compare", lambda out: add_run(out, program="stranger"),
     "journal.jsonl:4: a run of stranger, which it does not compare; the journal does not fit its own settings"),
    ("two runs of one program in one round", lambda out: add_run(out),
     "journal.jsonl:4: a second run of a in the same round; the journal does not fit its own settings"),
    ("a round its plan does not hold", lambda out: add_run(out, index=999, round=999),
     "journal.jsonl:4: a run in round 999 (index 999), which its plan does not hold"),
    ("begun on another machine", lambda out: damage_machine(out, family="25", model="AMD EPYC 7B13"),
     "the comparison began on another machine (AMD EPYC 7B13 (family 25, "),
])
def test_a_resume_refuses_what_does_not_fit(fake, tmp_path, capsys, case, damage, message):
    a = fake("a", **GOOD)
    out = tmp_path / "out"
    assert run_compare(tmp_path, [a], out, "--rounds", 2, "--warmup", 0, "--pin", "none").returncode == 0
    damage(out)
    assert cli.main(["--resume", str(out), "--launcher", shlex.join(FAKE_LAUNCHER)]) == 2, case
    err = capsys.readouterr().err
    assert err.startswith("compare.py: ") and message in err and err.count("\n") == 1, err


@pytest.mark.parametrize("stdout, message", [
    ("/dev/full", "No space left on device"),
    ("a pipe whose reader has gone", "Broken pipe"),
])
def test_standard_output_that_cannot_be_written_is_one_line(fake, tmp_path, stdout, message):
    a = fake("a", **GOOD)
    out = tmp_path / "out"
    if stdout == "/dev/full":
        with open("/dev/full", "w") as full:
            done = run_compare(tmp_path, [a], out, "--rounds", 1, "--warmup", 0, stdout=full)
    else:
        reader, writer = os.pipe()
        os.close(reader)
        done = run_compare(tmp_path, [a], out, "--rounds", 1, "--warmup", 0, stdout=writer)
        os.close(writer)
    assert done.returncode == 2
    assert f"compare.py: standard output: {message}" in done.stderr and "Traceback" not in done.stderr
    assert json.loads((out / "results.json").read_text())["complete"]


def test_progress_whose_reader_leaves_stops_the_runs_as_a_signal_would(fake, tmp_path):
    a, b = fake("a", **GOOD), fake("b", **GOOD)
    out = tmp_path / "out"
    runner = start_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, stdout=subprocess.DEVNULL)
    first = runner.stderr.readline()
    if first == hold_notice():
        first = runner.stderr.readline()
    assert first.startswith("comparing 2 programs")
    runner.stderr.close()  # as `compare.py ... 2>&1 | head -1` does
    runner.wait(timeout=60)
    assert runner.returncode == 128 + signal.SIGPIPE
    record = json.loads((out / "results.json").read_text())
    # How many runs ended before the reader left is the machine's timing, none included.
    assert record["incomplete"].startswith("interrupted by SIGPIPE") and len(record["runs"]) < 12
    done = resume(out)
    assert done.returncode == 0, done.stderr
    assert len(journal_runs(out)) == 12


def test_an_interruption_before_any_run_ended_claims_nothing(fake, tmp_path):
    slow = fake("slow", **GOOD, first_sleep=60)
    runner = start_compare(tmp_path, [slow], tmp_path / "out", "--rounds", 2, "--warmup", 0)
    wait_for(lambda: started(slow), what="the run to start")
    runner.send_signal(signal.SIGINT)
    out, err = runner.communicate(timeout=60)
    assert runner.returncode == 128 + signal.SIGINT
    assert "no run was made" in out
    # Neither a failure nor a verdict: only that it was stopped.
    assert "runs checked" not in out and "failed" not in out + err and "slower" not in out
    record = json.loads((tmp_path / "out" / "results.json").read_text())
    assert record["runs"] == [] and record["incomplete"].startswith("interrupted by SIGINT")


def test_a_script_whose_interpreter_is_missing_says_so(tmp_path):
    script = tmp_path / "native"
    script.write_text("#!/nowhere/python9\n")
    script.chmod(0o755)
    out = tmp_path / "out"
    assert cli.main([str(script), "--rounds", "1", "--warmup", "0", "--out", str(out)]) == 1
    assert [r.error for r in journal_runs(out)] == ["could not start: bad interpreter: /nowhere/python9: no such file"]


def test_an_export_that_cannot_be_written_is_named_in_full(fake, tmp_path, capsys, monkeypatch):
    from comparison.presenting import exports
    write_whole = exports.write_whole

    def no_room_for_the_chart(path, data):
        if path.name == "chart.png":
            raise OSError(28, "No space left on device")
        write_whole(path, data)
    monkeypatch.setattr(exports, "write_whole", no_room_for_the_chart)
    out = tmp_path / "out"
    status = cli.main(compare_command(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0)[2:])
    assert status == 2
    assert f"compare.py: could not write {out / 'chart.png'}: No space left on device" in capsys.readouterr().err
    # With one export missing, the set is not whole: the next look at the folder says so.
    assert exports.stale(out) == ["chart.png"]
