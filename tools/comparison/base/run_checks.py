"""What a good run looks like, checked from its exit status, its two streams and how long
the process lived, by the runs as they end and by a journal's reader alike. Each check's
wording stands beside it, so that a new check is a few lines here and nowhere else: a
run's failure is kept in its record as these words (what its processes did is said in
running/checks.py)."""

import re
import signal

from .errors import RunFailure
from .program_output import HEADER, PASSES, PRIME_COUNT, RESULT, quoted, shown
from .timing import PRINTED, WALL, NoTime, Timing, printed_ms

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
