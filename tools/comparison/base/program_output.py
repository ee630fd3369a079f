"""What a benchmark program prints, and how a message quotes it: the one description of
the programs' output that the checks of a run, the figures, the words and the records all
read. A program prints its passes, then its count of primes and the milliseconds the
passes took, and nothing else."""

import re

PASSES = 50000
PRIME_COUNT = 5133
RESULT = re.compile(r"(-?[0-9]+) primes in (-?[0-9]+) ms\.")
HEADER = re.compile(rb"([0-9]+) iterations\r?\n")
# The most of each stream a run keeps, and of that the most a message shows.
KEPT_BYTES = 64 * 1024
SHOWN_BYTES = 200


def announced(stdout: bytes) -> int | None:
    """The passes a run's header announced, where it has one."""
    match = HEADER.match(stdout)
    return int(match[1]) if match else None


ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\", '"': '\\"'}


def as_text(data: bytes | str) -> str:
    """What a program printed, as a reader takes it: text in double quotes, its newlines
    and other controls as escapes, a byte that is no UTF-8 as its \\x code."""
    text = data.decode("utf-8", "surrogateescape") if isinstance(data, bytes) else data

    def one(c: str) -> str:
        if c in ESCAPES:
            return ESCAPES[c]
        if "\udc80" <= c <= "\udcff":  # a byte that was no UTF-8
            return f"\\x{ord(c) - 0xdc00:02x}"
        return f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 else c
    return '"' + "".join(map(one, text)) + '"'


def quoted(line: str) -> str:
    """A line of a program's output, quoted for a message: its start, where it is long."""
    if len(line) <= SHOWN_BYTES:
        return as_text(line)
    return f"{as_text(line[:SHOWN_BYTES])}... ({len(line)} characters in all)"


def shown(data: bytes, size: int | None = None) -> str:
    """A stream's bytes for a message: the start of them, and how much more there was."""
    size = len(data) if size is None else size
    if size <= SHOWN_BYTES:
        return as_text(data)
    return f"{as_text(data[:SHOWN_BYTES])}... ({size} bytes in all)"
