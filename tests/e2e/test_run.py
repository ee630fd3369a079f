"""The built program from the outside: exactly two lines on standard output, nothing on
standard error and status 0, whatever its arguments and whatever state its standard
streams are in; each line visible as soon as it is written."""

import dataclasses
import os
import subprocess
import time

import pytest

from program import RUN_TIMEOUT, START_TIMEOUT, LineReader


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    stdin: bytes | str = b""  # bytes to feed, or "closed"
    args: tuple = ()
    stdout: str = "pipe"  # "pipe", "file", "full" (/dev/full) or "closed"


CASES = [
    Case("stdin at end of file"),
    Case("stdin closed", stdin="closed"),
    Case("stdin one character", stdin=b"x"),
    Case("stdin a line", stdin=b"any key will do\n"),
    Case("stdin binary bytes", stdin=bytes(range(256))),
    Case("many arguments", args=tuple(f"arg{i}" for i in range(500))),
    Case("odd arguments", args=("", "-h", "--help", "%s%n%d", "two words", "-")),
    Case("non-UTF-8 argument", args=(b"\xff\xfe\x80",)),
    Case("stdout to a file", stdout="file"),
    Case("stdout to a full device", stdout="full"),
    Case("stdout closed", stdout="closed"),
]


def run_case(program, case, tmp_path):
    """Runs one case; returns the status, what reached standard output, and standard error."""
    closed = [fd for fd, state in ((0, case.stdin), (1, case.stdout)) if state == "closed"]
    out_path = tmp_path / "stdout.txt"
    targets = {"pipe": subprocess.PIPE, "closed": subprocess.DEVNULL,
               "file": out_path.open("wb"), "full": open("/dev/full", "wb")}
    stdin = subprocess.DEVNULL if case.stdin == "closed" else subprocess.PIPE
    try:
        with program.start(case.args, closed_fds=closed, stdin=stdin,
                           stdout=targets[case.stdout], stderr=subprocess.PIPE) as proc:
            out, err = proc.communicate(None if case.stdin == "closed" else case.stdin,
                                        timeout=RUN_TIMEOUT)
    finally:
        targets["file"].close()
        targets["full"].close()
    return proc.returncode, out_path.read_bytes() if case.stdout == "file" else out, err


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_prints_two_lines_and_ends_with_status_0(program, case, tmp_path):
    status, out, err = run_case(program, case, tmp_path)
    assert (status, err) == (0, b"")
    if case.stdout in ("pipe", "file"):
        assert program.output_pattern().fullmatch(out), out


def test_reader_that_leaves_after_the_header_does_not_change_the_status(program):
    """A write to a pipe nobody reads any more fails quietly; the run still ends with 0."""
    with program.start(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert LineReader(proc.stdout).line(START_TIMEOUT) == program.header()
        proc.stdout.close()
        status = proc.wait(timeout=RUN_TIMEOUT)
        err = proc.stderr.read()
    assert (status, err) == (0, b"")


# How far the reported time may differ from the time a reader sees pass between the two
# lines: each of the program's two readings is truncated to a whole millisecond (up to 1
# ms either way in all), and each line takes its time to reach the reader once written,
# longer on a loaded machine. Every fault this guards against is off by far more: a
# negative time, none at all, or a clock that runs ten times too slow.
SEEN_TOLERANCE_MS = 2 + 250


def test_each_line_reaches_a_reader_as_soon_as_it_is_written(program):
    with program.start(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        out = LineReader(proc.stdout)
        # The header arrives while the workload is still running: nothing follows it yet.
        assert out.line(START_TIMEOUT) == program.header()
        header_seen = time.monotonic()
        assert not out.pending() and proc.poll() is None, "result came with the header"

        # The result arrives while the program waits for input, and it keeps waiting.
        result = program.result_pattern().fullmatch(out.line(RUN_TIMEOUT))
        seen_ms = (time.monotonic() - header_seen) * 1000
        assert result
        assert not out.pending(wait=0.5) and proc.poll() is None, "did not wait for input"

        # Only the passes lie between the lines, so the time reported is the time seen.
        reported_ms = int(result[1])
        assert abs(reported_ms - seen_ms) <= SEEN_TOLERANCE_MS, \
            f"reported {reported_ms} ms, but {seen_ms:.0f} ms passed between the lines"

        # One character ends the wait.
        proc.stdin.write(b"x")
        proc.stdin.flush()
        status = proc.wait(timeout=START_TIMEOUT)
        assert (status, out.line(0), proc.stderr.read()) == (0, b"", b"")


# Long enough that a clock started before the header was written would show it far beyond
# the tolerance.
BLOCKED_S = 1.5


def full_pipe():
    """A pipe whose buffer is already full: the next write to it waits for the reader.
    Returns both ends and how many bytes fill it."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filled = 0
    try:
        while True:
            # Pipe writes of up to 4096 bytes go in whole or not at all.
            filled += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end, filled


def test_a_header_that_cannot_be_written_yet_is_not_timed(program):
    """The clock starts once the header has been written: a reader that makes room for it
    only after a while does not lengthen the time reported."""
    read_end, write_end, filled = full_pipe()
    with open(read_end, "rb", buffering=0) as reader, \
            program.start(stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE) as proc:
        os.close(write_end)
        time.sleep(BLOCKED_S)
        while filled:
            filled -= len(reader.read(filled))
        out = LineReader(reader)
        assert out.line(START_TIMEOUT) == program.header()
        header_seen = time.monotonic()
        result = program.result_pattern().fullmatch(out.line(RUN_TIMEOUT))
        seen_ms = (time.monotonic() - header_seen) * 1000
        assert result
        reported_ms = int(result[1])
        assert abs(reported_ms - seen_ms) <= SEEN_TOLERANCE_MS, \
            f"reported {reported_ms} ms, but {seen_ms:.0f} ms passed between the lines"
        proc.stdin.close()
        assert proc.wait(timeout=START_TIMEOUT) == 0
