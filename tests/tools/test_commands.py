"""Any command compared: a file with its arguments, a shell line, timed by the wall clock
of its whole process or by a time it prints; the checks a user asks for (its exit status,
its output); the commands around the runs (--setup, --prepare, --cleanup); a program of
each value of a parameter; and the exports a user names, in hyperfine's forms. The
programs are small scripts of the test's own; what is asserted is which time a run is
compared by and what is checked, never how long anything took."""

import csv
import io
import json
import subprocess
import sys

import pytest

from conftest import TOOLS, fake_maker, good_output


def script(folder, name, body: str):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


def compare(tmp_path, *args, out="out", timeout=120):
    return subprocess.run([sys.executable, str(TOOLS / "compare.py"), *map(str, args), "--out", str(tmp_path / out),
                           "--lanes", "1", "--warmup", "0"], capture_output=True, text=True, timeout=timeout,
                          cwd=tmp_path)


def runs_of(tmp_path, out="out") -> list[dict]:
    return json.loads((tmp_path / out / "results.json").read_text())["runs"]


def errors_of(tmp_path, out="out") -> dict[str, set[str]]:
    found = {}
    for run in runs_of(tmp_path, out):
        if run["error"]:
            found.setdefault(run["program"], set()).add(run["error"])
    return found


# (case, the scripts' bodies by name, the programs given, options, status, what each failed
# program failed with, and what a good run of `a` is compared by: "wall", or a time in ms)
CASES = [
    ("a file with arguments, by the wall clock", {"p": 'sleep "$1"'}, ["a=p 0.01", "b=p 0.02"], [], 0, {}, "wall"),
    ("a shell line", {}, ["a=sleep 0.01 && true", "b=sleep 0.02 ; true"], ["--shell"], 0, {}, "wall"),
    ("a time printed in ms", {"p": 'sleep 0.02; echo "took $1 ms"'}, ["a=p 12.5", "b=p 13"],
     ["--time-from", r"took ([0-9.]+) ms"], 0, {}, 12.5),
    ("a time printed in s", {"p": 'sleep 0.02; echo "time: $1 s"'}, ["a=p 0.0125", "b=p 0.013"],
     ["--time-from", r"time: ([0-9.]+)"], 0, {}, 12.5),
    ("a unit named by a group", {"p": 'sleep 0.02; echo "$1 us elapsed"'}, ["a=p 12500", "b=p 13000"],
     ["--time-from", r"([0-9]+) (?P<unit>[mun]?s) elapsed"], 0, {}, 12.5),
    ("a pattern that does not match", {"p": 'sleep 0.02; echo "took $1 ms"'}, ["a=p 12.5", "b=p never"],
     ["--time-from", r"took ([0-9.]+) ms"], 1,
     {"b": "its output holds no time matching the pattern (--time-from 'took ([0-9.]+) ms'): it printed "
           '"took never ms\\n"'}, 12.5),
    ("a non-zero status, not allowed", {"p": "exit $1"}, ["a=p 0", "b=p 3"], [], 1, {"b": "exit status 3"}, "wall"),
    ("a non-zero status, allowed", {"p": "exit 3"}, ["a=p", "b=p 1"], ["--exit-status", "3"], 0, {}, "wall"),
    ("any status, allowed", {"p": "exit $1"}, ["a=p 0", "b=p 4"], ["--exit-status", "any"], 0, {}, "wall"),
    ("output other than the reference's", {"p": 'echo "$1"'}, ["a=p 42", "b=p 43"], ["--same-output"], 1,
     {"b": 'its output is not the reference\'s: it printed "43\\n", the reference "42\\n"'}, "wall"),
    ("the same output as the reference's, its time aside", {"p": 'sleep 0.02; echo "result 7 in $1 ms"'}, ["a=p 10", "b=p 11"],
     ["--same-output", "--time-from", r"in ([0-9]+) ms"], 0, {}, 10),
    ("output that a pattern does not match", {"p": 'echo "$1"'}, ["a=p ok", "b=p bad"],
     ["--output-matches", "^ok$"], 1,
     {"b": "its output holds nothing that --output-matches '^ok$' finds: it printed \"bad\\n\""}, "wall"),
]


