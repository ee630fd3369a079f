"""The journal on disk: what it keeps reads back as it was written, a resume goes on after
the runs already in it, and a damaged or hand-made journal is refused with its line and
field, never half believed: no verdict is built on a record that its own output belies."""

import contextlib
import dataclasses
import json
import os
from pathlib import Path

import pytest

from comparison.base import errors
from comparison.deciding import plan
from comparison.records import journal
from comparison.base.model import CUT_SHORT, LOST, Machine, Output, Program, Run, Stopped
from comparison.base.settings import Settings

SETTINGS = Settings(seed=7, warmup=1, rounds=None, min_rounds=8, max_rounds=200, precision=0.02, max_time_s=720,
                    order="shuffled", pin=3, timeout_s=300, reference=None, wine_prefix="/p")
PROGRAMS = [Program("a", Path("/x/a"), ("wine",), 50000, "ab" * 32, {"compiler_id": "GNU"}),
            Program("b", Path("/x/b"), (), 12500, "cd" * 32, None)]
PASSES = {p.name: p.passes for p in PROGRAMS}


def run(program, index, ms=1000, error=None):
    """A run as the runner makes one: where the plan puts it, its output its own program's."""
    out = f"{PASSES[program]} iterations\n5133 primes in {ms} ms.\n".encode()
    position = plan.order_of(SETTINGS, ["a", "b"], index).index(program) + 1
    return Run(program, index, plan.round_number(SETTINGS, index), position, 1.25, 1 if error else 0,
               Output(out, len(out)), Output(b"", 0), None if error else ms, error, 0.5, 1766000000.5, "cgroup v2")


RUNS = [run("a", 0), run("b", 0), run("a", 1, error="exit status 1")]
MACHINE = Machine("AMD EPYC", (("vendor", "AuthenticAMD"), ("family", "26")), 15, "Linux 6.18 x86_64", "6.18",
                  "3.11.2", None)


def written(tmp_path, runs=RUNS):
    log = journal.Journal(tmp_path, SETTINGS, PROGRAMS, MACHINE)
    for r in runs:
        log.add(r)
    log.close()
    return tmp_path / journal.NAME


def test_what_is_written_reads_back_the_same(tmp_path):
    written(tmp_path)
    assert journal.read(tmp_path) == journal.Contents(SETTINGS, PROGRAMS, RUNS, MACHINE)


def test_each_line_is_on_the_disk_before_the_runner_goes_on(tmp_path, monkeypatch):
    """A run's line is flushed to the disk as it is written (a power cut loses nothing the
    runner went on from): after each write, before the next, the journal is synced."""
    done = []
    monkeypatch.setattr(journal.os, "write", lambda fd, data: done.append(("write", fd)) or len(data))
    monkeypatch.setattr(journal.os, "fsync", lambda fd: done.append(("fsync", fd)))
    log = journal.Journal(tmp_path, SETTINGS, PROGRAMS, MACHINE)
    for r in RUNS:
        log.add(r)
    assert done == [("write", log.fd), ("fsync", log.fd)] * (1 + len(RUNS))
    log.close()


def test_a_journal_of_the_format_before_still_reads_without_its_machine(tmp_path):
    path = written(tmp_path)
    lines = path.read_text().splitlines()
    first = json.loads(lines[0])
    first["journal"] = 2
    del first["machine"]
    # Its runs did not say when they started.
    runs = [{k: v for k, v in json.loads(line).items() if k not in ("started", "held")} for line in lines[1:]]
    path.write_text("\n".join(json.dumps(r) for r in [first, *runs]) + "\n")
    older = [dataclasses.replace(r, started=None, held=None) for r in RUNS]
    assert journal.read(tmp_path) == journal.Contents(SETTINGS, PROGRAMS, older, None)


def test_a_run_stopped_unfinished_reads_back_apart_from_the_runs(tmp_path):
    """Kept for where the time went, between the runs, and counted as no run: a resume makes
    it again, and a later run's line is still named by its own number."""
    cut = Stopped("b", 1, 1, 0, 3, 1766000001.0, 0.75, CUT_SHORT)
    log = journal.Journal(tmp_path, SETTINGS, PROGRAMS, MACHINE)
    log.add(RUNS[0])
    log.add_stopped(cut)
    log.add(RUNS[1])
    log.close()
    assert journal.read(tmp_path) == journal.Contents(SETTINGS, PROGRAMS, RUNS[:2], MACHINE, [cut])
    lines = (tmp_path / journal.NAME).read_text().splitlines()
    (tmp_path / journal.NAME).write_text("\n".join(lines + [lines[3]]) + "\n")
    with pytest.raises(errors.BadJournal) as refused:
        journal.read(tmp_path)
    assert (refused.value.line, refused.value.problem) == (5, errors.SECOND_RUN)


