"""Installing the packages a command needs (tools/lib/setup.sh), against stand-in apt-get,
dpkg, dpkg-query, id and sudo on PATH: what it runs, and that every way it can fail ends
in one message naming the missing packages, what each is for, and why."""

import dataclasses
import os
import re
import stat
import shutil
import subprocess

import pytest

from conftest import TOOLS

SETUP = TOOLS / "lib" / "setup.sh"

# Each stand-in appends its command line to $CALLS and behaves as the FAKE_ variables say.
STAND_INS = {
    "id": '[ "$1" = -u ] && echo "$FAKE_UID"',
    "sudo": 'echo "sudo $*" >>"$CALLS"; exec "$@"',
    "dpkg-query": 'grep -qx "${!#}" "$INSTALLED" && printf "install ok installed"',
    "dpkg": """echo "dpkg $*" >>"$CALLS"
case "$1" in
    --print-foreign-architectures) [ "$FAKE_I386" = yes ] && echo i386 ;;
    --add-architecture) [ "$FAKE_ADD_ARCH" = ok ] ;;
esac""",
    "apt-get": """echo "apt-get $*" >>"$CALLS"
case "$1" in
    update) echo "Err:1 the archive is out of reach"; [ "$FAKE_UPDATE" = ok ] ;;
    install)
        shift 4
        if [ "$FAKE_INSTALL" = fail-once ] && [ ! -e "$CALLS.failed" ]; then
            : >"$CALLS.failed"; echo "E: Unable to locate package"; exit 100
        fi
        [ "$FAKE_INSTALL" = fail ] && { echo "E: Unable to locate package $1"; exit 100; }
        [ "$FAKE_INSTALL" = nothing ] || printf '%s\\n' "$@" >>"$INSTALLED" ;;
esac""",
}
# The real tools setup.sh uses besides those.
REAL_TOOLS = ("awk", "bash", "cat", "cut", "dirname", "env", "grep", "mktemp", "rm", "tail")


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    packages: tuple = ("cmake|reads the build description", "ninja-build|runs the builds")
    installed: tuple = ()
    uid: int = 0
    sudo: bool = False
    apt: bool = True
    install: str = "ok"  # ok, fail, fail-once, or nothing (succeeds without installing)
    update: str = "ok"
    i386: str = "yes"
    add_arch: str = "ok"
    calls: tuple | None = None  # every stand-in command run, in order; None: not checked
    failure: str | None = None  # the reason the message gives; None when it must succeed


INSTALL = "apt-get install -y -q --no-install-recommends cmake ninja-build"
WINE32 = ("wine32:i386|runs the 32-bit deliverables",)

CASES = [
    Case("everything already installed", installed=("cmake", "ninja-build"), calls=()),
    Case("installed as root", calls=(INSTALL,)),
    Case("installed through sudo", uid=1000, sudo=True, calls=("sudo env DEBIAN_FRONTEND=noninteractive " + INSTALL,
                                                               INSTALL)),
    Case("only what is missing", installed=("cmake",),
         calls=("apt-get install -y -q --no-install-recommends ninja-build",)),
    Case("a stale package list is refreshed once", install="fail-once", calls=(INSTALL, "apt-get update -q", INSTALL)),
    Case("neither root nor sudo", uid=1000, calls=(),
         failure="installing needs root, and this is neither root nor has sudo; as root, run:\n"
                 "  apt-get install cmake ninja-build"),
    Case("no apt-get", apt=False, failure="this machine has no apt-get; install these or their equivalents"),
    Case("the network is gone", install="fail", update="fail", calls=(INSTALL, "apt-get update -q"),
         failure="apt-get update failed (is the archive reachable?)"),
    Case("apt cannot install them", install="fail", calls=(INSTALL, "apt-get update -q", INSTALL),
         failure="apt-get install failed"),
    Case("apt succeeds without installing", install="nothing",
         failure="apt-get finished, but cmake is still not installed"),
    Case("Wine's 32-bit part after adding i386", packages=WINE32, i386="no",
         calls=("dpkg --print-foreign-architectures", "dpkg --add-architecture i386", "apt-get update -q",
                "apt-get install -y -q --no-install-recommends wine32:i386")),
    Case("i386 cannot be added", packages=WINE32, i386="no", add_arch="fail",
         failure="dpkg could not add the i386 architecture"),
    Case("the update after adding i386 fails", packages=WINE32, i386="no", update="fail",
         failure="apt-get update failed after adding the i386 architecture (is the archive reachable?)"),
]


