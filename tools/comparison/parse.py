"""What a good run looks like, checked from its exit status, its two streams and how long
the process lived."""

import re

PASSES = 50000
PRIME_COUNT = 5133
RESULT = re.compile(r"(-?[0-9]+) primes in (-?[0-9]+) ms\.")
# How much longer than the process's own wall time a reported time may be: each of the
# program's two clock readings is truncated to a whole millisecond.
CLOCK_STEP_ALLOWANCE_MS = 2
# The most of each stream a run keeps, and of that the most a message shows.
KEPT_BYTES = 64 * 1024
SHOWN_BYTES = 200


class RunError(Exception):
    """A run that failed one of the checks; the message says which."""


def reported_ms(status: int, stdout: bytes, stderr: bytes, passes: int = PASSES) -> int:
    """The milliseconds a run reported, once every check of its output has passed; raises
    RunError. Only a build made for the timing study runs other than the usual number of
    passes."""
    if status != 0:
        raise RunError(f"exit status {status}")
    if stderr:
        raise RunError("wrote to standard error")
    try:
        text = stdout.decode("ascii")
    except UnicodeDecodeError:
        raise RunError("output is not plain text") from None
    # Windows programs end their lines with CR LF, native ones with LF.
    lines = text.replace("\r\n", "\n").split("\n")
    if lines[-1] != "":
        raise RunError("output does not end with a complete line")
    lines.pop()
    if len(lines) != 2:
        raise RunError(f"{len(lines)} lines of output, expected 2")
    header, result = lines
    if header != f"{passes} iterations":
        raise RunError(f"header is {header!r}, expected '{passes} iterations'")
    match = RESULT.fullmatch(result)
    if match is None:
        raise RunError(f"result line {result!r} is not 'N primes in N ms.'")
    count, ms = int(match[1]), int(match[2])
    if count != PRIME_COUNT:
        raise RunError(f"counted {count} primes, expected {PRIME_COUNT}")
    return ms


def check_time(ms: int, wall_s: float) -> int:
    """The reported time, if it could be true of a process that lived wall_s seconds;
    raises RunError. The programs time themselves with the wall clock, which can jump."""
    if ms <= 0:
        raise RunError(f"reported {ms} ms, and the passes cannot take no time (did the wall clock jump?)")
    lived_ms = wall_s * 1000
    if ms > lived_ms + CLOCK_STEP_ALLOWANCE_MS:
        raise RunError(f"reported {ms} ms, but the process lived only {lived_ms:.0f} ms "
                       f"(did the wall clock jump?)")
    return ms


def shown(data: bytes, size: int | None = None) -> str:
    """A stream's bytes for a message: the start of them, and how much more there was."""
    size = len(data) if size is None else size
    if size <= SHOWN_BYTES:
        return repr(data)
    return f"{data[:SHOWN_BYTES]!r}... ({size} bytes in all)"
