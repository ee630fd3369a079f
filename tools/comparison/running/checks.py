"""What a good run looks like, checked from its exit status, its two streams and how long
the process lived; and what a run that failed is said to have done. Each check's wording
stands beside it, so that a new check is a few lines here and nowhere else: a run's failure
is kept in its record as these words."""

import re
import signal

from ..errors import RunFailure
from ..program_output import HEADER, PASSES, PRIME_COUNT, RESULT, quoted, shown
from ..timing import PRINTED, WALL, NoTime, Timing, printed_ms
from . import procfs

# How much longer than the process's own wall time a reported time may be: each of the
# program's two clock readings is truncated to a whole millisecond.
CLOCK_STEP_ALLOWANCE_MS = 2
# What a run is called whose output has nothing of the benchmark's in it.
FOREIGN = "not one of this benchmark's programs"


def check_run(status: int | None, stdout, stderr, wall_s: float, passes: int = PASSES,
              timing: Timing = Timing()) -> float:
    """The milliseconds a run is compared by, once every check of what it did has passed;
    raises RunFailure naming the first that failed. stdout and stderr are model.Output."""
    if timing.benchmark:
        if stdout.cut or stderr.cut:
            raise RunFailure(f"printed {stdout.size} bytes to standard output and {stderr.size} to "
                             f"standard error, more than the two lines")
        ms = check_time(reported_ms(status, stdout.kept, stderr.kept, passes), wall_s)
    else:
        ms = timed_ms(status, stdout, wall_s, timing)
    if timing.matches is not None and re.search(timing.matches, text_of(stdout.kept)) is None:
        raise RunFailure(f"its output holds nothing that --output-matches {timing.matches!r} finds: it printed "
                         f"{shown(stdout.kept, stdout.size)}")
    return ms


def text_of(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def timed_ms(status: int | None, stdout, wall_s: float, timing: Timing) -> float:
    """A run's time by the wall clock of its process, or by the time it printed."""
    if timing.status is not None and status != timing.status:
        asked = "" if timing.status == 0 else f", where {timing.status} is asked"
        raise RunFailure(exit_status_text(status) + asked)
    if timing.by == WALL:
        return wall_s * 1000
    assert timing.by == PRINTED
    try:
        ms = printed_ms(timing.pattern, text_of(stdout.kept))
    except NoTime as none:
        raise RunFailure(f"its output holds {none} (--time-from {timing.pattern!r}): it printed "
                         f"{shown(stdout.kept, stdout.size)}") from None
    return check_time(ms, wall_s)


def masked(data: bytes, timing: Timing) -> bytes:
    """A run's output with its time taken out, for one run's to be held to another's."""
    text = text_of(data)
    if timing.benchmark:
        text = RESULT.sub(lambda found: f"{found.group(1)} primes in … ms.", text)
    elif timing.by == PRINTED:
        found = re.search(timing.pattern, text)
        if found is not None:
            text = text[:found.start(1)] + "…" + text[found.end(1):]
    return text.encode("utf-8", "surrogateescape")


def not_the_references(stdout: bytes, expected: bytes, timing: Timing) -> str | None:
    """Why a run's output is not the reference's (--same-output), or None."""
    if masked(stdout, timing) == masked(expected, timing):
        return None
    return f"its output is not the reference's: it printed {shown(stdout)}, the reference {shown(expected)}"


def reported_ms(status: int, stdout: bytes, stderr: bytes, passes: int = PASSES) -> int:
    """The milliseconds a run reported, once every check of its output has passed; raises
    RunFailure. Only a build made for the timing study runs other than the usual number of
    passes."""
    if status != 0:
        raise RunFailure(exit_status_text(status))
    if stderr:
        raise RunFailure("wrote to standard error")
    try:
        text = stdout.decode("ascii")
    except UnicodeDecodeError:
        raise RunFailure("output is not plain text") from None
    # Windows programs end their lines with CR LF, native ones with LF.
    lines = text.replace("\r\n", "\n").split("\n")
    if not any(HEADER.match(f"{line}\n".encode()) or RESULT.fullmatch(line) for line in lines):
        raise RunFailure(f"{FOREIGN}: expected '{passes} iterations' then 'N primes in M ms.', "
                         f"and it printed {shown(stdout)}")
    if lines[-1] != "":
        raise RunFailure("output does not end with a complete line")
    lines.pop()
    if len(lines) != 2:
        raise RunFailure(f"{len(lines)} line{'s' * (len(lines) != 1)} of output, expected 2")
    header, result = lines
    if header != f"{passes} iterations":
        raise RunFailure(f"header is {quoted(header)}, expected '{passes} iterations'")
    match = RESULT.fullmatch(result)
    if match is None:
        raise RunFailure(f"result line {quoted(result)} is not 'N primes in N ms.'")
    count, ms = int(match[1]), int(match[2])
    if count != PRIME_COUNT:
        raise RunFailure(f"counted {count} primes, expected {PRIME_COUNT}")
    return ms


def check_time(ms: float, wall_s: float) -> float:
    """The reported time, if it could be true of a process that lived wall_s seconds;
    raises RunFailure. The programs time themselves with the wall clock, which can jump."""
    said = ms if isinstance(ms, int) else f"{ms:.6g}"
    if ms <= 0:
        raise RunFailure(f"reported {said} ms, and the passes cannot take no time (did the wall clock jump?)")
    lived_ms = wall_s * 1000
    if ms > lived_ms + CLOCK_STEP_ALLOWANCE_MS:
        raise RunFailure(f"reported {said} ms, but the process lived only {lived_ms:.0f} ms "
                         f"(did the wall clock jump?)")
    return ms


def exit_status_text(status: int) -> str:
    """An exit status as a reader would say it: a negative one is the signal that ended it."""
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}"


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