def test_a_round_made_up_for_one_lost_with_its_lane_reads_back(tmp_path):
    """A lane lost mid-round costs that round, and the loop makes it up past the last one
    planned: read back, the made-up round fits, and no round past it does."""
    lost = Stopped("b", 1, 1, 0, 3, 1766000001.0, 0.75, LOST)
    made_up = SETTINGS.warmup + SETTINGS.last_round
    log = journal.Journal(tmp_path, SETTINGS, PROGRAMS, MACHINE)
    for record in [RUNS[0], RUNS[1], run("a", 1), lost, run("a", made_up), run("b", made_up)]:
        (log.add_stopped if isinstance(record, Stopped) else log.add)(record)
    log.close()
    contents = journal.read(tmp_path)
    assert (contents.lost, [r.index for r in contents.runs]) == ([1], [0, 0, 1, made_up, made_up])
    lines = (tmp_path / journal.NAME).read_text().splitlines()
    for case, kept, line in [("no lost round to make up", lines[:4] + lines[5:], 5),
                             ("a second round past the plan", lines + [moved(made_up + 1)(lines)[1]], 8)]:
        (tmp_path / journal.NAME).write_text("\n".join(kept) + "\n")
        with pytest.raises(errors.BadJournal) as refused:
            journal.read(tmp_path)
        assert (refused.value.line, refused.value.problem) == (line, errors.NOT_PLANNED), case


def test_a_resume_goes_on_after_the_runs_already_there(tmp_path):
    written(tmp_path, RUNS[:2])
    resumed = journal.Journal(tmp_path)
    resumed.add(RUNS[2])
    resumed.close()
    assert journal.read(tmp_path).runs == RUNS


@pytest.mark.parametrize("case, damage, problem, line, detail", [
    ("a line in the middle", lambda lines: lines[:2] + ["{not json"] + lines[2:], errors.NOT_A_LINE, 3, ""),
    ("no settings line", lambda lines: lines[1:], errors.NOT_A_JOURNAL, None, ""),
    ("settings without programs",
     lambda lines: [json.dumps({"journal": 5, "settings": {"comparison": SETTINGS.to_record()}})] + lines[1:],
     errors.BAD_FIELD, 1, "programs: missing"),
    ("a journal of the earlier format",
     lambda lines: [lines[0].replace(f'"journal": {journal.VERSION}', '"journal": 1')] + lines[1:],
     errors.OTHER_FORMAT, None, "1"),
    ("a run without its time", lambda lines: lines[:1] + [lines[1].replace('"reported_ms"', '"ms"')] + lines[2:],
     errors.BAD_FIELD, 2, "ms: is not a field of a run"),
    # Crafted past what a parser or a memory can hold: refused like any other damage.
    ("a line nested 100000 deep", lambda lines: lines[:2] + ["[" * 100000 + "]" * 100000] + lines[2:],
     errors.NOT_A_LINE, 3, ""),
    ("settings nested 100000 deep", lambda lines: ["[" * 100000 + "]" * 100000] + lines[1:], errors.NOT_A_LINE, 1, ""),
    ("a line longer than any run's", lambda lines: lines[:2] + [" " * (journal.LONGEST_LINE + 1)] + lines[2:],
     errors.NOT_A_LINE, 3, ""),
])
def test_a_damaged_journal_is_refused(tmp_path, case, damage, problem, line, detail):
    path = written(tmp_path)
    path.write_text("\n".join(damage(path.read_text().splitlines())) + "\n")
    with pytest.raises(errors.BadJournal) as error:
        journal.read(tmp_path)
    assert (error.value.path, error.value.line, error.value.problem, error.value.detail) == \
        (path, line, problem, detail), case


def changed(field, value, line=2):
    """The journal's lines with one field of one run changed."""
    def damage(lines):
        record = json.loads(lines[line - 1])
        record[field] = value
        return lines[:line - 1] + [json.dumps(record)] + lines[line:]
    return damage


def moved(index, line=2):
    """The journal's lines with one run moved to another round index, its round and place
    in it as the plan would give them there."""
    def damage(lines):
        record = json.loads(lines[line - 1])
        record.update(index=index, round=plan.round_number(SETTINGS, index),
                      position=plan.order_of(SETTINGS, ["a", "b"], index).index(record["program"]) + 1)
        record["counted"] = record["round"] > 0 and record["error"] is None
        return lines[:line - 1] + [json.dumps(record)] + lines[line:]
    return damage


