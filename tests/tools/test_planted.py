"""What another local user can plant where the runner reads or writes: a lock in a folder
they can write that names the user's own process as a run left behind, a merge's marker
that is a link, a step summary that is a FIFO or a link, an export grown to gigabytes;
and the note of a run that a runner killed mid-run leaves, which must name the run before
its first process exists. Each is refused or read as data, and nothing of the user's is
ended, touched or held up by it."""

import json
import os
import secrets
import subprocess
import sys
import types

import pytest

from conftest import FAKE_LAUNCHER, TOOLS, alive, compare_command, good_output, wait_for
from comparison import cli
from comparison.deciding.schedule import Request
from comparison.records.folder import MARKER
from comparison.base.model import Program
from comparison.base.timing import Timing
from comparison.running import containment, runner
from comparison.system import files, procfs

GOOD = {"stdout": good_output(), "ms": 15}
# Another user, as root may make one for a test: a user id of its own, which needs no name.
OTHER = 54321
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="another user's files need root to be made")


def run_compare(tmp_path, paths, out, *args, **popen):
    return subprocess.run(compare_command(tmp_path, paths, out, *args), **{
        "capture_output": True, "text": True, "timeout": 120, **popen})


def victim():
    """A process of the user's own, in a session of its own, that no comparison started."""
    return subprocess.Popen(["sleep", "60"], start_new_session=True)


def lock_naming(pid: int) -> dict:
    """A lock as a killed runner of this boot would have left it, its run the given process:
    everything in it can be read from /proc by anyone."""
    return {"pid": 999_999, "boot": procfs.boot_id(), "started": 1,
            "runs": {"0": {"pgid": pid, "leader_started": procfs.start_time(pid), "cgroup": None}}}


# Whose the lock file is and whose its folder: each makes the lock another user's to write.
PLANTED = [
    ("another user's lock in their folder", True, True, 0o777),
    ("the user's lock in a folder anyone may write", False, False, 0o777),
    ("another user's lock in the user's folder", True, False, 0o755),
]


@pytest.mark.parametrize("case, lock_theirs, folder_theirs, mode", PLANTED, ids=[c[0] for c in PLANTED])
def test_a_lock_another_user_could_write_ends_nothing(fake, tmp_path, case, lock_theirs, folder_theirs, mode):
    if (lock_theirs or folder_theirs) and os.geteuid() != 0:
        pytest.skip("another user's files need root to be made")
    out = tmp_path / "shared"
    out.mkdir()
    stranger = victim()
    try:
        lock = out / "comparison.lock"
        lock.write_text(json.dumps(lock_naming(stranger.pid)))
        os.chmod(lock, 0o666)
        if lock_theirs:
            os.chown(lock, OTHER, OTHER)
        if folder_theirs:
            os.chown(out, OTHER, OTHER)
        os.chmod(out, mode)
        done = run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0)
        assert done.returncode == 0, done.stderr
        assert alive(stranger.pid), f"{case}: the user's process was ended on a planted lock's word"
        assert "its lock names a run left by a killed comparison, but" in done.stderr, done.stderr
        assert "nothing was ended on its word" in done.stderr
    finally:
        stranger.kill()
        stranger.wait()


@pytest.fixture
def two_saved(fake, tmp_path):
    """Two saved comparisons to merge: one, and a copy of it as of another time."""
    first = tmp_path / "one"
    assert run_compare(tmp_path, [fake("a", **GOOD), fake("b", **GOOD)], first, "--rounds", 8, "--warmup", 0,
                       "--precision", "10").returncode == 0
    second = tmp_path / "two"
    second.mkdir()
    lines = (first / "journal.jsonl").read_text().splitlines()
    head = json.loads(lines[0])
    head["settings"]["comparison"]["seed"] += 1
    (second / "journal.jsonl").write_text("\n".join([json.dumps(head), *lines[1:]]) + "\n")
    return first, second


MARKERS = [
    ("a link to where the user may not mean to write", "link", False),
    ("another user's file", "theirs", True),
]


@pytest.mark.parametrize("case, marker, needs_root", MARKERS, ids=[c[0] for c in MARKERS])
def test_a_merge_marker_that_is_not_the_users_own_file_marks_nothing(two_saved, tmp_path, capsys, case, marker,
                                                                     needs_root):
    if needs_root and os.geteuid() != 0:
        pytest.skip("another user's files need root to be made")
    out = tmp_path / "theirs"
    out.mkdir()
    (out / "notes.txt").write_text("the other user's own\n")
    target = tmp_path / "elsewhere" / "made-by-the-link"
    target.parent.mkdir()
    if marker == "link":
        (out / MARKER).symlink_to(target)
    else:
        (out / MARKER).write_text("")
        os.chown(out / MARKER, OTHER, OTHER)
    status = cli.main(["--merge", *map(str, two_saved), "--out", str(out)])
    err = capsys.readouterr().err
    assert status == 2, err
    assert not target.exists(), f"{case}: the marker was written through its link"
    assert (out / "notes.txt").read_text() == "the other user's own\n"
    assert f"--out {out}: holds files this runner did not write" in err, err


