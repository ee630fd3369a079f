"""The performance study's own arithmetic: reading callgrind's counts and fitting times."""

import pytest

import study

# The shape of a callgrind output file, trimmed: compressed names, a call whose inclusive
# cost must not count as the caller's own, and relative positions.
CALLGRIND = """\
version: 1
events: Ir Dw Bc
fn=(1) main
0x10 5 1 0
cfn=(2) count_primes_pass(std::span<unsigned char, 50001ul>)
calls=2 0x20
0x11 900 250 300
fn=(2)
0x20 400 100 120
+4 50 25 30
cfn=(3) memset
calls=2 0x30
* 70 70 0
fn=(3)
0x30 70 70 0
"""


def test_self_cost_leaves_out_callees_and_other_functions():
    assert study.callgrind_self_cost(CALLGRIND, "count_primes_pass") == {"Ir": 450, "Dw": 125, "Bc": 150}
    assert study.callgrind_self_cost(CALLGRIND, "main") == {"Ir": 5, "Dw": 1, "Bc": 0}


def test_line_fit_gives_slope_and_intercept():
    slope, intercept = study.fit_line([(12500, 1300), (25000, 2550), (50000, 5050), (100000, 10050)])
    assert slope == pytest.approx(0.1)
    assert intercept == pytest.approx(50)


@pytest.mark.parametrize("pin, pinned", [("auto", True), (None, False)])
def test_the_studies_time_their_programs_in_one_lane_pinned_as_asked(tmp_path, pin, pinned):
    from comparison.running import naming
    paths = []
    for name, ms in (("a", 5), ("b", 6)):
        path = tmp_path / name
        path.write_text(f"#!/bin/sh\nread line\nsleep 0.02\necho '50000 iterations'\necho '5133 primes in {ms} ms.'\n")
        path.chmod(0o755)
        paths.append(path)
    runs = study.time_all(naming.make_programs(paths, None), 2, 1, pin)
    assert len(runs) == 2 * 3 and {r.error for r in runs} == {None}
    assert all((r.cpu is not None) == pinned for r in runs)
