"""What a run that failed is said to have done with its processes: what was ended, what held
its output or its processor, what stopped the runner, what never started. Each wording
stands beside its case, kept in the run's record as these words; the checks of a run's
output are base/run_checks.py."""

import re
import signal

from ..base.program_output import quoted
from ..base.run_checks import exit_status_text, text_of
from ..system import procfs


# What a run's process did, as its failure says it: what was ended, and only that.
def ended_text(left: list[int]) -> str:
    if not left:
        return "ended, with every process it started"
    return (f"ended, but for {len(left)} process{'es' * (len(left) != 1)} that would not end: "
            f"{', '.join(map(procfs.label, left))}")


def no_end(timeout: float, left: list[int] = ()) -> str:
    return f"no end after {timeout:g} s ({ended_text(left)})"


def holds_output(status: int, left: list[int] = ()) -> str:
    return f"{exit_status_text(status)}, but a process it started still holds its output open ({ended_text(left)})"


def left_running(left: list[int]) -> str:
    return (f"left {len(left)} process{'es' * (len(left) != 1)} running that would not end: "
            f"{', '.join(map(procfs.label, left))}")


def left_processor(cpu: int, seen: set[int]) -> str:
    others = ", ".join(map(str, sorted(seen - {cpu})))
    return (f"it left its processor: pinned to {cpu}, it ran on {others} too (it set its own affinity), so "
            f"its time is not of its lane's processor")


def signalled_runner(signums: list[int], left: list[int] = ()) -> str:
    names = ", ".join(sorted({signal.Signals(s).name for s in signums}))
    return (f"it sent the runner {names}, which only the user may send it: a run may not stop "
            f"the comparison ({ended_text(left)})")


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


# What a launcher says where it never started the program at all (Wine's loader, or its
# start of a Windows program): seen once in six remote comparisons as "ShellExecuteEx
# failed: Internal error", and gone at the next run. Such a run says nothing of the
# program, and is made again once.
NOT_STARTED = re.compile(rb"^(ShellExecuteEx failed|wine: (could not load|failed to|cannot find|Bad EXE format))"
                         rb"[^\n]{0,200}", re.MULTILINE)


def never_started(status: int | None, stdout, stderr) -> str | None:
    """The launcher's line where a run failed before its program printed anything because
    the launcher could not start it; None for a run whose program ran."""
    if status == 0 or stdout.size:
        return None
    found = NOT_STARTED.search(stderr.kept)
    return None if found is None else text_of(found.group(0)).strip()


def never_started_twice(first: str, second: str) -> str:
    return f"its launcher did not start it, twice: {quoted(first)}, then {quoted(second)}"
