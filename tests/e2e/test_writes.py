"""Each line leaves the program as one write, whether standard output is a console, a pipe
or a file: counted with strace on every process the run starts (under Wine, the console's
own writes come from its host process)."""

import os
import pty
import re
import subprocess

import pytest

from program import RUN_TIMEOUT

# The first line of each write to a file descriptor, with the file strace -y names.
WRITE = re.compile(r'^\d+ +(?:write|writev|pwrite64|pwritev2?)\(\d+<([^>]*)>, (.*)$', re.M)


def traced_writes(strace, program, tmp_path, stdout, target):
    """Runs the program under strace; returns what each write to `target` wrote, as strace
    shows it."""
    trace = tmp_path / "trace"
    command = [strace, "-f", "-y", "-qq", "-e", "trace=write,writev,pwrite64,pwritev,pwritev2",
               "-o", str(trace), *program.command()]
    # LeakSanitizer cannot work under ptrace and fails the run if asked to; the sanitizer
    # build's other tests check for leaks.
    env = {**os.environ, "ASAN_OPTIONS": "detect_leaks=0"}
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=RUN_TIMEOUT, env=env)
    assert (done.returncode, done.stderr) == (0, b"")
    return [data for name, data in WRITE.findall(trace.read_text(errors="replace")) if name == target]


def console(tmp_path):
    """A pseudo-terminal, as a console window would be; its other end is read by nobody
    but the kernel's buffer, which two lines do not fill."""
    controller, terminal = pty.openpty()
    return terminal, os.ttyname(terminal), lambda: (os.close(terminal), os.close(controller))


def pipe(tmp_path):
    read_end, write_end = os.pipe()
    # Drained after the run; two lines fit in any pipe's buffer.
    return write_end, f"pipe:[{os.fstat(write_end).st_ino}]", lambda: (os.close(write_end), os.close(read_end))


def file(tmp_path):
    path = tmp_path / "stdout.txt"
    handle = path.open("wb")
    return handle.fileno(), str(path), handle.close


@pytest.mark.parametrize("make_stdout", [console, pipe, file], ids=["console", "pipe", "file"])
def test_each_line_is_one_write(strace, program, tmp_path, make_stdout):
    fd, target, close = make_stdout(tmp_path)
    try:
        writes = traced_writes(strace, program, tmp_path, fd, target)
    finally:
        close()
    assert len(writes) == 2, writes
    assert "50000 iterations" in writes[0] and "5133 primes in" in writes[1], writes
