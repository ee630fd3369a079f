"""Every error the comparison can meet, its wording, and the exit status it ends with.

An error is raised where it is found, as one of the classes below with its message made
here, and only the command line turns it into one line on standard error and a status.

Exit statuses:
  0  every run passed its checks
  1  a run failed one (the table and the exports still show the rest)
  2  the comparison could not start, or an export could not be written
  128 + N  signal N (SIGINT, SIGTERM) ended it"""

import signal

EXIT_RUN_FAILED = 1
EXIT_SETUP = 2


class SetupError(Exception):
    """Something that stops the comparison before it starts, or stops its runs."""


class JournalError(SetupError):
    """A journal that cannot be written, read or resumed."""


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
def no_such_program(name, path) -> SetupError:
    return SetupError(f"{name}: no such program: {path}")


def is_a_directory(name, path) -> SetupError:
    return SetupError(f"{name}: is a directory, not a program: {path}")


def not_executable(name, path) -> SetupError:
    return SetupError(f"{name}: not executable: {path}")


def needs_wine(name, path) -> SetupError:
    return SetupError(f"{name}: Wine is needed to run {path} (Debian's wine, wine64, wine32:i386)")


def names_shared(names) -> SetupError:
    return SetupError("two programs share a name: " + ", ".join(names) + " (name them: NAME=PATH)")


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


def run_record_incomplete(path, error) -> JournalError:
    return JournalError(f"{path}: a run's record is incomplete ({error})")


def settings_incomplete(path, error) -> JournalError:
    return JournalError(f"{path}: its settings are incomplete ({error})")


# What a run's process did, as its failure says it (the checks of its output word their own).
def no_end(timeout: float) -> str:
    return f"no end after {timeout:g} s (killed with its process group)"


def holds_output(status: int | None) -> str:
    return (f"exit status {status}, but a process it started still holds its output open "
            f"(ended with its process group)")


def could_not_start(error: OSError) -> str:
    return f"could not start: {error.strerror}"


# Options that argparse cannot check; each becomes one line through the parser's error().
RESUME_ALONE = "--resume takes the programs and every setting from the journal; give it alone"
PIN_NEEDS_LINUX = "--pin needs a host that can pin processes (Linux)"
LAUNCHER_EMPTY = "--launcher: names no command"
MUST_BE_POSITIVE = "must be a finite number more than 0"


def must_be_at_least(minimum: int) -> str:
    return f"must be at least {minimum}"


def pin_not_allowed(cpu: int) -> str:
    return f"--pin {cpu}: this process may not run on processor {cpu}"


def launcher_unsplittable(launcher: str, error: ValueError) -> str:
    return f"--launcher {launcher!r}: {error}"


def no_such_reference(reference: str, names) -> str:
    return f"--reference {reference}: not one of {', '.join(names)}"
