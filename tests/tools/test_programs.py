"""The list of programs, tools/programs.md, and its one reader, tools/programs.py: the
runner, the tools' shell set-up and the build all take its values, so they read a list
whose cells are awkward on purpose and must see the same rows; a row it cannot read is
refused with its line and why; and where each program's file lands follows from its row."""

import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import TOOLS
import programs
from comparison.running import naming

TOP = TOOLS.parent
LIST = """\
# Programs

Prose around the table, with a | in it, is not a row.

| name | set | runs on | compiler | runtime | packages | flags |
|---|---|---|---|---|---|---|
| win | deliverable | windows64 | x86_64-w64-mingw32-g++-win32 | | g++-mingw-w64-x86-64-win32 | |
|clang-on-mingw|extra|windows32|clang++-16|i686-w64-mingw32-g++-posix|clang-16  lld-16 g++-mingw-w64-i686-posix||
| fast | default | native | g++ |  | g++ | -O3 -march=native '-DNOTE=a b' |

- **name**: ...
"""
ROWS = [
    programs.Entry("win", "deliverable", "windows64", "x86_64-w64-mingw32-g++-win32", "",
                   ("g++-mingw-w64-x86-64-win32",), (), 7),
    programs.Entry("clang-on-mingw", "extra", "windows32", "clang++-16", "i686-w64-mingw32-g++-posix",
                   ("clang-16", "lld-16", "g++-mingw-w64-i686-posix"), (), 8),
    programs.Entry("fast", "default", "native", "g++", "", ("g++",), ("-O3", "-march=native", "-DNOTE=a b"), 9),
]


@pytest.fixture
def top(tmp_path):
    """A project holding only the list and its readers."""
    for part in ("tools/lib/setup.sh", "tools/programs.py", "cmake/programs.cmake"):
        (tmp_path / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(TOP / part, tmp_path / part)
    (tmp_path / "tools" / "programs.md").write_text(LIST)
    return tmp_path


def test_the_runner_reads_every_row(top):
    assert programs.entries(top) == ROWS
    assert [e.name for e in programs.compared(top)] == ["win", "fast"]


def test_the_shell_reads_the_same_rows(top):
    script = ('. "$1"; read_program_list; for n in "${PROGRAMS[@]}"; do echo "$n|${PROGRAM_SET[$n]}|${PROGRAM_RUNS_ON[$n]}|'
              '${PROGRAM_COMPILER[$n]}|${PROGRAM_RUNTIME[$n]}|${PROGRAM_PACKAGES[$n]}"; done; '
              'echo "compared: $(programs_in deliverable default | tr "\\n" " ")"')
    done = subprocess.run(["bash", "-c", script, "test", str(top / "tools/lib/setup.sh")],
                          capture_output=True, text=True, check=True)
    # The packages one space apart: the shell reads them into an array where it uses them.
    assert done.stdout.splitlines() == [
        "win|deliverable|windows64|x86_64-w64-mingw32-g++-win32||g++-mingw-w64-x86-64-win32",
        "clang-on-mingw|extra|windows32|clang++-16|i686-w64-mingw32-g++-posix|clang-16 lld-16 g++-mingw-w64-i686-posix",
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


# Each row as written in the list's table, and what the reader says of it.
BAD_ROWS = [
    ("a ';' in a flag", "| x | extra | native | g++ | | g++ | -DA=1;2 |",
     "x: a flag may not hold ';', which the build would read as two"),
    ("a ';' in a name", "| x;y | extra | native | g++ | | g++ | |",
     "the name 'x;y' is not one word of letters, digits and . _ + -"),
    ("six columns", "| x | extra | native | g++ | | g++ |",
     "a row of 6 cells, where the list has 7 columns (name, set, runs on, compiler, runtime, packages, flags)"),
    ("a glob among the packages", "| x | extra | native | g++ | | g++ * | |", "x: '*' is not a Debian package's name"),
    ("a set the list does not have", "| x | sometimes | native | g++ | | g++ | |",
     "x: the set 'sometimes' is not one of deliverable, default, extra"),
    ("a command in the compiler's cell", "| x | extra | native | g++ $(reboot) | | g++ | |",
     "x: the compiler 'g++ $(reboot)' is not a command's name"),
    ("a name twice", "| fast | extra | native | g++ | | g++ | |", "fast is listed twice (first on line 9)"),
]


@pytest.mark.parametrize("case, row, why", BAD_ROWS, ids=[c[0] for c in BAD_ROWS])
def test_a_row_it_cannot_read_is_refused_by_every_reader_with_its_line(top, case, row, why):
    listed = top / "tools" / "programs.md"
    listed.write_text(LIST.replace("\n\n- **name**", f"\n{row}\n\n- **name**"))
    expected = f"{listed}:10: {why}"
    with pytest.raises(programs.ListError) as error:
        programs.entries(top)
    assert str(error.value) == expected, case
    shell = subprocess.run(["bash", "-c", '. "$1"; chosen_programs', "test", str(top / "tools/lib/setup.sh")],
                           capture_output=True, text=True)
    assert (shell.returncode, shell.stderr) == (2, f"programs.py: {expected}\n"), case
    script = top / "read.cmake"
    script.write_text(f"cmake_minimum_required(VERSION 3.25)\ninclude({top}/cmake/programs.cmake)\n"
                      "bench_read_program(fast)\n")
    cmake = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True)
    assert cmake.returncode != 0 and expected in " ".join(cmake.stderr.split()), case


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


@pytest.mark.parametrize("spec, kind, close", [("fats", naming.errors.NotInTheList, "fast"),
                                               ("nothing-like-it", naming.errors.NotInTheList, None),
                                               ("d/fats", naming.errors.NoSuchProgram, None)])
def test_a_name_close_to_one_of_the_list_is_suggested(top, spec, kind, close):
    with pytest.raises(kind) as error:
        naming.make_programs([spec], None, top)
    assert getattr(error.value, "close", None) == close, spec


def test_both_entry_points_refuse_a_misspelt_name_alike(capsys):
    """tools/bench asks the runner which programs to build before it builds any, so that
    the project's own list gives both the same words and status."""
    from comparison import cli
    statuses = [cli.main(["--print-builds", "native-gcx"]), cli.main(["native-gcx", "--rounds", "1"])]
    err = capsys.readouterr().err.splitlines()
    assert statuses == [2, 2] and err[0] == err[1], err
    assert err[0].startswith("compare.py: native-gcx: no program of that name in tools/programs.md; did you mean "
                             "native-gcc? (it lists: tarn64, "), err