@pytest.mark.parametrize("case, bodies, given, options, status, failed, timed", CASES, ids=[c[0] for c in CASES])
def test_a_command_is_timed_and_checked_as_asked(tmp_path, case, bodies, given, options, status, failed, timed):
    for name, body in bodies.items():
        script(tmp_path, name, body)
    given = [spec.replace("=p", f"={tmp_path / 'p'}") for spec in given]
    done = compare(tmp_path, *given, "--rounds", 6, *options)
    assert done.returncode == status, f"{case}: {done.stderr}"
    assert errors_of(tmp_path) == {name: {why} for name, why in failed.items()}, case
    # Where a run fails in the first round the comparison may end before the reference ran.
    good = [r for r in runs_of(tmp_path) if r["program"] == "a" and r["error"] is None]
    assert good or status, case
    for run in good:
        assert run["reported_ms"] == (run["wall_s"] * 1000 if timed == "wall" else timed), case


def test_a_command_is_named_by_itself_and_run_with_its_arguments(tmp_path):
    script(tmp_path, "p", 'echo "$#:$1:$2"')
    done = compare(tmp_path, "./p 'one two' 3", "./p x", "--rounds", 6, "--export-json", "e.json")
    assert done.returncode == 0, done.stderr
    programs = json.loads((tmp_path / "out" / "results.json").read_text())["programs"]
    assert [(p["name"], p["args"]) for p in programs] == [("./p 'one two' 3", ["one two", "3"]), ("./p x", ["x"])]
    assert {r["stdout"] for r in runs_of(tmp_path) if r["program"] == "./p x"} == {"1:x:\n"}
    assert "Wall time of each run's whole process, by median" in done.stdout
    assert "checked: each ended with status 0" in done.stdout
    assert "starting a process takes " in done.stdout and "(an empty command's median over 11 runs)" in done.stdout


# (case, option, command, the runs each asks of it: by program, or by run)
STEPS = [("--setup", "once a program"), ("--prepare", "before each run"), ("--cleanup", "once a program")]


@pytest.mark.parametrize("option, when", STEPS, ids=[s[0] for s in STEPS])
def test_the_commands_around_the_runs_run_as_often_as_asked(tmp_path, option, when):
    script(tmp_path, "p", "true")
    log = tmp_path / "log"
    done = compare(tmp_path, f"a={tmp_path / 'p'} {{n}}", f"b={tmp_path / 'p'} 2", "--rounds", 6, option,
                   f"echo {option} {{n}} >> {log}", "--parameter-list", "n", "1")
    assert done.returncode == 0, done.stderr
    lines = log.read_text().splitlines()
    per_program = 6 if when == "before each run" else 1
    # a's {n} is its value; b has no parameter, and its {n} stays as written.
    assert sorted(lines) == sorted([f"{option} 1"] * per_program + [f"{option} {{n}}"] * per_program), lines


@pytest.mark.parametrize("option, status, said", [
    ("--setup", 1, "--setup for a failed: exit status 3; stderr \"no\\n\"; no run was made"),
    ("--prepare", 1, "its --prepare command failed: exit status 3; stderr \"no\\n\""),
    ("--cleanup", 1, "--cleanup for a failed: exit status 3; stderr \"no\\n\""),
])
def test_a_command_around_the_runs_that_fails_is_said_by_name(tmp_path, option, status, said):
    script(tmp_path, "p", "true")
    done = compare(tmp_path, f"a={tmp_path / 'p'} 1", f"b={tmp_path / 'p'} 2", "--rounds", 6, option,
                   "echo no >&2; exit 3")
    assert done.returncode == status, done.stderr
    assert said in done.stderr, done.stderr
    if option == "--setup":
        assert not runs_of_if(tmp_path)


def runs_of_if(tmp_path) -> list:
    journal = tmp_path / "out" / "journal.jsonl"
    return journal.read_text().splitlines()[1:] if journal.exists() else []


@pytest.mark.parametrize("options, names, parameters", [
    (["--parameter-list", "n", "1,2,3"], ["sleep n=1", "sleep n=2", "sleep n=3"], {"n"}),
    (["--parameter-scan", "n", "1", "2", "--parameter-step-size", "0.5"], ["sleep n=1", "sleep n=1.5", "sleep n=2"],
     {"n"}),
    (["--parameter-list", "n", "1,2", "--parameter-list", "m", "x,y"],
     ["sleep n=1 m=x", "sleep n=1 m=y", "sleep n=2 m=x", "sleep n=2 m=y"], {"n", "m"}),
])
def test_each_value_of_a_parameter_is_a_program_of_the_comparison(tmp_path, options, names, parameters):
    script(tmp_path, "p", "sleep 0.01")
    done = compare(tmp_path, f"sleep={tmp_path / 'p'} {{n}} {{m}}", "--rounds", 6, *options,
                   "--export-csv", "e.csv", "--export-json", "e.json", "--export-markdown", "e.md")
    assert done.returncode == 0, done.stderr
    assert [r["program"] for r in json.loads((tmp_path / "out" / "results.json").read_text())["summary"]
            if r["reference"]] == [names[0]], "the first value's program is the reference"
    exported = json.loads((tmp_path / "e.json").read_text())["results"]
    assert sorted(r["name"] for r in exported) == sorted(names)
    rows = list(csv.DictReader(io.StringIO((tmp_path / "e.csv").read_text())))
    assert {column for column in rows[0] if column.startswith("parameter_")} == {f"parameter_{n}" for n in parameters}
    assert (tmp_path / "e.md").read_text().startswith("| Command | Mean [ms] | Min [ms] | Max [ms] | Relative |")


