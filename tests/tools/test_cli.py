"""The command line over fake programs: its exit status, its messages and the files it
writes, which must agree with each other, and what it does with programs and users that
misbehave: nothing measured is lost, nothing started is left running, and no impossible
time is believed."""

import csv
import dataclasses
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import FAKE_LAUNCHER, TOOLS, good_output, left_running, start_compare, without_hold_notice
from comparison import cli, options
from comparison.base import errors, settings as defaults
from comparison.presenting import messages
from comparison.base.settings import Settings
from comparison.base.timing import Timing
from comparison.deciding import sampling


def compare(tmp_path, *args, out=None):
    lanes = [] if "--lanes" in args or "--pin" in args else ["--lanes", "1"]
    return cli.main([*map(str, args), "--launcher", shlex.join(FAKE_LAUNCHER), *lanes,
                     "--out", str(out or tmp_path / "out"), "--wine-prefix", str(tmp_path / "prefix")])


def journal_settings(out):
    from comparison.records import journal
    return journal.read(out, "--report").settings


def read_exports(out):
    record = json.loads((out / "results.json").read_text())
    summary = {row["program"]: row for row in csv.DictReader((out / "summary.csv").open())}
    runs = list(csv.DictReader((out / "runs.csv").open()))
    return record, summary, runs


