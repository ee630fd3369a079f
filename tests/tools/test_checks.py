"""The checks on one run, against real recorded output and damaged copies of it."""

import pytest

from conftest import RECORDED
from comparison.base.program_output import announced, quoted, shown
from comparison.base.run_checks import check_run, check_time, reported_ms
from comparison.base.errors import RunFailure
from comparison.base.model import Output

LF, CRLF = RECORDED["native-gcc"], RECORDED["tarn64"]


def test_recorded_outputs_give_their_reported_time():
    assert reported_ms(0, LF, b"") == int(LF.split(b" in ")[1].split()[0])
    assert reported_ms(0, CRLF, b"") == int(CRLF.split(b" in ")[1].split()[0])


@pytest.mark.parametrize("text, ms", [
    (b"50000 iterations\n5133 primes in 0 ms.\n", 0),
    (b"50000 iterations\r\n5133 primes in -3 ms.\r\n", -3),
    (b"50000 iterations\n5133 primes in 2147483647 ms.\n", 2147483647),
])
def test_edge_values_of_the_time(text, ms):
    assert reported_ms(0, text, b"") == ms


def test_a_study_build_announces_its_own_number_of_passes():
    text = b"12500 iterations\n5133 primes in 1234 ms.\n"
    assert reported_ms(0, text, b"", passes=12500) == 1234
    with pytest.raises(RunFailure, match="expected '50000 iterations'"):
        reported_ms(0, text, b"")
    # A Windows build's header ends in CR LF: its count is read all the same, for the
    # table's unit.
    for newline in (b"\n", b"\r\n"):
        assert announced(b"12500 iterations" + newline + b"5133 primes in 1234 ms." + newline) == 12500


# Output beyond what is kept fails the run, whichever stream it went to, and says how much.
@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_output_beyond_what_is_kept_fails_the_run(stream):
    streams = {"stdout": Output(CRLF, len(CRLF)), "stderr": Output(b"", 0), stream: Output(b"x" * 100, 10**6)}
    with pytest.raises(RunFailure, match=f"{10**6 if stream == 'stdout' else '[0-9]+'} bytes to standard output "
                                         f"and {10**6 if stream == 'stderr' else '[0-9]+'} to standard error"):
        check_run(0, streams["stdout"], streams["stderr"], 10.0)


FAILURES = [
    ("nonzero status", 3, LF, b"", "exit status 3"),
    ("killed by a signal", -11, LF, b"", "killed by SIGSEGV"),
    ("anything on stderr", 0, LF, b"warning\n", "standard error"),
    ("only white space on stderr", 0, LF, b" \r\n", "standard error"),
    ("wrong count", 0, LF.replace(b"5133", b"5132"), b"", "counted 5132 primes, expected 5133"),
    ("wrong header", 0, CRLF.replace(b"50000", b"5000", 1), b"", "header is \"5000 iterations\""),
    ("truncated after the header", 0, CRLF.split(b"\n")[0] + b"\n", b"", "1 line of output, expected 2"),
    ("truncated result line", 0, LF[:-6], b"", "does not end with a complete line"),
    ("no output: not this benchmark's", 0, b"", b"", "not one of this benchmark's programs: expected '50000 "
     "iterations' then 'N primes in M ms.', and it printed \"\""),
    ("another program's output", 0, b"hello\n", b"", "not one of this benchmark's programs"),
    ("a result line alone", 0, LF.split(b"\n", 1)[1], b"", "1 line of output, expected 2"),
    ("blank header", 0, b"\n" + LF.split(b"\n", 1)[1], b"", "header is \"\", expected '50000 iterations'"),
    ("result line twice, no header", 0, LF.split(b"\n", 1)[1] * 2, b"", "header is \"5133 primes in"),
    ("an extra line", 0, LF + b"more\n", b"", "3 lines of output"),
    ("result without the unit", 0, b"50000 iterations\n5133 primes in 12.\n", b"", "is not 'N primes in N ms.'"),
    ("time that is not a number", 0, b"50000 iterations\n5133 primes in 1e3 ms.\n", b"", "is not"),
    ("not text", 0, b"50000 iterations\n\xff\n", b"", "not plain text"),
]


@pytest.mark.parametrize("status, stdout, stderr, message",
                         [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failed_check_says_which(status, stdout, stderr, message):
    with pytest.raises(RunFailure, match=message.replace("(", r"\(").replace(".", r"\.")):
        reported_ms(status, stdout, stderr)


@pytest.mark.parametrize("ms, wall_s, message", [
    (0, 5.0, "reported 0 ms, and the passes cannot take no time"),
    (-5, 5.0, "reported -5 ms"),
    (1000, 0.003, "reported 1000 ms, but the process lived only 3 ms"),
    (10**26, 5.0, "reported 100000000000000000000000000 ms, but the process lived only 5000 ms"),
    (5003, 5.0, "reported 5003 ms, but the process lived only 5000 ms"),
])
def test_impossible_times_fail_the_check(ms, wall_s, message):
    with pytest.raises(RunFailure, match=message):
        check_time(ms, wall_s)


@pytest.mark.parametrize("ms, wall_s", [(1, 0.001), (5000, 5.3), (5002, 5.0)])
def test_possible_times_pass(ms, wall_s):
    # Up to 2 ms over the process's life: each of two readings is truncated to a millisecond.
    assert check_time(ms, wall_s) == ms


@pytest.mark.parametrize("data, text", [
    (b"ok\n", '"ok\\n"'),
    (b"/usr/bin/sleep: missing operand\nTry 'x'\r\n", '"/usr/bin/sleep: missing operand\\nTry \'x\'\\r\\n"'),
    (b'say "\x1b[2J" \xff caf\xc3\xa9', '"say \\"\\x1b[2J\\" \\xff caf\u00e9"'),
])
def test_output_is_shown_as_text_with_its_escapes(data, text):
    assert shown(data) == text


def test_long_output_is_shown_shortened():
    assert shown(b"x" * 500, 10**8) == f'"{"x" * 200}"... (100000000 bytes in all)'
    assert quoted("y" * 10_000).endswith('"... (10000 characters in all)')
