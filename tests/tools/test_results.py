"""From runs to results and their text: the reference, the order, failures kept apart,
and the exact table, CSV and Markdown a reader sees."""

import csv
import io

import pytest

from comparison import report
from comparison.results import UnusableReference, analyze
from comparison.runner import Run


def run(program, round_number, ms, wall=None, error=None, stdout=b""):
    return Run(program, round_number, 1, wall if wall is not None else ms / 1000 + 0.05,
               0 if error is None else 1, stdout, b"", None if error else ms, error)


RUNS = [
    run("tarn64", 0, 6000),  # warm-up: never counted
    *(run("tarn64", i, ms) for i, ms in enumerate([5000, 5010, 4990, 5000, 5020], 1)),
    *(run("scree64", i, ms) for i, ms in enumerate([5500, 5490, 5510, 5500, 5530], 1)),
    run("tarn32", 1, 0, error="counted 5132 primes, expected 5133", stdout=b"50000 iterations\n5132 primes in 1 ms.\n"),
]
NAMES = ["scree64", "tarn32", "tarn64"]


def test_fastest_is_the_reference_and_comes_first_failed_last():
    results, reference = analyze(NAMES, RUNS, None, seed=1)
    assert reference == "tarn64"
    assert [r.name for r in results] == ["tarn64", "scree64", "tarn32"]
    tarn64, scree64, tarn32 = results
    assert (tarn64.summary.runs, tarn64.summary.median, tarn64.ratio) == (5, 5000, None)
    assert scree64.ratio.value == pytest.approx(1.1)
    assert (tarn32.summary, tarn32.warnings, len(tarn32.failures)) == (None, ("no counted runs",), 1)


def test_a_chosen_reference():
    results, reference = analyze(NAMES, RUNS, "scree64", seed=1)
    assert reference == "scree64"
    assert results[0].ratio.value == pytest.approx(5000 / 5500)


@pytest.mark.parametrize("name, message", [("nope", "no program named 'nope'"), ("tarn32", "no counted runs")])
def test_a_reference_that_cannot_serve(name, message):
    with pytest.raises(UnusableReference, match=message):
        analyze(NAMES, RUNS, name, seed=1)


def test_plain_table():
    results, reference = analyze(NAMES, RUNS, None, seed=1)
    assert report.plain_table(results, reference) == """\
program  runs  median ms   min   max      mean ± sd    CV         vs reference  wall s  launch ms  notes
-------  ----  ---------  ----  ----  -------------  ----  -------------------  ------  ---------  -----------------------------------------------------------
tarn64      5       5000  4990  5020  5004.0 ± 11.4  0.2%        1 (reference)    5.05         50
scree64     5       5500  5490  5530  5506.0 ± 15.2  0.3%  1.100 (1.096-1.104)    5.55         50
tarn32      0          -     -     -              -     -                    -       -          -  no counted runs; failed: counted 5132 primes, expected 5133
"""


def test_failures_name_the_program_and_show_its_output():
    results, _ = analyze(NAMES, RUNS, None, seed=1)
    assert report.failure_lines(results) == [
        "tarn32 failed in round 1: counted 5132 primes, expected 5133; "
        "stdout b'50000 iterations\\n5132 primes in 1 ms.\\n', stderr b''"]


def test_summary_csv_has_a_row_per_program():
    results, reference = analyze(NAMES, RUNS, None, seed=1)
    rows = list(csv.DictReader(io.StringIO(report.summary_csv(results, reference))))
    assert [(r["program"], r["runs"], r["median_ms"], r["ratio"], r["reference"]) for r in rows] == [
        ("tarn64", "5", "5000", "1", "1"), ("scree64", "5", "5500", "1.1", "0"), ("tarn32", "0", "", "", "0")]


def test_markdown_has_the_relative_column():
    results, reference = analyze(NAMES, RUNS, None, seed=1)
    record = {"rounds": 5, "warmup": 1, "seed": 1, "programs": [],
              "metadata": {"cpu_model": "cpu", "cpu_count": 2, "os": "os", "wine": None}}
    text = report.markdown(results, reference, record)
    assert "| vs reference | relative | wall s |" in text
    assert "| 1 (reference) | reference |" in text
    assert "| 1.100 (1.096-1.104) | +10.0 % |" in text
    assert "- tarn32 failed in round 1: counted 5132 primes" in text
