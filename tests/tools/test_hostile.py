"""A comparison's folder is data, never orders, and nothing a program does gets past the
runner: a hand-made lock or journal, a folder of symlinks and hard links, a program that
leaves its cgroup or rewrites itself, closed streams, names and outputs written to break a
report, exports cut short by a kill, a folder deleted under the runner. Each case is tried
the way a hostile user would, through the command."""

import contextlib
import json
import os
import shlex
import signal
import subprocess
import sys
import time

import pytest

from conftest import FAKE_LAUNCHER, TOOLS, alive, compare_command, good_output, start_compare, wait_for
from comparison import cli
from comparison.base import errors
from comparison.presenting import escape, exports, messages
from comparison.records import journal
from comparison.running import builds, containment
from comparison.system import files
from comparison.system import procfs

GOOD = {"stdout": good_output(), "ms": 15}
LAUNCHER = ("--launcher", shlex.join(FAKE_LAUNCHER))


def run_compare(tmp_path, paths, out, *args, **popen):
    return subprocess.run(compare_command(tmp_path, paths, out, *args), **{
        "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, "timeout": 300, **popen})


def resume(out, *args, **popen):
    return subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(out), *LAUNCHER, *args],
                          **{"capture_output": True, "text": True, "timeout": 300, **popen})


def unfinished(fake, tmp_path, out):
    """A comparison of two rounds that a kill left after its first run."""
    assert run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 2, "--warmup", 0).returncode == 0
    path = out / journal.NAME
    path.write_text("".join(path.read_text().splitlines(keepends=True)[:2]))
    return path


def victim():
    """A process of nobody's comparison, in a session of its own."""
    return subprocess.Popen(["sleep", "60"], start_new_session=True)


def cgroups_here() -> bool:
    held = containment.choose()
    held.release()
    return held.base is not None and os.geteuid() == 0


# The lock: what a hand-made record names is never ended on its word.
LOCKS = [
    ("a process group with no start", lambda pid, boot: {"pid": 999_999, "boot": boot, "started": 1,
                                                         "run": {"pgid": pid, "leader_started": 0, "cgroup": None}}),
    ("another boot", lambda pid, boot: {"pid": 999_999, "boot": "another", "started": 1,
                                        "run": {"pgid": pid, "leader_started": procfs.start_time(pid),
                                                "cgroup": None}}),
    ("a runner that still runs", lambda pid, boot: {"pid": os.getppid(), "boot": boot,
                                                    "started": procfs.start_time(os.getppid()),
                                                    "run": {"pgid": pid, "leader_started": procfs.start_time(pid),
                                                            "cgroup": None}}),
    ("a cgroup no runner here makes", lambda pid, boot: {"pid": 999_999, "boot": boot, "started": 1,
                                                         "run": {"pgid": 999_998, "leader_started": 1,
                                                                 "cgroup": "/sys/fs/cgroup"}}),
    # Group 1 is init's: ended on a lock's word it would take the machine with it.
    ("process group 1", lambda pid, boot: {"pid": 999_999, "boot": boot, "started": 1,
                                           "run": {"pgid": 1, "leader_started": procfs.start_time(1) or 0,
                                                   "cgroup": None}}),
]


@pytest.mark.parametrize("case, lock", LOCKS, ids=[c[0] for c in LOCKS])
def test_a_hand_made_lock_ends_nothing(fake, tmp_path, case, lock):
    out = tmp_path / "out"
    unfinished(fake, tmp_path, out)
    stranger = victim()
    try:
        (out / "comparison.lock").write_text(json.dumps(lock(stranger.pid, procfs.boot_id())))
        done = resume(out)
        assert done.returncode == 0, done.stderr
        assert alive(stranger.pid), f"{case}: a process the lock named was ended"
        assert "its lock names a run left by a killed comparison, but" in done.stderr
        assert "nothing was ended on its word" in done.stderr
    finally:
        stranger.kill()
        stranger.wait()


