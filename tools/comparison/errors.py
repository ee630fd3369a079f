"""Every error the comparison can meet, its wording, and the exit status it ends with.

An error is raised where it is found, as one of the classes below with its message made
here, and only the command line turns it into one line on standard error and a status.

What a run's output checks find is worded beside each check in checks.py, so that a new
check is one place.

Exit statuses:
  0  every run passed its checks
  1  a run failed one (the table and the exports still show the rest)
  2  the comparison could not start, or an output could not be written
  3  the journal could not be written (a full disk, say): the runs stopped
     there, the table and exports show what it holds, and --resume goes on
  4  with --fail-undecided, a ratio was left undecided, and nothing failed
  128 + N  signal N (SIGINT, SIGTERM, SIGHUP) ended it; 141 (SIGPIPE's) when the
           progress could not be written, its reader gone"""

import signal

EXIT_RUN_FAILED = 1
EXIT_SETUP = 2
EXIT_JOURNAL = 3
EXIT_UNDECIDED = 4


class SetupError(Exception):
    """Something that stops the comparison before it starts, or stops its runs."""


class JournalError(SetupError):
    """A journal that cannot be written, read or resumed."""


class JournalUnwritable(Exception):
    """A run's line could not be written to the journal, so the run does not count."""

    def __init__(self, path, strerror: str, free: int | None):
        room = "" if free is None else f" ({size_text(free)} free on its disk)"
        super().__init__(f"{path}: {strerror}{room}")