def test_a_clean_comparison_writes_exports_that_agree(fake, tmp_path, capsys):
    a = fake("tarn64", stdout=good_output(), ms=[12, 10, 11, 10, 10, 10, 11, 10, 10])
    b = fake("scree64", stdout=good_output(newline="\n"), ms=20)
    assert compare(tmp_path, a, b, "--rounds", 8, "--seed", 9, "--warmup", 1) == 0

    out = tmp_path / "out"
    record, summary, runs = read_exports(out)
    assert (record["seed"], record["warmup"], record["rounds"], record["reference"]) == (9, 1, 8, "tarn64")
    assert record["complete"] and record["incomplete"] is None
    assert {p["name"] for p in record["programs"]} == {"tarn64", "scree64"}
    assert all(len(p["sha256"]) == 64 for p in record["programs"])
    assert len(runs) == len(record["runs"]) == 18
    assert summary["tarn64"]["median_ms"] == "10" and summary["tarn64"]["verdict"] == "reference"
    assert summary["scree64"]["verdict"] == "slower"
    assert float(summary["scree64"]["ratio"]) == pytest.approx(2, abs=0.2)
    # The journal holds the settings and every run, in the order they were made.
    journal = [json.loads(line) for line in (out / "journal.jsonl").read_text().splitlines()]
    assert journal[0]["settings"]["comparison"]["seed"] == 9
    assert [r["reported_ms"] for r in journal[1:]] == [r["reported_ms"] for r in record["runs"]]
    assert (out / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (out / "verdicts.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    shown = capsys.readouterr().out
    assert next(r["answer"] for r in record["summary"] if r["program"] == "scree64") in shown
    assert "18 runs checked: each printed 50000 iterations and 5133 primes, status 0" in shown
    # Fitted to a pipe's 80 columns, and broken between words only, so that the folder's
    # path stays whole on the last line.
    assert all(len(line) <= 80 for line in shown.splitlines()), shown
    assert shown.splitlines()[-1].endswith(str(out))


def test_sampling_stops_once_every_ratio_is_precise_enough(fake, tmp_path):
    # Identical, steady programs: the same at the first look, every one of its 10 rounds
    # judged, enough for an interval at its 99.75 % (which needs 10).
    a = fake("a", stdout=good_output(), ms=[10, 11, 12, 10, 11, 12, 10])
    b = fake("b", stdout=good_output(), ms=[10, 11, 12, 10, 11, 12, 10])
    assert compare(tmp_path, a, b, "--warmup", 0, "--seed", 1, "--precision", 50) == 0
    record, summary, _ = read_exports(tmp_path / "out")
    assert record["rounds"] == sampling.looks(journal_settings(tmp_path / "out"), 1)[0] == 10
    judged = next(r["ratio"]["rounds"] for r in record["summary"] if r["program"] == "b")
    assert summary["b"]["verdict"] == "same" and judged == 10, judged


@dataclasses.dataclass(frozen=True)
class Hostile:
    name: str
    programs: dict  # name: the fake's behaviour
    args: tuple = ()
    status: int = 1
    errors: dict = dataclasses.field(default_factory=dict)  # program: what its failed run says
    message: str = ""  # in what the comparison printed
    reference: str | None = "good"


GOOD = {"stdout": good_output(), "ms": 15}
HOSTILE = [
    Hostile("reports 0 ms", {"good": GOOD, "zero": {"stdout": good_output(0)}},
            errors={"zero": "reported 0 ms, and the passes cannot take no time (did the wall clock jump?)"}),
    Hostile("reports a negative time", {"good": GOOD, "negative": {"stdout": good_output(-5)}},
            errors={"negative": "reported -5 ms"}),
    Hostile("reports 10^26 ms", {"good": GOOD, "huge": {"stdout": good_output(10**26)}},
            errors={"huge": "reported 100000000000000000000000000 ms, but the process lived only"}),
    Hostile("reports more than it lived", {"good": GOOD, "liar": {"stdout": good_output(1000)}},
            errors={"liar": "reported 1000 ms, but the process lived only"}),
    Hostile("prints 100 MB", {"good": GOOD, "flood": {"stdout": good_output(10), "flood": 100 * 2**20}},
            errors={"flood": f"printed {len(good_output(10)) + 100 * 2**20} bytes to standard output and 0 to "
                             f"standard error, more than the two lines"}),
    Hostile("hangs, and its child too", {"good": GOOD, "hangs": {"sleep": 60, "child": {"sleep": 60}}},
            args=("--timeout", 1), errors={"hangs": "no end after 1 s (ended, with every process it started)"}),
    Hostile("exits while its child holds its output",
            {"good": GOOD, "leaves": {**GOOD, "child": {"sleep": 60, "keep_output": True}}},
            errors={"leaves": "exit status 0, but a process it started still holds its output open"}),
    Hostile("fastest until it fails in round 3", {"good": GOOD, "quick": {"stdout": good_output(), "ms": [
        10, 10, "x"]}}, errors={"quick": "is not 'N primes in N ms.'"}),
    Hostile("the reference asked for fails", {"good": GOOD, "bad": {"stdout": good_output(), "ms": [10, "x"]}},
            args=("--reference", "bad"), errors={"bad": "is not 'N primes in N ms.'"}, reference="bad",
            message="no ratios: the reference bad failed a run, so no ratios are given"),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c.name for c in HOSTILE])
def test_a_misbehaving_program_fails_alone_and_loses_nothing(fake, tmp_path, capsys, case):
    paths = [fake(name, **spec) for name, spec in case.programs.items()]
    status = compare(tmp_path, *paths, "--rounds", 6, "--warmup", 0, "--seed", 3, *case.args)
    shown = capsys.readouterr()
    assert status == case.status, shown.err

    record, summary, runs = read_exports(tmp_path / "out")
    failed = {r["program"]: r["error"] for r in record["runs"] if r["error"]}
    assert set(failed) == set(case.errors)
    for name, error in case.errors.items():
        assert error in failed[name]
        assert summary[name]["failures"] == "1"
    assert record["reference"] == case.reference
    assert case.message in shown.out
    # Whatever a run printed, the exports and the messages stay small.
    assert (tmp_path / "out" / "results.json").stat().st_size < 1_000_000
    assert len(shown.err) < 10_000
    assert not left_running(tmp_path)


@pytest.mark.parametrize("args, message", [
    (["--rounds", "0"], "argument --rounds: must be at least 1"),
    (["--warmup", "-1"], "argument --warmup: must be at least 0"),
    (["--rounds", "two"], "argument --rounds: invalid whole number value: 'two'"),
    (["--timeout", "0"], "--timeout: must be a finite number more than 0"),
    (["--timeout", "inf"], "--timeout: must be a finite number more than 0"),
    (["--precision", "nan"], "--precision: must be a finite number more than 0"),
    (["--launcher", "'unclosed"], "--launcher \"'unclosed\": No closing quotation"),
    (["--reference", "nope"], "--reference nope: not one of tarn64"),
    (["--resume", "somewhere"], "--resume takes the programs and every setting from the journal"),
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--precision", "1000"], "argument --precision: must be more than 0 and at most 50 (per cent)"),
    (["--report", "somewhere"], "--report draws a saved comparison from its journal; give it alone"),
    # What the journal's reader would refuse is refused before any run is made for it.
    (["--rounds", "10001"], "argument --rounds: must be at least 1 and at most 10000"),
    (["--warmup", "1001"], "argument --warmup: must be at least 0 and at most 1000"),
    (["--max-time", "1e300"], "argument --max-time: must be a finite number more than 0 and at most 1e+06"),
    (["--lanes", "0"], "argument --lanes: must be at least 1 and at most 4096"),
    (["--pin", "0", "--lanes", "2"], "--lanes 2 with --pin: --pin runs one lane, on that processor"),
    (["--cluster", "tcp://a:8786", "--hosts", "b,c"], "--cluster and --hosts: give one of the two"),
    (["--cluster", "tcp://a:8786", "--pin", "0"], "--pin with --cluster or --hosts: the lanes are on the workers'"),
    (["--hosts", "b,,c"], "argument --hosts: 'b,,c' is not a list of host names, split by commas"),
    (["--resume", "DIR", "--lanes", "2"], "--resume takes the programs and every setting from the journal"),
    ([f"{'n' * 300}=/bin/true"], "cannot name a program: it is 300 characters long, more than 256"),
    (["a\nb=/bin/true"], "'a\\nb': cannot name a program: it holds a control or format character"),
    (["\u202eevil=/bin/true"], "cannot name a program: it holds a control or format character"),
    ([" =/bin/true"], "' ': cannot name a program: it is blank"),
])
def test_bad_options_are_one_line_and_status_2(fake, tmp_path, capsys, args, message):
    args = [arg.encode().decode("unicode_escape") if arg.endswith("=/bin/true") else arg for arg in args]
    argv = [str(fake("tarn64", **GOOD)), *args]
    if "--launcher" not in args:
        argv += ["--launcher", shlex.join(FAKE_LAUNCHER)]
    assert cli.main(argv + ["--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("compare.py: ") and message in err and err.count("\n") == 1, err


@pytest.mark.parametrize("argv, kind, words", [
    # An abbreviation would pass the checks below, which go by an option's spelling.
    (["--resume", "DIR", "--pi", "3"], errors.BadOption, "unrecognized arguments: --pi (compare.py --help lists the options)"),
    (["a", "--rou", "3"], errors.BadOption, "unrecognized arguments: --rou 3 (compare.py --help lists the options)"),
    (["--resume", "DIR", "--lanes", "2"], errors.ResumeLanesHere,
     "--resume with --lanes: on this machine a comparison goes on in the lanes it had, since its plan is made for "
     "them; --lanes goes with --cluster or --hosts (compare.py --help lists the options)"),
    (["--resume", "DIR", "--rounds", "3"], errors.GivenAlone,
     "--resume takes the programs and every setting from the journal; give it alone, or with --fail-undecided, "
     "--verbose, --launcher, --wine-prefix, --pin, --cluster, --hosts, --lanes, --insecure-plain-tcp, --history, "
     "--export-bencher, --export-csv, --export-github-benchmark, --export-json or --export-markdown (compare.py --help "
     "lists the options)"),
    (["--report", "DIR", "--pin", "3"], errors.GivenAlone,
     "--report draws a saved comparison from its journal; give it alone, or with --fail-undecided, --history, "
     "--export-bencher, --export-csv, --export-github-benchmark, --export-json or --export-markdown (compare.py "
     "--help lists the options)"),
    (["a", "--add", "DIR"], errors.HistoryNeedsStore, "--add works on a history: give --history FILE with it"),
    (["a", "--against-last"], errors.HistoryNeedsStore, "--against-last works on a history: give --history FILE with it"),
    (["a", "--history", "h.db", "--against-last", "--placements", "8"], errors.AgainstLastWithPlacements,
     "--against-last runs an earlier build as it was kept, without placement variants of its own: it does not go with "
     "--placements"),
    (["--history", "h.db", "--add", "DIR", "--rounds", "3"], errors.HistoryAddsFolders,
     "--add records saved comparisons' folders: give it with --history FILE alone (--add DIR...), no programs and no "
     "other option"),
    # A program's name straight after --history would be taken for the store and made one.
    (["--history", "native-gcc", "native-clang"], errors.HistoryName,
     "--history native-gcc: a history's file name ends in .sqlite, .sqlite3 or .db (a program given straight after "
     "--history is taken for its file: put the programs first)"),
], ids=lambda case: " ".join(case) if isinstance(case, list) else None)
def test_what_goes_with_a_saved_comparison_or_a_history_is_said_as_it_is(argv, kind, words):
    with pytest.raises(kind) as refused:
        options.parse(argv)
    assert messages.text(refused.value) == words


def test_the_largest_settings_the_help_allows_are_taken_and_read_back():
    """The bounds the help states are themselves allowed, on the command line and in the
    journal that keeps them, in the most lanes too (which multiply the warm-up)."""
    asked = options.parse(["--rounds", str(defaults.MOST_ROUNDS), "--warmup", str(defaults.MOST_WARMUP),
                           "--lanes", str(defaults.MOST_LANES), "--placements", str(defaults.MOST_PLACEMENTS)])
    assert (asked.rounds, asked.warmup, asked.lanes, asked.placements) == \
        (defaults.MOST_ROUNDS, defaults.MOST_WARMUP, defaults.MOST_LANES, defaults.MOST_PLACEMENTS)
    made = options.new_comparison(asked).settings
    kept = dataclasses.replace(made, timing=Timing()).in_lanes(defaults.MOST_LANES)
    assert Settings.from_record(kept.to_record()) == kept


@pytest.mark.parametrize("argv", [
    ["--resume", "DIR", "--wine-prefix", "P"], ["--resume", "DIR", "--launcher", "wine64"],
    ["--resume", "DIR", "--fail-undecided"], ["--resume", "DIR", "--cluster", "tcp://a:8786", "--lanes", "2"],
    ["--resume", "DIR", "--hosts", "a,b"], ["--report", "DIR", "--fail-undecided"], ["--merge", "A", "B", "--out", "C"],
], ids=lambda argv: " ".join(argv))
def test_what_the_help_says_goes_with_a_saved_comparison_is_taken(argv):
    options.parse(argv)


@pytest.mark.parametrize("problem, message", [
    ("missing", "gone: no such program: "),
    ("a directory", "folder: is a directory, not a program: "),
    ("--out is a file", "--out {out}: is a file, not a folder"),
    ("--out inside a file", "--out {out}: a part of it is a file, not a folder"),
])
def test_what_cannot_start_is_refused_before_any_run(fake, tmp_path, capsys, problem, message):
    program = fake("tarn64", **GOOD)
    out = tmp_path / "out"
    if problem == "missing":
        program = tmp_path / "gone.exe"
    elif problem == "a directory":
        program = tmp_path / "folder"
        program.mkdir()
    elif problem == "--out is a file":
        out.write_text("")
    else:
        (tmp_path / "file").write_text("")
        out = tmp_path / "file" / "out"
    assert compare(tmp_path, program, out=out) == 2
    err = capsys.readouterr().err
    assert err.startswith("compare.py: ") and message.format(out=out) in err and err.count("\n") == 1
    assert not list(tmp_path.glob("*.runs")), "a program ran"


TIMES = [10, 11, 12, 11, 10, 12, 11, 10, 12, 11]
INTERRUPTED = ("--rounds", 6, "--seed", 11, "--reference", "a", "--warmup", 1)


def interrupted_programs(fake, folder):
    """Two programs that take their time, the first leaving a child behind each run."""
    folder.mkdir()
    return [fake(f"{folder.name}/a", stdout=good_output(), ms=TIMES, sleep=0.2, child={"sleep": 60, "keep_output": False}),
            fake(f"{folder.name}/b", stdout=good_output(), ms=[t + 1 for t in TIMES], sleep=0.2)]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """The same comparison made whole, once for every signal's case."""
    from conftest import fake_maker
    tmp_path = tmp_path_factory.mktemp("whole")
    whole = tmp_path / "whole"
    done = start_compare(tmp_path, interrupted_programs(fake_maker(tmp_path), tmp_path / "first"), whole,
                         *INTERRUPTED)
    assert done.wait(timeout=120) == 0, done.communicate()
    yield read_exports(whole)
    assert not left_running(tmp_path), "a program's child outlived the comparison"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_an_interrupted_comparison_keeps_its_runs_and_resumes_to_the_same_verdicts(fake, tmp_path, signum,
                                                                                   uninterrupted):
    cut = tmp_path / "cut"
    interrupted = start_compare(tmp_path, interrupted_programs(fake, tmp_path / "second"), cut, *INTERRUPTED)
    journal = cut / "journal.jsonl"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not journal.exists() or len(journal.read_text().splitlines()) < 5):
        time.sleep(0.05)
    interrupted.send_signal(signum)
    out, err = interrupted.communicate(timeout=60)
    assert interrupted.returncode == 128 + signum, err
    record = json.loads((cut / "results.json").read_text())
    assert not record["complete"] and record["incomplete"].startswith(f"interrupted by {signum.name} after")
    assert (cut / "report.md").read_text().split("\n\n")[2].startswith(f"**Incomplete: interrupted by {signum.name}")
    assert "program" in out and "runs checked" in out, "no table after the interruption"
    made = len(record["runs"])
    assert 4 <= made < 14

    resumed = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--resume", str(cut),
                              "--launcher", shlex.join(FAKE_LAUNCHER)], capture_output=True, text=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    (_, whole_summary, whole_runs), (_, cut_summary, cut_runs) = uninterrupted, read_exports(cut)
    assert len(cut_runs) == len(whole_runs) == 14
    assert [(r["program"], r["round"], r["reported_ms"]) for r in cut_runs] == \
           [(r["program"], r["round"], r["reported_ms"]) for r in whole_runs]
    for name in ("a", "b"):
        assert {k: cut_summary[name][k] for k in ("ratio", "ratio_low", "ratio_high", "verdict")} == \
               {k: whole_summary[name][k] for k in ("ratio", "ratio_low", "ratio_high", "verdict")}
    assert not left_running(tmp_path), "a program's child outlived the comparison"


@pytest.mark.parametrize("lanes, pin, error", [
    (1, "none", None),
    (1, "auto", None),
    (2, "none", "--resume with --pin: the comparison runs in 2 lanes, and resumes in lanes; --pin moves one made "
                "in one lane"),
])
def test_a_resume_may_move_a_comparison_of_one_lane_off_its_processor(fake, tmp_path, capsys, lanes, pin, error):
    """Its processor may be another comparison's by now: --pin moves the runs still to make."""
    if lanes > len(os.sched_getaffinity(0)):
        pytest.skip("two lanes need two processors")
    where = ("--pin", min(os.sched_getaffinity(0))) if lanes == 1 else ("--lanes", lanes)
    assert compare(tmp_path, fake("a", **GOOD), fake("b", **GOOD), "--rounds", 6, "--warmup", 0, *where) == 0
    journal = tmp_path / "out" / "journal.jsonl"
    journal.write_text("".join(journal.read_text().splitlines(keepends=True)[:5]))
    capsys.readouterr()
    status = cli.main(["--resume", str(tmp_path / "out"), "--pin", pin, "--launcher", shlex.join(FAKE_LAUNCHER)])
    err = capsys.readouterr().err
    if error:
        assert (status, err) == (2, f"compare.py: {error}\n")
        return
    assert status == 0, err
    from comparison.records import journal as journal_module
    cpus = [r.cpu for r in journal_module.read(tmp_path / "out").runs]
    assert cpus[:4] == [min(os.sched_getaffinity(0))] * 4 and len(cpus) == 12
    assert all((cpu is None) == (pin == "none") for cpu in cpus[4:]), cpus


def test_resume_takes_fail_undecided_as_the_comparison_did(fake, tmp_path, capsys):
    assert compare(tmp_path, fake("a", **GOOD), fake("b", **GOOD), "--rounds", 6, "--warmup", 0) == 0
    capsys.readouterr()
    again = cli.main(["--resume", str(tmp_path / "out"), "--fail-undecided", "--launcher", shlex.join(FAKE_LAUNCHER)])
    assert again == 0, capsys.readouterr().err
    assert "that comparison is finished" in capsys.readouterr().err


def test_resume_refuses_a_program_that_changed(fake, tmp_path, capsys):
    program = fake("a", **GOOD)
    assert compare(tmp_path, program, "--rounds", 1, "--warmup", 0) == 0
    program.write_text(json.dumps({**GOOD, "ms": 16}))
    capsys.readouterr()
    assert cli.main(["--resume", str(tmp_path / "out"), "--launcher", shlex.join(FAKE_LAUNCHER)]) == 2
    err = capsys.readouterr().err
    was = json.loads((tmp_path / "out" / "journal.jsonl").read_text().splitlines()[0])["settings"]["programs"][0]
    assert err == (f"compare.py: a: {program.resolve()} has changed since the comparison began (SHA-256 "
                   f"{was['sha256']}, now {hashlib.sha256(program.read_bytes()).hexdigest()}); start a new comparison\n")


@pytest.mark.parametrize("failing, ending", [
    ("b", "Ended: b failed, and nothing was left to compare with the reference."),
    ("a", "Ended: the reference a failed, and no ratio can be given without it."),
])
def test_a_failure_is_said_as_whose_it_is(fake, tmp_path, capsys, failing, ending):
    programs = [fake(name, stdout=good_output(ms=10).replace("5133", "5132") if name == failing else good_output(ms=10))
                for name in ("a", "b")]
    assert compare(tmp_path, *programs, "--rounds", 6, "--warmup", 0, "--seed", 3) == 1
    shown = capsys.readouterr().out
    assert ending in shown, shown
    assert re.search(rf"^{failing} \[\d\] .* failed ", shown, re.MULTILINE), shown


def test_one_program_is_timed_alone(fake, tmp_path, capsys):
    assert compare(tmp_path, fake("tarn64", **GOOD), "--rounds", 2, "--warmup", 0) == 0
    shown = capsys.readouterr()
    # Wrapped at a pipe's 80 columns, as every line is.
    assert without_hold_notice(shown.err).startswith(
        "timing tarn64 alone: with no other program there is no ratio to give: no\n"
        "  warm-up, then 2 counted rounds; in one lane, pinned to one processor\n"), shown.err
    assert "tarn64 was timed alone: there is no other program to give a ratio to" in shown.out


def test_a_program_named_as_the_benchmarks_that_is_not_is_named_so_and_nothing_is_exported(tmp_path, capsys):
    """Named as one of the list, a program is checked as one of the benchmark's: one that
    prints nothing of it is no such program, and nothing was measured to export."""
    true = shutil.which("true")
    out = tmp_path / "out"
    assert cli.main([f"native-gcc={true}", "--rounds", "2", "--out", str(out)]) == 1
    err = capsys.readouterr().err
    assert ("compare.py: native-gcc failed in round 1: not one of this benchmark's programs: expected "
            "'50000 iterations' then 'N primes in M ms.', and it printed \"\"") in err
    assert not (out / "results.json").exists() and not (out / "report.md").exists()


def test_a_saved_comparison_is_drawn_again_without_running_anything(fake, tmp_path, capsys):
    a, b = fake("a", **GOOD), fake("b", stdout=good_output(), ms=30)
    out = tmp_path / "out"
    assert compare(tmp_path, a, b, "--rounds", 6, "--warmup", 0, "--seed", 2) == 0
    first = capsys.readouterr().out
    before = {name: (out / name).read_bytes() for name in ("results.json", "summary.csv", "runs.csv")}
    # results.json stays: the machine it names is the one the runs were made on.
    for name in ("summary.csv", "runs.csv", "report.md", "chart.png", "verdicts.png"):
        (out / name).unlink()
    starts = (tmp_path / "a.pid").read_text()
    assert cli.main(["--report", str(out)]) == 0
    again = capsys.readouterr().out
    assert (tmp_path / "a.pid").read_text() == starts, "a program ran"
    assert {name: (out / name).read_bytes() for name in before} == before
    assert again.split("\nseed")[0] == first.split("\nseed")[0]
    assert (out / "chart.png").exists() and (out / "report.md").exists()


@pytest.mark.parametrize("flag, status", [([], 0), (["--fail-undecided"], 4)])
def test_undecided_can_be_made_a_status_of_its_own(fake, tmp_path, flag, status):
    # Six rounds of a ratio that swings by a tenth either way: too few for ±2 %.
    a = fake("a", stdout=good_output(), ms=[20, 20, 20, 20, 20, 20])
    b = fake("b", stdout=good_output(), ms=[18, 22, 18, 22, 18, 22])
    assert compare(tmp_path, a, b, "--rounds", 6, "--warmup", 0, *flag) == status


def test_the_version_is_the_projects(capsys):
    with pytest.raises(SystemExit) as exit:
        cli.main(["--version"])
    assert exit.value.code == 0
    assert capsys.readouterr().out == "compare.py (sieve-bench) 1.0.0\n"


def test_the_help_is_whole_without_docstrings():
    """Under python3 -OO the docstrings are gone; the help must not need them."""
    done = subprocess.run([sys.executable, "-OO", str(TOOLS / "compare.py"), "--help"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "exit statuses:\n  0  every run passed its checks" in done.stdout


@pytest.mark.parametrize("argv, most", [([], defaults.MAX_ROUNDS), (["--max-rounds", "2000"], 2000)])
def test_the_most_rounds_a_budget_buys_is_a_setting_of_its_own(argv, most):
    assert options.new_comparison(options.parse(argv)).settings.max_rounds == most
    assert f"(default {defaults.MAX_ROUNDS})" in " ".join(options.parser().format_help().split())


def test_one_file_under_two_names_is_said_before_any_run(fake, tmp_path, capsys):
    a = fake("a", stdout=good_output(), ms=10)
    other = fake("other", stdout=good_output(), ms=11)
    argv = [f"a={a}", f"b={a}", f"c={other}", f"d={a} --flag", "--rounds", "6", "--warmup", "0", "--launcher",
            shlex.join(FAKE_LAUNCHER), "--lanes", "1", "--out", str(tmp_path / "out"), "--wine-prefix",
            str(tmp_path / "p")]
    assert cli.main(argv) == 0
    err = " ".join(capsys.readouterr().err.split())
    sha = hashlib.sha256(a.read_bytes()).hexdigest()[:12]
    said = (f"b is the same file as a (SHA-256 {sha}), run the same way: its ratio can only be the machine's own "
            f"noise, and \"same\" the answer; give another build where two were meant to differ")
    assert said in err and err.index(said) < err.index("comparing 4 programs"), err
    assert err.count("is the same file as") == 1, err


@pytest.mark.parametrize("verbose", [False, True])
def test_a_pipe_gets_a_line_at_each_look_and_every_run_only_when_asked(fake, tmp_path, capsys, verbose):
    """c fails at its fourth run; a and b go on to the end. A fixed count of rounds is
    shown at rounds spaced as looks are (8, 12, 17 of 20), not at every one."""
    a, b = fake("a", stdout=good_output(), ms=10), fake("b", stdout=good_output(), ms=11)
    c = fake("c", stdout=good_output(), ms=[12, 12, 12, 0])
    out = tmp_path / "out"
    argv = [str(a), str(b), str(c), "--rounds", "20", "--warmup", "0", "--launcher", shlex.join(FAKE_LAUNCHER),
            "--lanes", "1", "--out", str(out), "--wine-prefix", str(tmp_path / "p"), *(["--verbose"] * verbose)]
    cli.main(argv)
    lines = capsys.readouterr().err.splitlines()
    runs = [line for line in lines if re.match(r"\[(round 1|\d+ of \d+ rounds), run \d+.*\] [abc]: ", line)]
    looks = [line for line in lines if re.match(r"(\[.*\] )?after round \d+, 95 % sure", line)]
    assert len([line for line in runs if "] c: FAILED: " in line]) == 1, lines
    assert [int(re.search(r"after round (\d+)", line)[1]) for line in looks] == [8, 12, 17], lines
    if verbose:
        made = json.loads((out / "results.json").read_text())["runs"]
        assert len(runs) == len(made) and not any(line.startswith("[") for line in looks), lines
    else:
        assert len(runs) == 1 and all(line.startswith("[") for line in looks), lines
