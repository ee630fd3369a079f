"""The history of comparisons (--history): each comparison kept once with every run, its
builds kept beside the store, a store the runner cannot trust refused in one line with the
comparison's folder intact, saved folders added, the last build run beside each program,
the steps said only where a pair shows them, and the dashboards' formats. The comparisons
are real ones of fake programs."""

import hashlib
import json
import shlex
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import FAKE_LAUNCHER, TOOLS, good_output
from comparison import cli
from comparison.base import errors
from comparison.deciding import series
from comparison.deciding.stats import Verdict
from comparison.presenting import history as words, messages
from comparison.records import history_store
from comparison.records.history_store import Store
from comparison.base.kept import KeptComparison, KeptRatio
from comparison.base.model import Machine

# Each run of a program the next of its list; the rounds' order is the seed's.
REF = [10, 11, 9, 10, 12, 10, 9, 11, 10, 10, 11, 9]
SLOW = [14, 15, 13, 14, 17, 14, 13, 15, 14, 14, 15, 13]


def fake(folder: Path, name: str, ms, tag: str = "") -> Path:
    path = folder / f"{name}.exe"
    path.write_text(json.dumps({"stdout": good_output(), "ms": ms, "as": name + tag}))  # each file its own
    return path


def compare(tmp_path, out, *programs, extra=(), seed=7) -> int:
    args = [*programs, "--rounds", "30", "--warmup", "0", "--precision", "10", "--seed", str(seed), *extra]
    return cli.main([*map(str, args), "--launcher", shlex.join(FAKE_LAUNCHER), "--lanes", "1",
                     "--out", str(out), "--wine-prefix", str(tmp_path / "prefix")])


def flat(text: str) -> str:
    """Printed text with its lines wrapped as the terminal's width made them, joined again."""
    return " ".join(text.split())


def notices(err: str) -> list[str]:
    """What the runner said on standard error, its progress aside."""
    return [line for line in err.splitlines() if line.startswith("compare.py: ")]