def size_text(size: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{size} bytes"


class RunFailure(Exception):
    """A run that failed one of the checks; the message says which."""


class Interrupted(BaseException):
    """A signal asked the comparison to stop. A BaseException, like KeyboardInterrupt, so
    that no handler of ordinary errors swallows it on its way to the command line."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def status(self) -> int:
        return 128 + self.signum


def os_error_text(error: OSError) -> str:
    """An OSError as "FILE: what went wrong", the way every message names one."""
    return f"{error.filename or ''}: {error.strerror}"


# The programs.
def no_such_program(name, path, in_the_list: bool = False) -> SetupError:
    hint = f" (tools/build {name} builds it)" if in_the_list else ""
    return SetupError(f"{name}: no such program: {path}{hint}")


def is_a_directory(name, path) -> SetupError:
    return SetupError(f"{name}: is a directory, not a program: {path}")


def not_executable(name, path) -> SetupError:
    return SetupError(f"{name}: not executable: {path}")


def needs_wine(name, path) -> SetupError:
    return SetupError(f"{name}: Wine is needed to run {path} (Debian's wine, wine64, wine32:i386)")


def names_shared(names) -> SetupError:
    return SetupError("two programs share a name: " + ", ".join(names) + " (name them: NAME=PATH)")


def name_with_at(name) -> SetupError:
    return SetupError(f"{name}: over placements a program's name may not hold '@', which names its variants")


def no_placements(name, found: int, wanted: int) -> SetupError:
    return SetupError(f"{name}: its build has {found} placement variants, {wanted} asked; "
                      f"tools/build --placements {wanted} {name} builds them")


def program_gone(name, path) -> SetupError:
    return SetupError(f"{name}: no such program any more: {path}")


def program_changed(name, path) -> SetupError:
    return SetupError(f"{name}: {path} has changed since the comparison began (its SHA-256 differs); "
                      f"start a new comparison")


# Wine.
def wine_missing() -> SetupError:
    return SetupError("Wine is needed to run the .exe programs (Debian's wine, wine64, wine32:i386)")


def wine_did_not_start(prefix, error) -> SetupError:
    return SetupError(f"Wine did not start in {prefix}: {error}")


# The journal and the output folder.
def out_is_a_file(folder) -> JournalError:
    return JournalError(f"--out {folder}: is a file, not a folder")


def out_inside_a_file(folder) -> JournalError:
    return JournalError(f"--out {folder}: a part of it is a file, not a folder")


def out_unwritable(folder, error: OSError) -> JournalError:
    return JournalError(f"--out {folder}: cannot write there: {error.strerror}")


def no_journal(folder, error: OSError) -> JournalError:
    return JournalError(f"--resume {folder}: no journal to resume: {error.strerror}")


def not_a_journal_line(path, number) -> JournalError:
    return JournalError(f"{path}:{number}: not a journal line")


def not_a_journal(path) -> JournalError:
    return JournalError(f"{path}: not a comparison's journal")


def journal_of_another_version(path, version) -> JournalError:
    return JournalError(f"{path}: a journal of format {version}, written by another version of the runner, which "
                        f"decided its ratios otherwise; start a new comparison")


def run_record_incomplete(path, error) -> JournalError:
    return JournalError(f"{path}: a run's record is incomplete ({error})")


def settings_incomplete(path, error) -> JournalError:
    return JournalError(f"{path}: its settings are incomplete ({error})")


def run_does_not_fit(path, number, what) -> JournalError:
    return JournalError(f"{path}:{number}: {what}; the journal does not fit its own settings")


def journal_unwritable(path, error: OSError, free: int | None) -> JournalUnwritable:
    return JournalUnwritable(path, error.strerror, free)


def journal_stopped(error: JournalUnwritable, runs: int, folder) -> str:
    return (f"{error}; the runs stop here, and the {runs} already in the journal are safe; "
            f"with room on that disk, tools/compare.py --resume {folder} goes on")


def torn_line_cut(path, size: int) -> str:
    return f"{path}: cut off its last {size} bytes, a run's line cut short as it was written; that run is made again"


def newline_completed(path) -> str:
    return f"{path}: its last line lacked only its newline, which is now added"


def folder_in_use(folder, pid) -> SetupError:
    holder = f" (process {pid})" if pid else ""
    return SetupError(f"--out {folder}: another comparison is running there{holder}; wait for it to end, "
                      f"or give another --out")


def folder_holds_comparison(folder, runs: int) -> SetupError:
    return SetupError(f"--out {folder}: already holds a comparison ({runs} run{'s' * (runs != 1)} in its journal); "
                      f"go on with it: tools/compare.py --resume {folder}; or replace it: add --overwrite")


def finished(folder, runs: int) -> str:
    return (f"compare.py: --resume {folder}: that comparison is finished ({runs} runs), nothing is left to run; "
            f"its exports stand as they were written")


def resume_pin(cpu: int, allowed) -> SetupError:
    return SetupError(f"--resume: the comparison runs pinned to processor {cpu}, which this process may not use "
                      f"(it may use {allowed}); resume it where it began, or start a new comparison")


def output_unwritable(error: OSError) -> str:
    return f"standard output: {error.strerror}"


# What a run's process did, as its failure says it (the checks of its output word their own).
def no_end(timeout: float) -> str:
    return f"no end after {timeout:g} s (ended, with every process it started)"


def holds_output(status: str) -> str:
    return (f"{status}, but a process it started still holds its output open "
            f"(ended, with every process it started)")


def could_not_start(error: OSError, path) -> str:
    interpreter = script_interpreter(path) if error.errno == 2 and path.is_file() else None
    if interpreter is not None:
        return f"could not start: bad interpreter: {interpreter}: no such file"
    return f"could not start: {error.strerror}"


def script_interpreter(path) -> str | None:
    """The interpreter a script's first line names, when it names one."""
    try:
        with open(path, "rb") as script:
            first = script.readline(256)
    except OSError:
        return None
    words = first[2:].split() if first.startswith(b"#!") else []
    return words[0].decode(errors="replace") if words else None


def exit_status_text(status: int) -> str:
    """An exit status as a reader would say it: a negative one is the signal that ended it."""
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}"


# Options that argparse cannot check; each becomes one line through the parser's error().
RESUME_ALONE = "--resume takes the programs and every setting from the journal; give it alone"
REPORT_ALONE = "--report draws a saved comparison from its journal; give it alone"
PIN_NEEDS_LINUX = "--pin needs a host that can pin processes (Linux)"
LAUNCHER_EMPTY = "--launcher: names no command"
MUST_BE_POSITIVE = "must be a finite number more than 0"
PRECISION_RANGE = "must be more than 0 and at most 50 (per cent)"


def must_be_at_least(minimum: int) -> str:
    return f"must be at least {minimum}"


def pin_not_allowed(cpu: int) -> str:
    return f"--pin {cpu}: this process may not run on processor {cpu}"


def launcher_unsplittable(launcher: str, error: ValueError) -> str:
    return f"--launcher {launcher!r}: {error}"


def no_such_reference(reference: str, names) -> str:
    return f"--reference {reference}: not one of {', '.join(names)}"