def test_a_left_group_is_ended_without_its_members_older_than_the_leader_it_names(fake, tmp_path):
    """A group whose leader has gone keeps its id while a member lives; a member that began
    before the leader the lock recorded is not of that run's group, and is left alone."""
    out = tmp_path / "out"
    unfinished(fake, tmp_path, out)
    leader = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!"], start_new_session=True, stdout=subprocess.PIPE,
                              text=True)
    member = int(leader.stdout.readline())
    leader.wait()
    try:
        lock = {"pid": 999_999, "boot": procfs.boot_id(), "started": 1,
                "run": {"pgid": leader.pid, "leader_started": procfs.start_time(member) + 100, "cgroup": None}}
        (out / "comparison.lock").write_text(json.dumps(lock))
        done = resume(out)
        assert done.returncode == 0, done.stderr
        assert alive(member), "a member older than the leader the lock names was ended"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(member, signal.SIGKILL)


def test_the_journals_launcher_is_never_run(fake, tmp_path):
    out = tmp_path / "out"
    path = unfinished(fake, tmp_path, out)
    mark = tmp_path / "ran"
    first, *rest = path.read_text().splitlines()
    header = json.loads(first)
    program = header["settings"]["programs"][0]
    program["launcher"] = ["/bin/sh", "-c", f"touch {mark}"]
    program["command"] = shlex.join([*program["launcher"], program["path"]])
    path.write_text("\n".join([json.dumps(header), *rest]) + "\n")
    for given in ((), LAUNCHER):
        done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(out), *given],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and "nothing to run is taken from a comparison's folder" in done.stderr, done.stderr
    assert not mark.exists()


# A program's ways out of its hold: each is ended with its run, and only what was ended is said.
ESCAPES = [
    ("a child that writes itself into the root cgroup, in a session of its own",
     {**GOOD, "child": {"sleep": 60, "cgroup": "root", "session": True}}, None),
    ("a child that makes a cgroup inside the run's, in a session of its own",
     {**GOOD, "child": {"sleep": 60, "cgroup": "nested", "session": True}}, None),
    ("a child deaf to SIGTERM that writes itself into the root cgroup",
     {**GOOD, "child": {"sleep": 60, "cgroup": "root", "session": True, "ignore_term": True}}, None),
    ("the program itself in the root cgroup, its output open", {**GOOD, "leave": "root", "sleep": 60},
     "no end after 2 s (ended, with every process it started)"),
]


@pytest.mark.skipif(not cgroups_here(), reason="needs root and a cgroup v2 of the runner's own")
@pytest.mark.parametrize("behaviour, error", [c[1:] for c in ESCAPES], ids=[c[0] for c in ESCAPES])
def test_what_leaves_the_runs_cgroup_is_ended_with_it(fake, tmp_path, capsys, behaviour, error):
    if behaviour.get("child", {}).get("cgroup") == "root" and not procfs.table_is_ours():
        # What leaves both its cgroup and its group is found only as the runner's
        # descendant, in /proc; the runner says it cannot hold such a process here.
        pytest.skip(messages.text(errors.TableForeign("cgroup v2")))
    out = tmp_path / "out"
    began = time.monotonic()
    status = cli.main(compare_command(tmp_path, [fake("escapes", **behaviour)], out, "--rounds", 1, "--warmup", 0,
                                      "--timeout", 2)[2:])
    assert time.monotonic() - began < 20, "the timeout was not kept"
    assert [r.error for r in journal.read(out).runs] == [error]
    assert status == (1 if error else 0), capsys.readouterr().err
    own = procfs.own_cgroup()
    assert not list(own.glob(f"sieve-bench-{os.getpid()}-*")), "the run's cgroups were left behind"
    # The autouse check then finds every process the runs started ended.


@pytest.mark.skipif(not cgroups_here(), reason="needs root and a cgroup v2 of the runner's own")
def test_a_stop_is_answered_while_a_program_outside_its_cgroup_holds_its_output(fake, tmp_path):
    program = fake("stubborn", **GOOD, leave="root", sleep=60)
    runner = start_compare(tmp_path, [program], tmp_path / "out", "--rounds", 1, "--warmup", 0, "--timeout", 120)
    wait_for(lambda: program.with_suffix(".pid").exists(), what="the run to start")
    time.sleep(0.5)
    runner.send_signal(signal.SIGTERM)
    assert runner.wait(timeout=15) == 128 + signal.SIGTERM
    assert not alive(int(program.with_suffix(".pid").read_text().split()[0]))


