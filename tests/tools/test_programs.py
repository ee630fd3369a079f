"""The list of programs, tools/programs.md, read three times over: by the runner, by the
tools' shell set-up and by the build. All three must read the same rows, so they read a
list whose cells are awkward on purpose, and where each program's file lands follows
from its row."""

import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import TOOLS
from comparison.running import naming, programs

TOP = TOOLS.parent
LIST = """\
# Programs

Prose around the table, with a | in it, is not a row.

| name | set | runs on | compiler | runtime | packages | flags |
|---|---|---|---|---|---|---|
| win | deliverable | windows64 | x86_64-w64-mingw32-g++-win32 | | g++-mingw-w64-x86-64-win32 | |
|clang-on-mingw|extra|windows32|clang++-16|i686-w64-mingw32-g++-posix|clang-16  lld-16 g++-mingw-w64-i686-posix||
| fast | default | native | g++ |  | g++ | -O3 -march=native |

- **name**: ...
"""
ROWS = [
    programs.Entry("win", "deliverable", "windows64", "x86_64-w64-mingw32-g++-win32", "",
                   ("g++-mingw-w64-x86-64-win32",), ()),
    programs.Entry("clang-on-mingw", "extra", "windows32", "clang++-16", "i686-w64-mingw32-g++-posix",
                   ("clang-16", "lld-16", "g++-mingw-w64-i686-posix"), ()),
    programs.Entry("fast", "default", "native", "g++", "", ("g++",), ("-O3", "-march=native")),
]


@pytest.fixture
def top(tmp_path):
    """A project holding only the list and its readers."""
    for part in ("tools/lib/setup.sh", "cmake/programs.cmake"):
        (tmp_path / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(TOP / part, tmp_path / part)
    (tmp_path / "tools" / "programs.md").write_text(LIST)
    return tmp_path


def test_the_runner_reads_every_row(top):
    assert programs.entries(top) == ROWS
    assert [e.name for e in programs.compared(top)] == ["win", "fast"]


def test_the_shell_reads_the_same_rows(top):
    script = ('. "$1"; for n in "${PROGRAMS[@]}"; do echo "$n|${PROGRAM_SET[$n]}|${PROGRAM_RUNS_ON[$n]}|'
              '${PROGRAM_COMPILER[$n]}|${PROGRAM_RUNTIME[$n]}|${PROGRAM_PACKAGES[$n]}"; done; '
              'echo "compared: $(programs_in deliverable default | tr "\\n" " ")"')
    done = subprocess.run(["bash", "-c", script, "test", str(top / "tools/lib/setup.sh")],
                          capture_output=True, text=True, check=True)
    # The packages as the cell holds them: the shell splits them where it uses them.
    assert done.stdout.splitlines() == [
        "win|deliverable|windows64|x86_64-w64-mingw32-g++-win32||g++-mingw-w64-x86-64-win32",
        "clang-on-mingw|extra|windows32|clang++-16|i686-w64-mingw32-g++-posix|clang-16  lld-16 g++-mingw-w64-i686-posix",
        "fast|default|native|g++||g++",
        "compared: win fast "]


def test_the_build_reads_the_same_rows(top):
    script = top / "read.cmake"
    script.write_text(
        "cmake_minimum_required(VERSION 3.25)\n"
        f"include({top}/cmake/programs.cmake)\n"
        "foreach(name win clang-on-mingw fast)\n"
        "  bench_read_program(${name})\n"
        '  list(JOIN bench_packages "," packages)\n'
        '  list(JOIN bench_extra_flags "," flags)\n'
        '  message("${name}|${bench_set}|${bench_runs_on}|${bench_compiler}|${bench_runtime}|${packages}|${flags}")\n'
        "endforeach()\n")
    done = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, check=True)
    assert done.stderr.splitlines() == [
        f"{e.name}|{e.set}|{e.runs_on}|{e.compiler}|{e.runtime}|{','.join(e.packages)}|{','.join(e.flags)}"
        for e in ROWS]


def test_the_build_refuses_a_name_not_in_the_list(top):
    script = top / "read.cmake"
    script.write_text(f"cmake_minimum_required(VERSION 3.25)\ninclude({top}/cmake/programs.cmake)\n"
                      "bench_read_program(nope)\n")
    done = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True)
    assert done.returncode != 0
    assert "BENCH_PROGRAM 'nope' is not a program of tools/programs.md; set it to one of: win, clang-on-mingw, " \
           "fast" in " ".join(done.stderr.split())


@pytest.mark.parametrize("spec, name, path", [
    ("win", "win", "dist/win.exe"),  # a deliverable lands in dist/
    ("clang-on-mingw", "clang-on-mingw", "build/clang-on-mingw/clang-on-mingw.exe"),
    ("fast", "fast", "build/fast/fast"),
    ("mine=fast", "mine", "fast"),  # NAME=PATH is always a path
    ("not-listed", None, "not-listed"),
])
def test_a_name_of_the_list_stands_for_its_program(top, spec, name, path):
    given_name, given_path = naming.split_spec(spec, top)
    expected = Path(path) if name in (None, "mine") else top / path
    assert (given_name, given_path) == (name, expected)


def test_a_program_of_the_list_not_yet_built_says_how_to_build_it(top):
    with pytest.raises(naming.errors.NoSuchProgram) as error:
        naming.make_programs(["fast"], None, top)
    assert (error.value.name, error.value.path, error.value.in_the_list) == ("fast", top / "build/fast/fast", True)


@pytest.mark.parametrize("spec, close", [("fats", "fast"), ("nothing-like-it", None), ("d/fats", None)])
def test_a_name_close_to_one_of_the_list_is_suggested(top, spec, close):
    with pytest.raises(naming.errors.NoSuchProgram) as error:
        naming.make_programs([spec], None, top)
    assert error.value.close == close, spec