# What a hand-made journal can say, and the field the reader names for it.
TAMPERED = [
    ("a time its own output does not say", changed("reported_ms", 10**12), 2,
     "reported_ms: 1000000000000 is out of its range (1 to 1000000000)"),
    ("another time its own output does not say", changed("reported_ms", 200), 2,
     "reported_ms: 200, where its own stored output says 1000"),
    ("a fraction of a time its own output does not say", changed("reported_ms", 150.5), 2,
     "reported_ms: 150.5, where its own stored output says 1000"),
    ("a failed status and no error", changed("status", 1), 2,
     "reported_ms: its own stored output fails a check (exit status 1)"),
    ("a negative wall time", changed("wall_s", -1.0), 2, "wall_s: -1.0 is out of its range"),
    ("an output longer than any kept", changed("stdout", "x" * 70000), 2,
     "stdout: a text of 70000 characters, longer than any it may be (65536)"),
    ("a time as a text", changed("wall_s", "1.25"), 2, "wall_s: '1.25' is not a finite number"),
    ("a list as a name", changed("program", ["a"]), 2, "program: ['a'] is not a text"),
    ("a place in its round the plan does not give it", changed("position", 2), 2, None),
    ("a round one past the last the settings allow", moved(SETTINGS.warmup + SETTINGS.last_round), 2, None),
    ("a warm-up run relabelled as counted round 1", lambda lines: changed("counted", True)(changed("round", 1)(lines)),
     2, "round 1 (index 0)"),
    ("a second run of one program in one round", lambda lines: lines[:3] + lines[2:3] + lines[3:], 4, None),
    ("a field of no record", changed("command", "/bin/sh"), 2, "command: is not a field of a run"),
    ("a setting of the wrong kind", lambda lines: [lines[0].replace('"warmup": 1', '"warmup": "1"')] + lines[1:], 1,
     "warmup: '1' is not a whole number"),
    ("a stopped run of no program compared",
     lambda lines: lines + [json.dumps({"stopped": {"program": "z", "index": 1, "round": 1, "lane": 0, "cpu": None,
                                                    "started": 1.0, "wall_s": 1.0, "why": "cut short"}})],
     5, "z"),
    ("a stopped run for a reason of none",
     lambda lines: lines + [json.dumps({"stopped": {"program": "a", "index": 1, "round": 1, "lane": 0, "cpu": None,
                                                    "started": 1.0, "wall_s": 1.0, "why": "bored"}})],
     5, "why: 'bored' is not one of past the end, cut short, lane lost"),
    ("a stopped run in a journal of the format before such lines",
     lambda lines: [lines[0].replace(f'"journal": {journal.VERSION}', '"journal": 5')] + lines[1:] +
     [json.dumps({"stopped": {"program": "a", "index": 1, "round": 1, "lane": 0, "cpu": None,
                              "started": 1.0, "wall_s": 1.0, "why": "cut short"}})],
     5, "stopped: is not a field of a run"),
    ("a lost round past the plan",
     lambda lines: lines + [json.dumps({"stopped": {"program": "a", "index": 500, "round": 500, "lane": 0,
                                                    "cpu": None, "started": 1.0, "wall_s": 1.0, "why": LOST}})],
     5, "round 500 (index 500)"),
    ("a launcher that is not its command",
     lambda lines: [lines[0].replace('"launcher": ["wine"]', '"launcher": ["/bin/sh", "-c"]')] + lines[1:], 1,
     "command: is not its launcher and path"),
]


@pytest.mark.parametrize("case, damage, line, detail", TAMPERED, ids=[c[0] for c in TAMPERED])
def test_a_hand_made_journal_is_refused_with_its_line_and_field(tmp_path, case, damage, line, detail):
    path = written(tmp_path)
    path.write_text("\n".join(damage(path.read_text().splitlines())) + "\n")
    with pytest.raises(errors.BadJournal) as error:
        journal.read(tmp_path)
    assert error.value.line == line, case
    if detail is not None:
        assert error.value.detail == detail, case


def test_a_lock_or_an_older_results_json_nested_too_deep_is_no_record(tmp_path):
    from comparison import session
    from comparison.records import lock
    deep = "[" * 30000 + "]" * 30000  # within what a lock is read to
    (tmp_path / "results.json").write_text(deep)
    assert session.saved(tmp_path) == (None, None)
    (tmp_path / lock.NAME).write_text(deep)
    held = lock.Lock(tmp_path)
    try:
        assert held.left == {}
    finally:
        held.close()