# The folder's own files, each made a stranger's: refused, and nothing written through them.
def symlinked(name):
    def make(out, target):
        (out / name).unlink(missing_ok=True)
        (out / name).symlink_to(target)
    return make


def hard_linked(name):
    def make(out, target):
        (out / name).unlink(missing_ok=True)
        os.link(target, out / name)
    return make


STRANGERS = [
    ("the journal a symlink", symlinked("journal.jsonl"), "resume", "a symlink"),
    ("the journal a hard link", hard_linked("journal.jsonl"), "resume", "a hard link"),
    ("the lock a symlink", symlinked("comparison.lock"), "overwrite", "a symlink"),
    ("a report's part file a symlink", symlinked(".report.md.part"), "overwrite", "a symlink"),
    ("results.json a symlink", symlinked("results.json"), "report", "a symlink"),
]


@pytest.mark.parametrize("case, make, command, kind", STRANGERS, ids=[c[0] for c in STRANGERS])
def test_a_folders_file_that_is_not_its_own_is_refused_and_left_alone(fake, tmp_path, case, make, command, kind):
    out = tmp_path / "out"
    unfinished(fake, tmp_path, out)
    target = tmp_path / "someone-elses"
    target.write_bytes((out / journal.NAME).read_bytes()[:-7])  # a journal of theirs, cut short
    before = target.read_bytes()
    make(out, target)
    if command == "resume":
        done = resume(out)
    elif command == "report":
        done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--report", str(out)],
                              capture_output=True, text=True, timeout=60)
    else:
        done = run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0, "--overwrite")
    assert done.returncode == 2, case
    assert f"is {kind}" in done.stderr and "not a file of the comparison's own" in done.stderr, done.stderr
    assert target.read_bytes() == before, f"{case}: written through"


def test_a_tampered_record_is_one_line_naming_its_place(fake, tmp_path):
    out = tmp_path / "out"
    assert run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 2, "--warmup", 0).returncode == 0
    path = out / journal.NAME
    lines = path.read_text().splitlines()
    record = json.loads(lines[1])
    record["reported_ms"] = 10**12
    path.write_text("\n".join([lines[0], json.dumps(record), *lines[2:]]) + "\n")
    done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--report", str(out)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (2, f"compare.py: {path}:2: reported_ms: 1000000000000 is out of its "
                                                 f"range (1 to 1000000000)\n")


def test_a_program_that_changes_mid_comparison_stops_it_with_both_checksums(fake, tmp_path):
    program = fake("shifty", **GOOD, rewrite=True)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [program], out, "--rounds", 3, "--warmup", 0)
    assert done.returncode == 2, done.stderr
    runs = journal.read(out, "--report").runs
    assert len(runs) == 1, "the runs so far are kept, and no more made"
    was = json.loads((out / journal.NAME).read_text().splitlines()[0])["settings"]["programs"][0]["sha256"]
    assert f"(SHA-256 {was}, now {files.sha256(program)}); the runs so far are kept" in done.stderr


def test_a_file_given_a_name_of_the_list_is_described_by_its_own_build_only(tmp_path):
    tree = tmp_path / "build" / "x"
    tree.mkdir(parents=True)
    (tree / "x").write_bytes(b"the build's program")
    (tree / "build-info.json").write_text(json.dumps({"program": "x", "compiler_version": "12"}))
    other, copy = tmp_path / "script", tmp_path / "dist-copy"
    other.write_bytes(b"#!/bin/sh\n")
    copy.write_bytes(b"the build's program")
    program = builds.Program("x", other, ())
    assert builds.described(program, tmp_path).build is None
    assert builds.described(builds.Program("x", copy, ()), tmp_path).build["compiler_version"] == "12"


@pytest.mark.parametrize("closed", [1, 2], ids=["standard output", "standard error"])
def test_a_closed_stream_changes_nothing_else(fake, tmp_path, closed):
    out = tmp_path / "out"
    done = run_compare(tmp_path, [fake("a", **GOOD), fake("b", **GOOD)], out, "--rounds", 6, "--warmup", 0,
                       preexec_fn=lambda: os.close(closed))
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert len(json.loads((out / "results.json").read_text())["runs"]) == 12
    assert not exports.stale(out)


