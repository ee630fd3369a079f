"""What a good run looks like, checked from its exit status and its two streams."""

import re

PASSES = 50000
PRIME_COUNT = 5133
RESULT = re.compile(r"(-?[0-9]+) primes in (-?[0-9]+) ms\.")


class RunError(Exception):
    """A run that failed one of the checks; the message says which."""


def reported_ms(status: int, stdout: bytes, stderr: bytes, passes: int = PASSES) -> int:
    """The milliseconds a run reported, once every check has passed; raises RunError.
    Only a build made for the timing study runs other than the usual number of passes."""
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