def test_nan_is_no_number_a_journal_holds(tmp_path):
    path = written(tmp_path)
    lines = path.read_text().splitlines()
    path.write_text("\n".join([lines[0], lines[1].replace('"wall_s": 1.25', '"wall_s": NaN'), *lines[2:]]) + "\n")
    with pytest.raises(errors.BadJournal) as error:
        journal.read(tmp_path)
    assert (error.value.line, error.value.problem) == (2, errors.NOT_A_LINE)


@pytest.mark.parametrize("how", ["a symlink", "a hard link", "a FIFO"])
def test_a_journal_that_is_not_the_folders_own_file_is_refused_and_left_alone(tmp_path, how):
    other = written(tmp_path / "other" if (tmp_path / "other").mkdir() is None else None)
    before = other.read_bytes()
    folder = tmp_path / "folder"
    folder.mkdir()
    if how == "a symlink":
        (folder / journal.NAME).symlink_to(other)
    elif how == "a hard link":
        (folder / journal.NAME).hardlink_to(other)
    else:
        import os
        os.mkfifo(folder / journal.NAME)
    for reader in (journal.read, journal.repair):
        with pytest.raises(errors.StrangeFile) as error:
            reader(folder)
        assert error.value.kind.startswith(how), how
    assert other.read_bytes() == before


def test_the_lock_keeps_each_lanes_run_in_progress_as_the_others_end(tmp_path):
    """A killed runner's next must find every lane's run that was still going."""
    from comparison.records import lock
    held = lock.Lock(tmp_path)
    try:
        held.note(0, {"pgid": 10})
        held.note(1, {"pgid": 11})
        held.note(0, None)
        assert held.read()["runs"] == {"1": {"pgid": 11}}
        held.note(2, {"pgid": 12})
        assert held.read()["runs"] == {"1": {"pgid": 11}, "2": {"pgid": 12}}
    finally:
        held.close()


class Killed(BaseException):
    """The runner killed at a step: nothing after it happens."""


@pytest.mark.parametrize("steps", [0, 1, 2])
def test_the_locks_note_reads_whole_wherever_its_runner_is_killed(tmp_path, monkeypatch, steps):
    """Rewritten as a run ends (a shorter note), and killed after that many of its writes:
    the next runner reads the note before or after it, never an empty one."""
    from comparison.records import lock
    held = lock.Lock(tmp_path)
    held.note(0, {"pgid": 10, "cgroup": "/sys/fs/cgroup/a/long/path/of/the/run"})
    held.note(1, {"pgid": 11})
    before = held.read()
    done = []

    def step(call):
        def made(*args):
            if len(done) == steps:
                raise Killed
            done.append(call.__name__)
            return call(*args)
        return made
    monkeypatch.setattr(lock.os, "pwrite", step(os.pwrite))
    monkeypatch.setattr(lock.os, "ftruncate", step(os.ftruncate))
    with contextlib.suppress(Killed):
        held.note(0, None)
    monkeypatch.undo()
    assert held.read()["runs"] in (before["runs"], {"1": {"pgid": 11}}), done
    held.close()


def test_a_chained_round_reads_back_in_its_turn_and_no_other(tmp_path):
    """A chained round begins with the program its lane ran last, so its runs may stand at
    any turn of its row, but all at one: read back, a round in one turn fits, and a run
    placed where that turn does not put it is refused."""
    chained = dataclasses.replace(SETTINGS, order="chained", alike=False)
    names = ["a", "b"]
    row = plan.balanced(chained, names, 1)
    turned = plan.order_of(chained, names, 1, row[1])
    assert turned == [row[1], row[0]]

    def placed(program, index, position):
        return dataclasses.replace(run(program, index), position=position)

    runs = [placed(name, 0, place) for place, name in enumerate(plan.order_of(chained, names, 0), start=1)]
    runs += [placed(name, 1, place) for place, name in enumerate(turned, start=1)]
    log = journal.Journal(tmp_path, chained, PROGRAMS, MACHINE)
    for r in runs:
        log.add(r)
    log.close()
    assert journal.read(tmp_path).runs == runs
    lines = (tmp_path / journal.NAME).read_text().splitlines()
    record = json.loads(lines[-1])
    record["position"] = 1  # both of round 1's runs first: no turn puts them so
    (tmp_path / journal.NAME).write_text("\n".join(lines[:-1] + [json.dumps(record)]) + "\n")
    with pytest.raises(errors.BadJournal) as refused:
        journal.read(tmp_path)
    assert refused.value.problem == errors.NOT_PLANNED