@pytest.fixture
def read_only(tmp_path):
    """A folder of its own file system, made read-only, where the tests may mount one."""
    folder = tmp_path / "ro"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)],
                      capture_output=True).returncode:
        pytest.skip("cannot mount a file system here (needs root and a mount namespace that allows it)")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=False)


def test_a_folder_that_cannot_be_written_is_shown_and_left_as_it_is(fake, tmp_path, read_only):
    out = read_only / "out"
    assert run_compare(tmp_path, [fake("a", **GOOD), fake("b", **GOOD)], out, "--rounds", 6, "--warmup", 0) \
        .returncode == 0
    subprocess.run(["mount", "-o", "remount,ro", str(read_only)], check=True)
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--report", str(out)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"compare.py: {out}: cannot be written; the table only, and no file written\n"
    assert "12 runs checked" in done.stdout
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before


def test_what_a_name_and_an_output_hold_is_escaped_wherever_it_lands(fake, tmp_path):
    name = "@cmd|x<b><h1>big"
    failing = fake("failing", stdout="50000 iterations\n</details><h1>gotcha</h1>\x1b[2J\n")
    out = tmp_path / "out"
    done = run_compare(tmp_path, [f"{name}={fake('a', **GOOD)}", failing], out, "--rounds", 6, "--warmup", 0)
    assert done.returncode == 1, done.stderr
    shown = done.stdout + done.stderr
    assert "\x1b" not in shown and "\\x1b[2J" in shown
    report = (out / "report.md").read_text()
    assert "<h1>" not in report and "</details>" not in report.replace("\n</details>\n", "")
    assert "&lt;h1&gt;gotcha" in report or "&lt;h1&gt;big" in report
    rows = (out / "summary.csv").read_text().splitlines()
    assert any(row.startswith("'@cmd|x") or row.startswith("\"'@cmd|x") for row in rows), rows
    record = json.loads((out / "results.json").read_text())
    assert name in [p["name"] for p in record["programs"]], "results.json keeps every character"


@pytest.mark.parametrize("text, on_terminal, in_markdown", [
    ("a\x9b2Jb", "a\\x9b2Jb", "a\\\\x9b2Jb"),  # C1's CSI: a terminal's escape in one byte
    ("a\x1b]0;title\x07b", "a\\x1b]0;title\\x07b", "a\\\\x1b]0;title\\\\x07b"),
    ("evil\u202egpj.exe", "evil\\u202egpj.exe", "evil\\\\u202egpj.exe"),  # right-to-left override
    ("zero\u200bwidth", "zero\\u200bwidth", "zero\\\\u200bwidth"),
    ("a|b", "a|b", "a\\|b"),  # a cell of report.md's table stays one cell
    ("<b>&", "<b>&", "&lt;b&gt;&amp;"),
], ids=["C1 CSI", "OSC", "bidi override", "zero width", "pipe", "HTML"])
def test_what_a_terminal_or_markdown_would_act_on_is_shown_escaped(text, on_terminal, in_markdown):
    """Shown as its escape, never applied; in Markdown the escape's own backslash is a
    character too."""
    assert escape.terminal(text) == on_terminal
    assert escape.markdown(text) == in_markdown


def test_a_cell_stays_one_line_and_a_csv_cell_shows_its_controls():
    """A folder's name with a new line would split a row of report.md; an escape would act
    in whatever shows the CSV."""
    assert escape.cell("a\nb|c") == "a\\\\x0ab\\|c"
    assert escape.csv_text("\x1b[2Jx") == "\\x1b[2Jx" and escape.csv_text("=1+1") == "'=1+1"


@pytest.mark.parametrize("lanes", [1, 2])
def test_a_program_that_signals_its_parent_ends_nothing(fake, tmp_path, lanes):
    """kill -USR1 $PPID would end a runner or its lane outright, with no exports and its
    lock left: taken, said, and let pass."""
    if lanes > len(os.sched_getaffinity(0)):
        pytest.skip("two lanes need two processors")
    a = fake("a", **GOOD)
    b = fake("b", **GOOD, signal_parent=signal.SIGUSR1)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, "--lanes", lanes)
    assert done.returncode == 0, done.stderr
    if lanes == 1:
        assert "compare.py: the runner was sent SIGUSR1 (6 times) and went on" in done.stderr, done.stderr
    assert (out / "results.json").exists() and not (out / "comparison.lock").exists()


