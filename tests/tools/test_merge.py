"""--merge: saved comparisons of several machines made one answer. The comparisons are
real ones of fake programs; the "other machines" are copies of one whose journal names
another processor and whose times are scaled, as a comparison copied from elsewhere would
differ."""

import csv
import dataclasses
import hashlib
import json
import shlex
import shutil
from pathlib import Path

import pytest

from conftest import FAKE_LAUNCHER, good_output
from comparison import cli
from comparison.base import errors
from comparison.deciding import across
from comparison.deciding.across import Kind, Seen
from comparison.deciding.stats import Ratio, Verdict
from comparison.presenting import messages
from comparison.records.folder import MARKER
from comparison.base.model import Program

# Each run of a program the next of its list, and its last after its end; the rounds' order
# is the seed's, so that a program's n-th run is in its n-th round, beside the reference's
# n-th. Three programs in 30 rounds, each ratio judged on every one.
REF = [10, 11, 9, 10, 12, 10, 9, 11, 10, 10, 11, 9]
SLOW = [14, 15, 13, 14, 17, 14, 13, 15, 14, 14, 15, 13]
SAME = REF


def compare(tmp_path, out, *programs, extra=()):
    args = [*programs, "--rounds", "30", "--warmup", "0", "--precision", "10", "--seed", "7", *extra]
    status = cli.main([*map(str, args), "--launcher", shlex.join(FAKE_LAUNCHER), "--lanes", "1",
                       "--out", str(out), "--wine-prefix", str(tmp_path / "prefix")])
    assert status == 0
    return out


def fakes(folder: Path, **times) -> dict[str, Path]:
    made = {}
    for name, ms in times.items():
        path = folder / f"{name}.exe"
        path.write_text(json.dumps({"stdout": good_output(), "ms": ms, "as": name}))  # each file its own
        made[name] = path
    return made


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """One comparison of this machine: ref, slow (1.4 times ref's time) and same."""
    tmp = tmp_path_factory.mktemp("merge")
    programs = fakes(tmp, ref=REF, slow=SLOW, same=SAME)
    return compare(tmp, tmp / "here", *(f"{n}={p}" for n, p in programs.items())), programs, tmp


def as_if_from(src: Path, dst: Path, family: str | None, scale: dict[str, float] | None = None) -> Path:
    """The comparison in src as another machine's: its processor's family (and microcode)
    changed in the journal (unless None: the same machine at another time), and each named
    program's times scaled."""
    dst.mkdir()
    header, *runs = (src / "journal.jsonl").read_text().splitlines()
    head = json.loads(header)
    if family is not None:
        head["machine"]["cpu"].update(family=family, microcode="0x0a201016")
    lines = [json.dumps(head)]
    for line in runs:
        run = json.loads(line)
        factor = (scale or {}).get(run["program"])
        if factor and run["reported_ms"] is not None:
            ms = max(1, round(run["reported_ms"] * factor))
            run["stdout"] = run["stdout"].replace(f" in {run['reported_ms']} ms.", f" in {ms} ms.")
            run["stdout_bytes"] = len(run["stdout"].encode())
            run["reported_ms"] = ms
        lines.append(json.dumps(run))
    (dst / "journal.jsonl").write_text("\n".join(lines) + "\n")
    return dst


