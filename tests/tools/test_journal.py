"""The journal on disk: what it keeps reads back as it was written, a resume goes on after
the runs already in it, and a damaged journal is refused, never half believed."""

import json
from pathlib import Path

import pytest

from comparison.records import journal
from comparison import errors
from comparison.records.model import Machine, Output, Program, Run
from comparison.settings import Settings

SETTINGS = Settings(seed=7, warmup=1, rounds=None, min_rounds=8, max_rounds=200, precision=0.02, max_time_s=720,
                    order="shuffled", pin=3, timeout_s=300, reference=None, wine_prefix="/p")
PROGRAMS = [Program("a", Path("/x/a"), ("wine",), 50000, "ab" * 32, {"compiler_id": "GNU"}),
            Program("b", Path("/x/b"), (), 12500, "cd" * 32, None)]


def run(program, index, ms=1000, error=None):
    out = b"50000 iterations\n5133 primes in 1000 ms.\n\xff"
    return Run(program, index, index, 1, 1.25, 0, Output(out, len(out) + 10), Output(b"", 0),
               None if error else ms, error, 0.5)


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


def test_a_journal_of_the_format_before_still_reads_without_its_machine(tmp_path):
    path = written(tmp_path)
    lines = path.read_text().splitlines()
    first = json.loads(lines[0])
    first["journal"] = 2
    del first["machine"]
    # Its runs did not say when they started.
    runs = [{k: v for k, v in json.loads(line).items() if k != "started"} for line in lines[1:]]
    path.write_text("\n".join(json.dumps(r) for r in [first, *runs]) + "\n")
    assert journal.read(tmp_path) == journal.Contents(SETTINGS, PROGRAMS, RUNS, None)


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
     lambda lines: [json.dumps({"journal": 3, "settings": {"comparison": SETTINGS.to_record()}})] + lines[1:],
     errors.SETTINGS_INCOMPLETE, 1, "'programs'"),
    ("a journal of the earlier format", lambda lines: [lines[0].replace('"journal": 3', '"journal": 1')] + lines[1:],
     errors.OTHER_FORMAT, None, "1"),
    ("a run without its time", lambda lines: lines[:1] + [lines[1].replace('"reported_ms"', '"ms"')] + lines[2:],
     errors.RUN_INCOMPLETE, None, "'reported_ms'"),
])
def test_a_damaged_journal_is_refused(tmp_path, case, damage, problem, line, detail):
    path = written(tmp_path)
    path.write_text("\n".join(damage(path.read_text().splitlines())) + "\n")
    with pytest.raises(errors.BadJournal) as error:
        journal.read(tmp_path)
    assert (error.value.path, error.value.line, error.value.problem, error.value.detail) == \
        (path, line, problem, detail), case