@pytest.mark.parametrize("lanes", [1, 2])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_a_program_that_sends_its_parent_a_stop_fails_by_name(fake, tmp_path, lanes, signum):
    """kill -TERM $PPID was taken for the user's own interruption: the comparison stopped
    and asked to be resumed, which would meet the same signal. The sender is told apart:
    the run fails by name, and the comparison goes on without that program."""
    if lanes > len(os.sched_getaffinity(0)):
        pytest.skip("two lanes need two processors")
    a = fake("a", **GOOD)
    b = fake("b", **GOOD, signal_parent=signum)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0, "--lanes", lanes)
    assert done.returncode == 1, done.stderr
    record = json.loads((out / "results.json").read_text())
    assert record["complete"], record.get("incomplete")
    failed = [r for r in record["runs"] if r["error"]]
    assert [r["program"] for r in failed] == ["b"] and failed[0]["error"] == (
        f"it sent the runner {signum.name}, which only the user may send it: a run may not stop the comparison "
        f"(ended, with every process it started)")
    assert not (out / "comparison.lock").exists()


@pytest.mark.parametrize("case, behaviour, cgroup", [
    ("itself", {"move": True}, False),
    ("a process it started", {"child": {"sleep": 60, "move": True}, "sleep": 0.5}, True),
])
def test_a_program_that_moves_off_its_processor_fails_by_name(fake, tmp_path, case, behaviour, cgroup):
    """Its time would be of another processor's, maybe beside another lane's round: the
    run is failed, naming where it went, and never counted. What it starts is seen where
    the run has a cgroup of its own to list it."""
    if os.cpu_count() < 2:
        pytest.skip("moving needs a second processor")
    if cgroup and not cgroups_here():
        pytest.skip("a run's processes are listed by its cgroup, which this runner cannot make here")
    a = fake("a", **GOOD)
    b = fake("b", **GOOD, **behaviour)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [a, b], out, "--rounds", 6, "--warmup", 0)
    assert done.returncode == 1, done.stderr
    assert "b failed in round 1: it left its processor: pinned to " in done.stderr, (case, done.stderr)


def test_exports_that_do_not_all_belong_to_the_journal_are_written_again(fake, tmp_path):
    out = tmp_path / "out"
    assert run_compare(tmp_path, [fake("a", **GOOD), fake("b", **GOOD)], out, "--rounds", 6, "--warmup", 0) \
        .returncode == 0
    assert exports.stale(out) == []
    # As a kill between two exports leaves them: the chart of an earlier state of the runs.
    (out / "summary.csv").write_text("program\n")
    done = resume(out)
    assert done.returncode == 0, done.stderr
    assert f"compare.py: {out}: summary.csv did not belong to its journal" in done.stderr
    assert exports.stale(out) == [] and "program,runs" in (out / "summary.csv").read_text()
    again = resume(out)
    assert "that comparison is finished (12 runs), nothing is left to run; its exports stand" in again.stderr


def test_a_folder_deleted_under_the_runner_stops_it_and_says_why(fake, tmp_path):
    slow = fake("slow", stdout=good_output(), ms=15, sleep=0.3)
    out = tmp_path / "out"
    runner = start_compare(tmp_path, [slow], out, "--rounds", 6, "--warmup", 0)
    wait_for(lambda: (out / journal.NAME).exists() and journal.line_count(out) >= 2, what="a first run")
    subprocess.run(["rm", "-rf", str(out)], check=True)
    stdout, stderr = runner.communicate(timeout=60)
    assert runner.returncode == 2, stderr
    assert f"compare.py: {out / journal.NAME}: is gone from its folder" in stderr


@pytest.mark.parametrize("case, out, message", [
    ("a dangling symlink", "link", "--out {out}: is a symlink to {tmp}/nowhere, which does not exist"),
    ("the kernel's own tree", "/proc/sys/kernel", "--out /proc/sys/kernel: is in the kernel's proc file system"),
    ("the cgroup file system", "cgroup", "--out {out}: is in the kernel's cgroup2 file system"),
])
def test_an_out_that_is_not_a_folder_for_files_is_refused_for_what_it_is(fake, tmp_path, case, out, message):
    if out == "link":
        out = tmp_path / "link"
        out.symlink_to(tmp_path / "nowhere")
    if out == "cgroup":
        if procfs.v2_mount() is None:
            pytest.skip("no cgroup v2 file system here")
        out = procfs.v2_mount() / "sieve-bench-test"
    existed = os.path.lexists(out)
    done = run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0)
    assert done.returncode == 2 and message.format(out=out, tmp=tmp_path) in done.stderr, done.stderr
    assert os.path.lexists(out) == existed, f"{case}: made"