SUMMARIES = [
    ("a FIFO", lambda path: os.mkfifo(path), "a FIFO"),
    ("a link to a file", lambda path: (path.with_name("real.md").write_text("kept\n"),
                                       path.symlink_to(path.with_name("real.md"))), "a symlink"),
    ("a folder", lambda path: path.mkdir(), "a folder"),
]


@pytest.mark.parametrize("case, make, kind", SUMMARIES, ids=[c[0] for c in SUMMARIES])
def test_a_step_summary_that_is_no_regular_file_is_said_and_never_waited_on(fake, tmp_path, case, make, kind):
    """GITHUB_STEP_SUMMARY naming a FIFO hung the runner after its exports, deaf to its
    stop signals; a link was written through."""
    summary = tmp_path / "summary.md"
    make(summary)
    out = tmp_path / "out"
    done = run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0,
                       env={**os.environ, cli.STEP_SUMMARY: str(summary)}, timeout=60)
    assert done.returncode == 0, done.stderr
    assert f"{cli.STEP_SUMMARY} ({summary}): it is {kind}, not a regular file: nothing appended" in done.stderr, \
        done.stderr
    if summary.is_symlink():
        assert summary.with_name("real.md").read_text() == "kept\n"


def test_a_report_of_an_export_grown_to_gigabytes_reads_it_in_blocks(fake, tmp_path):
    """The check that the exports are current read each file whole: a sparse runs.csv of
    gigabytes took that much memory, and ended in a MemoryError where memory is bounded."""
    out = tmp_path / "out"
    assert run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0).returncode == 0
    os.truncate(out / "runs.csv", 2 << 30)
    report = subprocess.Popen([sys.executable, str(TOOLS / "compare.py"), "--report", str(out)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(report.pid, 0)
    err = report.stderr.read().decode()
    assert os.waitstatus_to_exitcode(status) == 0, err
    assert "runs.csv did not belong to its journal" in err, err
    assert usage.ru_maxrss < 1 << 20, f"it held {usage.ru_maxrss} KiB at once"  # KiB: under a gigabyte
    assert (out / "runs.csv").stat().st_size < 1 << 20


def cgroups_here() -> bool:
    held = containment.choose()
    held.release()
    return held.base is not None and os.geteuid() == 0


needs_cgroups = pytest.mark.skipif(not cgroups_here(), reason="needs root and a cgroup v2 of the runner's own")


@needs_cgroups
def test_a_lanes_run_is_in_the_lock_before_its_first_process_exists(fake, tmp_path, holder):
    """A lane said its run had started only once it had, and the runner noted it in the lock
    only once it read that: a runner killed meanwhile left a note without the run, and what
    the run had detached ran on after a resume."""
    path = fake("b", **GOOD, sleep=30, child={"sleep": 60, "daemon": True})
    program = Program("b", path, tuple(FAKE_LAUNCHER), sha256=files.sha256(path))
    notes = []
    design = types.SimpleNamespace(programs=(program,), settings=types.SimpleNamespace(
        timeout_s=60, timing=Timing(), input=None, prepare=None))
    cpus = sorted(os.sched_getaffinity(0))[:2]
    moves = runner.Moves(None, lambda notice: None, lambda *moved: None)
    with runner.LocalLanes(design, holder, cpus, None, lambda lane, record: notes.append((lane, record)),
                        moves) as lanes:
        lanes.begin(1, Request("b", 3, 1, 1))
        wait_for(lambda: path.with_suffix(".child").exists(), what="the run's daemon")
        # The runner has not yet read a word from its lane, as a runner killed now would not.
        assert [(lane, record["cgroup"]) for lane, record in notes if record] == \
            [(1, str(holder.base / "run-3"))], notes


@needs_cgroups
def test_a_note_that_names_only_its_runs_cgroup_ends_what_is_in_it(fake, tmp_path):
    """A runner killed before its run's process group was known leaves the run's cgroup alone
    in its note: what is in that cgroup is ended, and nothing else."""
    own = procfs.own_cgroup()
    runs = own / f"sieve-bench-999999-{secrets.token_hex(6)}"
    left = runs / "run-3"
    left.mkdir(parents=True)
    daemon = subprocess.Popen(["sleep", "60"], start_new_session=True)
    stranger = victim()
    try:
        (left / "cgroup.procs").write_text(str(daemon.pid))
        out = tmp_path / "out"
        out.mkdir()
        (out / "comparison.lock").write_text(json.dumps(
            {"pid": 999_999, "boot": procfs.boot_id(), "started": 1,
             "runs": {"0": {"cgroup": str(left), "pgid": None, "leader_started": None}}}))
        done = run_compare(tmp_path, [fake("a", **GOOD)], out, "--rounds", 1, "--warmup", 0)
        assert done.returncode == 0, done.stderr
        assert f"ended 1 process left running by a comparison that was killed in {out}" in done.stderr, done.stderr
        wait_for(lambda: daemon.poll() is not None, 10, "the left process to end")
        assert alive(stranger.pid)
        assert not runs.exists()
    finally:
        for proc in (daemon, stranger):
            proc.kill()
            proc.wait()
        containment.remove_cgroup(runs)
