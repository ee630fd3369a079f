"""Starting the benchmark program with chosen standard streams, and what it must print."""

import contextlib
import dataclasses
import os
import re
import selectors
import subprocess
import time

# A full run; generous, because a sanitizer build or a busy machine is many times slower.
RUN_TIMEOUT = 600
# From start to the header: nothing but process start-up (Wine's included) comes first.
START_TIMEOUT = 60


@dataclasses.dataclass(frozen=True)
class Program:
    path: str
    launcher: str | None
    newline: bytes

    def command(self, args=()):
        prefix = [self.launcher] if self.launcher else []
        return prefix + [self.path, *args]

    @contextlib.contextmanager
    def start(self, args=(), closed_fds=(), **popen):
        """Runs the program for the length of a with-block; file descriptors in closed_fds are
        closed in the child. A run still going at the end of the block is killed, so a hung
        program fails its test instead of hanging it."""
        def close_in_child():
            for fd in closed_fds:
                os.close(fd)
        with subprocess.Popen(self.command(args), preexec_fn=close_in_child if closed_fds else None,
                              **popen) as proc:
            try:
                yield proc
            finally:
                proc.kill()

    def header(self):
        return b"50000 iterations" + self.newline

    def result_pattern(self):
        return re.compile(rb"5133 primes in (-?[0-9]+) ms\." + re.escape(self.newline))

    def output_pattern(self):
        """Exactly the two lines, with any signed decimal for the time."""
        return re.compile(re.escape(self.header()) + self.result_pattern().pattern)


class LineReader:
    """Reads a child's output line by line without ever blocking past a deadline."""

    def __init__(self, stream):
        self._fd = stream.fileno()
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._fd, selectors.EVENT_READ)
        self._buffer = b""

    def pending(self, wait=0.0):
        """True when more output is ready, or the stream has ended, within `wait` seconds."""
        return bool(self._buffer) or bool(self._selector.select(wait))

    def line(self, timeout):
        """The next line with its ending; whatever arrived if the stream ends or time runs out."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                break
            chunk = os.read(self._fd, 4096)
            if not chunk:
                break
            self._buffer += chunk
        line, newline, self._buffer = self._buffer.partition(b"\n")
        return line + newline