def run_setup(case, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in REAL_TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    for name, body in STAND_INS.items():
        if (name == "sudo" and not case.sudo) or (name == "apt-get" and not case.apt):
            continue
        script = bin_dir / name
        script.write_text(f"#!{shutil.which('bash')}\n{body}\n")
        script.chmod(0o755)
    installed, calls = tmp_path / "installed", tmp_path / "calls"
    installed.write_text("".join(f"{name}\n" for name in case.installed))
    calls.write_text("")
    env = {"PATH": str(bin_dir), "TMPDIR": str(tmp_path), "INSTALLED": str(installed), "CALLS": str(calls),
           "FAKE_UID": str(case.uid), "FAKE_INSTALL": case.install, "FAKE_UPDATE": case.update,
           "FAKE_I386": case.i386, "FAKE_ADD_ARCH": case.add_arch}
    script = '. "$1"; shift; need_packages "$@"; echo done'
    done = subprocess.run([shutil.which("bash"), "-c", script, "tool", str(SETUP), *case.packages],
                          env=env, capture_output=True, text=True, timeout=60)
    return done, calls.read_text().splitlines()


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_packages_are_installed_or_the_failure_says_what_to_do(case, tmp_path):
    done, calls = run_setup(case, tmp_path)
    if case.calls is not None:
        assert tuple(calls) == case.calls
    if case.failure is None:
        assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
        assert not list(tmp_path.glob("sieve-bench-apt.*")), "the log of a good install is left behind"
        return
    assert done.returncode == 1 and done.stdout == ""
    reasons = "".join(f"\n  {entry.replace('|', ': ')}" for entry in case.packages)
    assert "tool: cannot install the packages below: " in done.stderr, done.stderr
    text = done.stderr[done.stderr.index("tool: cannot install"):]
    # Wrapped at 80 columns, as every line in a pipe is, a word (a path) never cut; the words
    # are the message's.
    assert all(len(line) <= 80 or " " not in line.strip(" ;") for line in text.splitlines()), text
    words = " ".join(text.split())
    if "apt-get's words are in" in words:
        # The log sits in a file of its own, not at a name another user could take first.
        log = re.search(r"apt-get's words are in (\S+);", words)[1]
        assert os.path.basename(log) != f"sieve-bench-apt.{os.getpid()}.log"
        assert stat.S_IMODE(os.stat(log).st_mode) == 0o600
        words = re.sub(r" \(apt-get's words are in [^)]*\)", "", words, count=1)
    assert words == " ".join(f"tool: cannot install the packages below: {case.failure}{reasons}".split())


# What the commands ask need_packages for, from the real list: native programs alone need
# nothing to run them (an empty entry here once made tools/bench try to install "").
@pytest.mark.parametrize("what, names, entries", [
    ("run", ["native-gcc", "native-clang"], []),
    ("run", ["native-gcc", "tarn64", "scree64", "tarn32"],
     ["wine|runs tarn64, scree64, tarn32", "wine64|runs tarn64, scree64", "wine32:i386|runs tarn32"]),
    ("build", ["native-gcc", "native-clang"],
     ["g++|builds native-gcc", "libbenchmark-dev|builds the microbenchmark of native-gcc, native-clang",
      "clang|builds native-clang"]),
    ("build", ["scree64", "scree32"],
     ["clang|builds scree64, scree32", "lld|builds scree64, scree32", "llvm|builds scree64, scree32",
      "g++-mingw-w64-x86-64-win32|builds scree64", "g++-mingw-w64-i686-win32|builds scree32"]),
])
def test_each_package_programs_need_is_named_with_what_needs_it(what, names, entries):
    done = subprocess.run([shutil.which("bash"), "-c", '. "$1"; shift; program_packages "$@"', "tool", str(SETUP),
                           what, *names], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == entries


@pytest.mark.parametrize("case, made_in, forgotten", [
    ("configured here", "{dir}", False),
    ("configured in a checkout it was copied from", "/elsewhere/build/native-gcc", True),
    ("no cache of CMake's", None, False),
])
def test_a_build_folder_configured_elsewhere_is_configured_again_saying_so(tmp_path, case, made_in, forgotten):
    top = tmp_path / "top"
    folder = top / "build" / "native-gcc"
    (folder / "CMakeFiles").mkdir(parents=True)
    (folder / "native-gcc").write_text("what it built")
    if made_in is not None:
        (folder / "CMakeCache.txt").write_text(f"CMAKE_CACHEFILE_DIR:INTERNAL={made_in.format(dir=folder)}\n")
    done = subprocess.run(["bash", "-c", '. "$1"; TOP="$2"; forget_moved_build "$2/build/native-gcc"', "bench",
                           str(SETUP), str(top)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    said = "bench: build/native-gcc was configured in /elsewhere/build/native-gcc:\nconfiguring it again here\n"
    assert done.stderr == (said if forgotten else ""), case
    assert (folder / "CMakeCache.txt").exists() == (made_in is not None and not forgotten), case
    assert (folder / "CMakeFiles").exists() != forgotten and (folder / "native-gcc").exists(), case