def checksums(folder: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


def test_a_comparison_is_kept_once_with_its_runs_ratios_and_builds(tmp_path, capsys):
    ref, slow = fake(tmp_path, "ref", REF), fake(tmp_path, "slow", SLOW)
    store = tmp_path / "h.sqlite"
    assert compare(tmp_path, tmp_path / "out", ref, slow, extra=["--history", store]) == 0
    assert f"recorded in the history {store}" in flat(capsys.readouterr().out)
    results = json.loads((tmp_path / "out" / "results.json").read_text())
    with Store(store) as opened:
        [kept] = opened.comparisons()
        runs = opened.runs(kept.identity)
    assert runs == results["runs"], "every run's record, as results.json holds it"
    summary = {s["program"]: s for s in results["summary"]}
    [ratio] = kept.ratios
    shown = summary["slow"]["ratio"]
    assert (ratio.program, ratio.against, ratio.value, ratio.low, ratio.high, ratio.rounds, ratio.verdict, ratio.step) \
        == ("slow", "ref", shown["value"], shown["low"], shown["high"], shown["rounds"], "slower", False)
    programs = {p["name"]: p for p in results["programs"]}
    assert (ratio.sha256, ratio.against_sha256) == (programs["slow"]["sha256"], programs["ref"]["sha256"])
    assert (kept.ended, kept.complete, kept.folder) == (results["ended"], True, str((tmp_path / "out").resolve()))
    for name, path in (("ref", ref), ("slow", slow)):
        assert (history_store.builds_folder(store) / programs[name]["sha256"] / path.name).read_bytes() == \
            path.read_bytes(), f"{name}'s build is kept by its content"
    # Drawn again, it is the same comparison: its row replaced, not a second one.
    assert cli.main(["--report", str(tmp_path / "out"), "--history", str(store)]) == 0
    assert f"updated in the history {store}" in flat(capsys.readouterr().out)
    with Store(store) as opened:
        assert [c.identity for c in opened.comparisons()] == [kept.identity]
        assert len(opened.runs(kept.identity)) == len(runs)


def test_two_comparisons_ending_at_once_are_both_kept(tmp_path):
    ref, slow = fake(tmp_path, "ref", REF), fake(tmp_path, "slow", SLOW)
    folders = [tmp_path / f"c{n}" for n in (1, 2)]
    for seed, out in enumerate(folders, start=1):
        assert compare(tmp_path, out, ref, slow, seed=seed) == 0
    store = tmp_path / "h.sqlite"
    Store(store, create=True).close()
    # The store held by a writer of the test's own while both start: each must wait for
    # the other's transaction, and neither be lost.
    holder = sqlite3.connect(store, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    adding = [subprocess.Popen([sys.executable, str(TOOLS / "compare.py"), "--history", str(store), "--add", str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for out in folders]
    threading.Event().wait(0.5)
    holder.execute("COMMIT")
    holder.close()
    for process in adding:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
    with Store(store) as opened:
        assert sorted(c.folder for c in opened.comparisons()) == sorted(str(f.resolve()) for f in folders)


def newer(path):
    Store(path, create=True).close()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute(f"PRAGMA user_version = {history_store.SCHEMA + 1}")
    db.close()


def foreign(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("CREATE TABLE notes (text TEXT)")
    db.close()


def damaged(path):
    Store(path, create=True).close()
    data = bytearray(path.read_bytes())
    data[100:4096] = b"\xff" * (4096 - 100)  # the first page's tree, past the header
    path.write_bytes(bytes(data))


STORES = [
    ("a store of a newer runner", newer, errors.HistoryNewer,
     "a history of version 2, made by a newer runner (this one reads up to version 1); it is left as it is"),
    ("another program's SQLite file", foreign, errors.HistoryForeign,
     "an SQLite file of another program's, not a history of comparisons; it is left as it is"),
    ("a file that is not SQLite", lambda p: p.write_bytes(b"not a database at all\n" * 200), errors.HistoryUnreadable,
     "not a history this runner can read: file is not a database"),
    ("a damaged store", damaged, errors.HistoryUnreadable, "not a history this runner can read: "),
    ("a folder", lambda p: p.mkdir(), errors.HistoryUnreadable,
     "not a history this runner can read: it is not a regular file"),
]


@pytest.mark.parametrize("make, kind, said", [c[1:] for c in STORES], ids=[c[0] for c in STORES])
def test_a_store_it_cannot_trust_is_refused_in_one_line_and_the_comparison_kept(tmp_path, capsys, make, kind, said):
    ref, slow = fake(tmp_path, "ref", REF), fake(tmp_path, "slow", SLOW)
    store = tmp_path / "h.sqlite"
    make(store)
    before = store.read_bytes() if store.is_file() else None
    assert compare(tmp_path, tmp_path / "out", ref, slow, extra=["--history", store]) == 0
    [line] = notices(capsys.readouterr().err)
    assert line.startswith(f"compare.py: --history {store}: {said}"), line
    assert "results.json" in checksums(tmp_path / "out"), "the comparison's folder is whole"
    assert (store.read_bytes() if store.is_file() else None) == before, "the store was written"
    # Shown or added to, it is refused the same way, and the command fails.
    with pytest.raises(kind):
        Store(store)
    assert cli.main(["--history", str(store)]) == 2
    assert cli.main(["--history", str(store), "--add", str(tmp_path / "out")]) == 2
    said_then = notices(capsys.readouterr().err)
    assert len(said_then) == 2 and all(said in line for line in said_then), said_then


def test_a_full_disk_is_a_notice_and_the_comparison_kept(tmp_path, capsys, monkeypatch):
    """SQLite's own full (a store that may not grow) stands for a full disk."""
    ref, slow = fake(tmp_path, "ref", REF), fake(tmp_path, "slow", SLOW)
    store = tmp_path / "h.sqlite"
    Store(store, create=True).close()
    prepare = Store.prepare

    def no_room(self):
        prepare(self)
        self.db.execute("PRAGMA max_page_count = 1")  # no page more than it has
    monkeypatch.setattr(Store, "prepare", no_room)
    assert compare(tmp_path, tmp_path / "out", ref, slow, extra=["--history", store]) == 0
    [line] = notices(capsys.readouterr().err)
    assert line.endswith("could not record the comparison: database or disk is full; its folder is as it was, and "
                         f"--history {store} --add DIR records it later"), line
    monkeypatch.setattr(Store, "prepare", prepare)
    with Store(store) as opened:
        assert opened.comparisons() == [], "a comparison half written"
    assert cli.main(["--history", str(store), "--add", str(tmp_path / "out")]) == 0


def as_format_2(src: Path, dst: Path, results: bool) -> Path:
    """The comparison as a runner of journal format 2 left it: no machine in the journal,
    its runs not saying when they started; the machine in its results.json, where kept."""
    dst.mkdir()
    header, *runs = (src / "journal.jsonl").read_text().splitlines()
    head = json.loads(header)
    head["journal"] = 2
    machine = head.pop("machine")
    lines = [head] + [{k: v for k, v in json.loads(line).items() if k not in ("started", "held")} for line in runs]
    (dst / "journal.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))
    if results:
        (dst / "results.json").write_text(json.dumps({"format": 2, "metadata": {**machine, "ended": "2026-01-02T03:04+00:00"}}))
    return dst


def test_saved_folders_of_each_format_are_added(tmp_path, capsys):
    ref, slow = fake(tmp_path, "ref", REF), fake(tmp_path, "slow", SLOW)
    assert compare(tmp_path, tmp_path / "now", ref, slow) == 0
    old = as_format_2(tmp_path / "now", tmp_path / "old", results=True)
    bare = as_format_2(tmp_path / "now", tmp_path / "bare", results=False)
    before = {f: checksums(f) for f in (tmp_path / "now", old)}
    store = tmp_path / "h.sqlite"
    assert cli.main(["--history", str(store), "--add", str(tmp_path / "now"), str(old)]) == 0
    assert flat(capsys.readouterr().out).count("recorded in the history") == 2
    with Store(store) as opened:
        kept = {Path(c.folder).name: c for c in opened.comparisons()}
    assert kept["old"].ended == "2026-01-02T03:04+00:00" and kept["old"].machine == kept["now"].machine
    assert [r.value for r in kept["old"].ratios] == [r.value for r in kept["now"].ratios]
    assert {f: checksums(f) for f in (tmp_path / "now", old)} == before, "an added folder was written"
    assert cli.main(["--history", str(store), "--add", str(bare)]) == 2
    assert "it names no machine its runs were made on" in capsys.readouterr().err


def kept_names(out: Path) -> list[str]:
    return [p["name"] for p in json.loads((out / "results.json").read_text())["programs"]]


def test_the_last_kept_build_is_run_beside_each_changed_program(tmp_path, capsys):
    ref = fake(tmp_path, "ref", REF)
    store = tmp_path / "h.sqlite"
    night = [tmp_path / f"night{n}" for n in range(1, 5)]
    history = ["--history", store, "--against-last"]

    prog = fake(tmp_path, "prog", REF, tag="1")
    assert compare(tmp_path, night[0], ref, prog, extra=history) == 0
    assert [line.split(" in ")[0] for line in notices(capsys.readouterr().err)] == [
        "compare.py: --against-last: no earlier build of ref is kept", "compare.py: --against-last: no earlier build of "
        "prog is kept"]
    assert kept_names(night[0]) == ["ref", "prog"]

    assert compare(tmp_path, night[1], ref, prog, extra=history) == 0
    err = capsys.readouterr().err
    assert "--against-last: prog is the build the history last ran (on " in err and err.count("unchanged; not run twice") == 2
    assert kept_names(night[1]) == ["ref", "prog"], "an unchanged build was run twice"

    first = hashlib.sha256(prog.read_bytes()).hexdigest()
    prog = fake(tmp_path, "prog", SLOW, tag="2")
    assert compare(tmp_path, night[2], ref, prog, extra=history) == 0
    assert kept_names(night[2]) == ["ref", "prog", "prog@last"]
    with Store(store) as opened:
        [step] = [r for r in opened.comparisons()[-1].ratios if r.step]
    assert (step.program, step.against, step.against_sha256, step.verdict) == ("prog", "prog@last", first, "slower")
    assert step.sha256 == hashlib.sha256(prog.read_bytes()).hexdigest()

    # A kept build that no longer holds its bytes is never run.
    second = history_store.builds_folder(store) / step.sha256 / "prog.exe"
    second.write_text(second.read_text().replace('"as"', '"sleep": 0, "as"'))
    fake(tmp_path, "prog", REF, tag="3")
    assert compare(tmp_path, night[3], ref, prog, extra=history) == 0
    assert "--against-last: the kept build of prog" in capsys.readouterr().err
    assert kept_names(night[3]) == ["ref", "prog"]

    assert cli.main(["--history", str(store)]) == 0
    shown = flat(capsys.readouterr().out)
    assert shown.count("a step on ") == 1 and "prog slower by" in shown, shown
    assert (tmp_path / "h.png").read_bytes().startswith(b"\x89PNG")


MACHINE = Machine("a processor", (("family", "25"),), 4, "Linux", "6.1", "3.11", None)
A, B = "a" * 64, "b" * 64
R = "c" * 64


def point(n: int, sha: str, ratio: tuple, step: tuple | None = None, precision: float = 0.02) -> KeptComparison:
    """A comparison of night n: prog's ratio (value, low, high) to ref, and its step (value,
    low, high, verdict) against the build before, where one was run beside it."""
    ratios = [KeptRatio("prog", sha, "ref", R, *ratio, 40, "slower" if ratio[1] > 1 else "same")]
    if step is not None:
        ratios.append(KeptRatio("prog", sha, "prog@last", A, *step, 40, True))
    return KeptComparison(f"id{n}", f"/c{n}", f"2027-01-0{n}T02:00+00:00", True, MACHINE, "ref", precision,
                          (("ref", R, None), ("prog", sha, None)), tuple(ratios))


# Each case: the nights, then what the series says: the steps (night, verdict), the points
# that moved unpaired, and the same-build pairs (pairs, moved).
SERIES = [
    ("a paired step past the precision", [point(1, A, (1.0, 0.99, 1.01)),
                                          point(2, B, (1.05, 1.04, 1.06), (1.05, 1.04, 1.06, "slower"))],
     [(2, Verdict.SLOWER)], [True], (0, 0)),
    ("a paired difference within the precision is no step", [
        point(1, A, (1.0, 0.99, 1.01)), point(2, B, (1.01, 1.0, 1.02), (1.012, 1.004, 1.019, "slower"))],
     [(2, None)], [False], (0, 0)),
    ("an unchanged build that moved unpaired: a false alarm, no step", [
        point(1, A, (1.0, 0.99, 1.01)), point(2, A, (1.05, 1.04, 1.06))], [], [True], (1, 1)),
    ("an unchanged build within its noise", [
        point(1, A, (1.0, 0.98, 1.02)), point(2, A, (1.01, 1.0, 1.03)), point(3, A, (0.99, 0.97, 1.01))],
     [], [False, False], (2, 0)),
]


@pytest.mark.parametrize("nights, steps, moved, pairs", [c[1:] for c in SERIES], ids=[c[0] for c in SERIES])
def test_a_step_is_said_only_where_a_pair_shows_it(nights, steps, moved, pairs):
    [found] = series.series(nights)
    assert [(n, series.step_of(p.step, p.comparison.precision)) for n, p in enumerate(found.points, start=1)
            if p.step is not None] == steps
    assert [p.moved for p in found.points[1:]] == moved
    assert found.same_build_pairs == pairs
    said = words.steps_said(found)
    assert sum(line.startswith("a step on ") for line in said) == sum(v is not None and v != Verdict.SAME
                                                                     for _, v in steps)
    assert all("not counted as a step" in line for line in said if line.startswith("moved unpaired"))


def test_the_dashboards_formats_hold_the_fields_their_documentation_gives(tmp_path):
    ref, slow = fake(tmp_path, "ref", REF), fake(tmp_path, "slow", SLOW)
    bencher, github = tmp_path / "bmf.json", tmp_path / "gab.json"
    assert compare(tmp_path, tmp_path / "out", ref, slow,
                   extra=["--export-bencher", bencher, "--export-github-benchmark", github]) == 0
    results = json.loads((tmp_path / "out" / "results.json").read_text())
    ratio = {s["program"]: s["ratio"] for s in results["summary"]}["slow"]
    # BMF: benchmark name to measure to {value (required), lower_value, upper_value}, numbers.
    record = json.loads(bencher.read_text())
    assert set(record) == {"ref", "slow"}
    for measures in record.values():
        for metric in measures.values():
            assert set(metric) <= {"value", "lower_value", "upper_value"} and "value" in metric
            assert all(isinstance(v, float) for v in metric.values())
            assert metric.get("lower_value", metric["value"]) <= metric["value"] <= metric.get("upper_value", 1e30)
    assert record["slow"]["ratio"] == {"value": ratio["value"], "lower_value": ratio["low"], "upper_value": ratio["high"]}
    # customSmallerIsBetter: a list of {name, unit, value (a number), range, extra (texts)}.
    [entry] = json.loads(github.read_text())
    assert set(entry) == {"name", "unit", "value", "range", "extra"}
    assert (entry["name"], entry["unit"], entry["value"]) == ("slow over ref", "ratio", ratio["value"])
    assert entry["range"] == f"{ratio['low']:.4f} to {ratio['high']:.4f}"
    sha = {p["name"]: p["sha256"] for p in results["programs"]}["slow"]
    assert entry["extra"] == f"verdict: slower; sha256: {sha}"



def test_a_series_is_said_as_a_table_a_comparison_a_row_at_80_columns():
    """The toolchain and verdict columns go at 80; the step is said under the table with
    the build it was paired against, named by when that build last ran."""
    nights = [point(1, A, (1.0, 0.99, 1.01)), point(2, A, (1.001, 0.99, 1.012)),
              point(3, B, (1.05, 1.04, 1.06), (1.05, 1.04, 1.06, "slower"))]
    shown = words.lines(series.series(nights), series.paired_same_builds(nights), 80, 100)
    assert "\n".join(shown) == """\
prog against ref, on a processor, Linux 6.1: 3 comparisons
ended             build     ratio (interval)     step against the build before
----------------  --------  -------------------  -----------------------------
2027-01-01 02:00  aaaaaaaa  1.000 (0.990–1.010)  -
2027-01-02 02:00  aaaaaaaa  1.001 (0.990–1.012)  unchanged
2027-01-03 02:00  bbbbbbbb  1.050 (1.040–1.060)  slower by 5.0 % (4.0–6.0 %)
a step on 2027-01-03 02:00: prog slower by 5.0 % (4.0–6.0 %) than the build of
  2027-01-02 02:00, paired in one comparison

Of 1 pair of sessions of one unchanged build, 0 moved apart unpaired: that is
how often comparing two sessions' numbers would have called an unchanged build
different here."""