@pytest.mark.parametrize("case, leave, extra, status", [
    ("a user's own report.md", {"report.md": "mine\n"}, [], 2),
    ("a user's notes", {"notes.txt": "mine\n"}, [], 2),
    ("a user's files, with --overwrite", {"notes.txt": "mine\n"}, ["--overwrite"], 0),
    ("a lock a runner left", {"comparison.lock": "{}"}, [], 0),
], ids=lambda v: v if isinstance(v, str) else None)
def test_an_out_that_holds_a_users_files_is_written_only_when_told(fake, tmp_path, case, leave, extra, status):
    out = tmp_path / "out"
    out.mkdir()
    for name, text in leave.items():
        (out / name).write_text(text)
    done = run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0, *extra)
    assert done.returncode == status, (case, done.stderr)
    if status:
        assert f"--out {out}: holds files this runner did not write ({', '.join(leave)}); give an empty" in done.stderr
        assert {p.name: p.read_text() for p in out.iterdir()} == leave, "a user's file was touched"


def test_an_empty_out_is_refused_not_taken_for_here(fake, tmp_path):
    done = subprocess.run(compare_command(tmp_path, [fake("a", **GOOD)], "", "--rounds", 1), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "--out: an empty name is no folder" in done.stderr, done.stderr
    assert not (tmp_path / "journal.jsonl").exists()


def test_comparisons_begun_at_once_each_get_a_default_folder_of_their_own(monkeypatch, tmp_path):
    from comparison import session
    monkeypatch.setattr(session, "COMPARISONS", tmp_path / "comparisons")
    # As each would find it if the others' folders were made just after it looked.
    monkeypatch.setattr(type(tmp_path), "exists", lambda self: False)
    made = {session.default_out() for _ in range(5)}
    assert len(made) == 5 and all(p.is_dir() for p in made)


def test_a_report_of_a_folder_with_no_journal_says_so(tmp_path):
    done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--report", str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (2, f"compare.py: --report {tmp_path}: no journal to report: No such "
                                                 f"file or directory\n")


def test_a_fifo_for_a_journal_is_named_for_what_it_is(tmp_path):
    os.mkfifo(tmp_path / journal.NAME)
    for option in ("--report", "--resume"):
        done = subprocess.run([sys.executable, str(TOOLS / "compare.py"), option, str(tmp_path)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and f"{tmp_path / journal.NAME}: is a FIFO" in done.stderr, done.stderr


def test_errors_have_their_words():
    """Every kind of error the runner can raise is worded (a kind without words would be a
    traceback at the worst moment)."""
    from comparison.presenting import messages
    kinds = [k for k in vars(errors).values() if isinstance(k, type) and issubclass(k, (errors.ComparisonError,
                                                                                       errors.Notice))]
    missing = [k.__name__ for k in kinds if k not in messages.WORDS and k not in (errors.ComparisonError,
                                                                                 errors.Notice)]
    assert not missing, missing


def test_a_run_whose_id_is_given_to_another_process_claims_it_not(monkeypatch, tmp_path):
    """Process ids wrap (at 32768 on many machines, in minutes on a busy one): once the
    run's process is collected, a new process of its id, even one that leads a group of
    that id, is another's, and must be neither said to be left running nor ended."""
    hold = containment.RunContainment(None, subreaper=False)
    proc = subprocess.Popen(["true"])
    hold.started(proc.pid)
    proc.wait()
    stranger = (os.getppid(), proc.pid, "S")
    monkeypatch.setattr(containment, "process_table", lambda: {proc.pid: stranger})
    monkeypatch.setattr(containment, "alive", lambda pid: True)
    assert hold.living() == set()
    killed = []
    monkeypatch.setattr(containment, "signal_all", lambda pids, signum: killed.extend(pids))
    assert hold.end() == [] and killed == []