def checksums(folder: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


def merge(*args) -> int:
    return cli.main(["--merge", *map(str, args[0]), *map(str, args[1:])])


# Each case: the other machines (family, times scaled), then what the merge says of slow
# and same: the kind across, the verdict they share, and the line.
CASES = [
    ("alike on three machines", [("90", {"slow": 1.3}), ("91", {"slow": 1.6})],
     {"slow": (Kind.ALIKE, Verdict.SLOWER), "same": (Kind.ALIKE, Verdict.SAME)},
     "slow is slower on 3 of 3 machines, by {lo}–{hi} %"),
    ("one machine at two times", [(None, {"slow": 1.1})],
     {"slow": (Kind.ALIKE, Verdict.SLOWER), "same": (Kind.ALIKE, Verdict.SAME)},
     "slow is slower in 2 of 2 comparisons, by {lo}–{hi} %"),
    ("differs on another processor", [("90", {"slow": 1 / 1.4})],
     {"slow": (Kind.DIFFERS, None), "same": (Kind.ALIKE, Verdict.SAME)},
     "slow differs by machine: slower on [1] family {here}, the same on [2] family 90"),
]


@pytest.mark.parametrize("others, kinds, line", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_merge_puts_each_machines_verdict_side_by_side(saved, tmp_path, capsys, others, kinds, line):
    here, _, _ = saved
    folders = [here] + [as_if_from(here, tmp_path / f"m{n}", family, scale)
                        for n, (family, scale) in enumerate(others, start=2)]
    before = {f: checksums(f) for f in folders}
    out = tmp_path / "merged"
    # An earlier merge's there: its chart in the other form must not be left beside this one's.
    out.mkdir()
    (out / MARKER).touch()
    for stale in ("verdicts.png", "verdicts.txt"):
        (out / stale).write_text("an earlier merge's")
    assert merge(folders, "--out", out) == 0
    shown = capsys.readouterr().out
    record = json.loads((out / "results.json").read_text())
    answers = {a["program"]: a for a in record["answers"]}
    for name, (kind, verdict) in kinds.items():
        assert (answers[name]["across"], answers[name]["verdict"]) == (kind, verdict and str(verdict)), name
    slow = answers["slow"]
    ratios = [m["ratio"]["value"] for m in slow["by_machine"]]
    here_family = json.loads((here / "journal.jsonl").read_text().splitlines()[0])["machine"]["cpu"]["family"]
    expected = line.format(lo=f"{(min(ratios) - 1) * 100:.1f}", hi=f"{(max(ratios) - 1) * 100:.1f}", here=here_family)
    assert slow["line"] == expected
    assert expected in " ".join(shown.split())
    # Each machine, in every file: the table, results.json, summary.csv, report.md.
    assert [m["machine"]["cpu"]["family"] for m in record["machines"]] == [
        here_family, *(f or here_family for f, _ in others)]
    rows = list(csv.DictReader((out / "summary.csv").open()))
    assert [(r["program"], r["machine"][:3]) for r in rows] == [
        (name, f"[{n}]") for name in ("slow", "same") for n in range(1, len(folders) + 1)]
    report = (out / "report.md").read_text()
    for n, folder in enumerate(folders, start=1):
        label = f"[{n}] {folder.name}" if others[0][0] is None else f"[{n}] family"
        assert label in report and label in shown
    assert [(out / name).read_bytes() != b"an earlier merge's" for name in ("verdicts.png", "verdicts.txt")
            if (out / name).exists()] == [True], "an earlier merge's chart was left"
    assert {f: checksums(f) for f in folders} == before, "a merged folder was written"


def test_a_program_some_comparisons_lack_is_left_out_and_said_so(saved, tmp_path, capsys):
    here, programs, tmp = saved
    extra = fakes(tmp_path, extra=SAME)["extra"]
    wider = compare(tmp, tmp_path / "wider", *(f"{n}={p}" for n, p in programs.items()), f"extra={extra}")
    assert merge([here, wider]) == 0
    shown = capsys.readouterr().out
    assert "left out, not in every comparison: extra" in shown
    assert "nothing written: --out DIR" in shown


def test_one_program_under_two_names_is_one_program(saved, tmp_path, capsys):
    """The same files, named ref and slow in one comparison and base and native-slow in the
    other: matched by their checksums, and taken by the first's names."""
    here, programs, tmp = saved
    renamed = compare(tmp, tmp_path / "renamed", f"base={programs['ref']}", f"native-slow={programs['slow']}",
                      f"same={programs['same']}")
    out = tmp_path / "merged"
    assert merge([here, renamed], "--out", out) == 0, capsys.readouterr().err
    record = json.loads((out / "results.json").read_text())
    assert record["reference"] == "ref"
    assert {a["program"]: a["verdict"] for a in record["answers"]} == {"slow": "slower", "same": "same"}
    assert [[s["verdict"] for s in a["by_machine"]] for a in record["answers"]] == [["slower"] * 2, ["same"] * 2]


def refusal_cases(saved, tmp_path):
    here, programs, tmp = saved
    other_ref = compare(tmp, tmp_path / "other-ref", *(f"{n}={p}" for n, p in programs.items()),
                        extra=("--reference", "same"))
    rebuilt = fakes(tmp_path, slow=[n + 1 for n in SLOW])["slow"]
    differs = compare(tmp, tmp_path / "differs", f"ref={programs['ref']}", f"slow={rebuilt}",
                      f"same={programs['same']}")
    alone = compare(tmp, tmp_path / "alone", f"ref={programs['ref']}", f"other={fakes(tmp_path, other=SAME)['other']}")
    journal = tmp_path / "journal-out"
    journal.mkdir()
    (journal / "journal.jsonl").write_text("")
    damaged = as_if_from(here, tmp_path / "damaged", "90")
    lines = (damaged / "journal.jsonl").read_text().splitlines()
    run = json.loads(lines[3])
    run["reported_ms"] = 10**12  # its stored output says otherwise
    (damaged / "journal.jsonl").write_text("\n".join([*lines[:3], json.dumps(run), *lines[4:]]) + "\n")
    copy = tmp_path / "copy"
    shutil.copytree(here, copy)
    users = tmp_path / "docs"
    users.mkdir()
    (users / "report.md").write_text("a user's own\n")
    return [
        ("one folder", [here], (), errors.MergeTooFew(1)),
        ("one folder twice", [here, here], (), errors.MergeSameFolder(here)),
        ("other references", [here, other_ref], (), errors.MergeReferences((str(here), str(other_ref)), ("ref", "same"))),
        ("a program rebuilt otherwise", [here, differs], (), errors.MergeProgramDiffers("slow", str(here), str(differs))),
        ("nothing but the reference shared", [here, alone], (), errors.MergeNothingShared((str(here), str(alone)))),
        ("--out a comparison's folder", [here, other_ref], ("--out", journal), errors.MergeOutHoldsComparison(journal)),
        ("a copy of a folder", [here, copy], (), errors.MergeSameComparison(here, copy)),
        ("--out inside an input", [here, other_ref], ("--out", other_ref / "merged"),
         errors.MergeOutHoldsComparison(other_ref / "merged")),
        ("--out a folder of a user's own", [here, other_ref], ("--out", users),
         errors.OutHoldsOthers(users, ("report.md",), 1)),
        ("with an option of a comparison", [here, other_ref], ("--rounds", "8"), errors.GivenAlone("--merge", ("--out", "--overwrite"))),
        ("a program for a folder", [here, programs["ref"]], (), errors.NoJournal("--merge", programs["ref"],
                                                                              "Not a directory")),
        ("a journal whose run disagrees with its output", [here, damaged], (), None),
    ]


def test_a_merge_of_what_does_not_fit_is_refused_naming_what_differs(saved, tmp_path, capsys):
    for name, folders, args, error in refusal_cases(saved, tmp_path):
        capsys.readouterr()
        assert merge(folders, *args) == 2, name
        err = capsys.readouterr().err
        if error is None:
            assert "reported_ms" in err and "damaged" in err, (name, err)
        else:
            assert messages.text(error) in err, (name, err)
    assert (tmp_path / "docs" / "report.md").read_text() == "a user's own\n"
    assert not (tmp_path / "other-ref" / "merged").exists()


def ratio(value, half=0.01):
    return Ratio(value, value * (1 - half), value * (1 + half), 12)


ACROSS = [
    ("all slower", [(Verdict.SLOWER, 1.4), (Verdict.SLOWER, 1.6)], Kind.ALIKE, Verdict.SLOWER, 2, (1.4, 1.6)),
    ("all the same", [(Verdict.SAME, 1.0), (Verdict.SAME, 1.01)], Kind.ALIKE, Verdict.SAME, 2, (1.0, 1.01)),
    ("one undecided", [(Verdict.FASTER, 0.8), (Verdict.UNDECIDED, 0.97)], Kind.PARTLY, Verdict.FASTER, 1, (0.8, 0.8)),
    ("slower here, the same there", [(Verdict.SLOWER, 1.4), (Verdict.SAME, 1.0)], Kind.DIFFERS, None, 0,
     (None, None)),
    ("none decided", [(Verdict.UNDECIDED, 1.02), (None, None)], Kind.UNDECIDED, None, 0, (None, None)),
]


@pytest.mark.parametrize("seen, kind, verdict, agreeing, spread", [c[1:] for c in ACROSS], ids=[c[0] for c in ACROSS])
def test_the_verdicts_across_machines_are_counted_never_pooled(seen, kind, verdict, agreeing, spread):
    found = across.across("p", [Seen(n, v, value and ratio(value)) for n, (v, value) in enumerate(seen, start=1)])
    assert (found.kind, found.verdict, found.agreeing, found.machines) == (kind, verdict, agreeing, len(seen))
    assert (found.low, found.high) == spread


def test_files_that_differ_are_one_program_only_where_their_builds_agree():
    build = {"compiler_banner": "g++ 12.2.0", "cxx_flags": "-O2 -DNDEBUG", "target": "x86_64-linux-gnu",
             "compiler": "/usr/bin/g++"}
    one = Program("native-gcc", Path("/a/native-gcc"), (), sha256="a" * 64, build=build)
    cases = [
        ("the same file", dataclasses.replace(one, path=Path("/b/native-gcc")), True),
        ("built alike elsewhere", dataclasses.replace(one, sha256="b" * 64, build={**build, "compiler": "/opt/g++"}),
         True),
        ("other flags", dataclasses.replace(one, sha256="b" * 64, build={**build, "cxx_flags": "-O3"}), False),
        ("no build record", dataclasses.replace(one, sha256="b" * 64, build=None), False),
    ]
    for name, other, same in cases:
        assert across.same_program(one, other) == same, name


def test_a_merge_is_shown_at_80_columns(saved, tmp_path, capsys):
    here, _, _ = saved
    assert merge([here, as_if_from(here, tmp_path / "m2", "90", {"slow": 1.2})]) == 0
    assert max(map(len, capsys.readouterr().out.splitlines())) <= 80
    shutil.rmtree(tmp_path / "m2")