def test_a_parameter_no_command_names_is_refused(tmp_path):
    script(tmp_path, "p", "true")
    done = compare(tmp_path, tmp_path / "p", "--rounds", 6, "--parameter-list", "n", "1,2")
    assert done.returncode == 2
    assert "the parameter n is in no program's command: put {n} where its value goes" in done.stderr


def test_the_named_exports_hold_hyperfines_fields_and_the_comparisons(tmp_path):
    script(tmp_path, "p", 'sleep 0.02; echo "took $1 ms"')
    done = compare(tmp_path, f"a={tmp_path / 'p'} 10", f"b={tmp_path / 'p'} 12", "--rounds", 20,
                   "--time-from", r"took ([0-9]+) ms", "--export-json", "e.json")
    assert done.returncode == 0, done.stderr
    record = json.loads((tmp_path / "e.json").read_text())
    a, b = record["results"]
    assert set(a) >= {"command", "mean", "stddev", "median", "user", "system", "min", "max", "times", "exit_codes"}
    assert a["times"] == [0.010] * 20 and b["times"] == [0.012] * 20 and a["exit_codes"] == [0] * 20
    assert (a["reference"], a["ratio"], b["verdict"], record["timed_by"]) == (True, 1.0, "slower", "printed")
    assert b["ratio_low"] <= 1.2 <= b["ratio_high"]
    # Drawn again, the same files.
    again = subprocess.run([sys.executable, str(TOOLS / "compare.py"), "--report", str(tmp_path / "out"),
                            "--export-json", "again.json"], capture_output=True, text=True, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "again.json").read_text() == (tmp_path / "e.json").read_text()


def test_the_benchmarks_programs_are_timed_by_what_they_report_and_a_mix_is_refused(tmp_path):
    fake = fake_maker(tmp_path)
    ours = fake("ours", stdout=good_output(), ms=15)
    theirs = fake("theirs", benchmark=False, stdout="17183194916\n")
    launcher = [sys.executable, str(TOOLS.parent / "tests" / "tools" / "fake_program.py")]
    run = ["--launcher", " ".join(launcher), "--rounds", 6]
    mixed = compare(tmp_path, ours, theirs, *run)
    assert mixed.returncode == 2
    assert ("ours print this benchmark's lines and would be timed by the time they report, theirs by the wall "
            "clock") in mixed.stderr
    assert compare(tmp_path, ours, theirs, *run, "--wall-clock", out="wall").returncode == 0
    assert all(r["reported_ms"] == r["wall_s"] * 1000 for r in runs_of(tmp_path, "wall"))
    alone = compare(tmp_path, ours, fake("other", stdout=good_output(), ms=16), *run, out="alone")
    assert alone.returncode == 0, alone.stderr
    assert {r["reported_ms"] for r in runs_of(tmp_path, "alone")} == {15, 16}
    assert "each printed 50000 iterations and 5133 primes, status 0" in alone.stdout


def test_a_program_reads_the_input_given(tmp_path):
    script(tmp_path, "p", 'read line; echo "read: $line"')
    given = tmp_path / "input.txt"
    given.write_text("the first line\nthe second\n")
    done = compare(tmp_path, f"a={tmp_path / 'p'}", f"b={tmp_path / 'p'} x", "--rounds", 6, "--input", given)
    assert done.returncode == 0, done.stderr
    assert {r["stdout"] for r in runs_of(tmp_path)} == {"read: the first line\n"}


def test_options_for_this_machine_alone_are_refused_with_a_cluster(tmp_path):
    done = compare(tmp_path, "true", "false", "--cluster", "tls://127.0.0.1:1", "--prepare", "true")
    assert done.returncode == 2
    assert "--prepare with --cluster or --hosts: what it names is this machine's" in done.stderr

