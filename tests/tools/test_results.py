"""From runs to results and their text: the reference, the order, failures kept apart,
and the exact table, CSV and Markdown a reader sees."""

import pytest

from comparison import report
from comparison.analysis import analyze
from comparison.exports import Comparison, report_md, runs_csv, summary_csv
from comparison.model import Output, Run
from comparison.settings import Settings

OUT = b"50000 iterations\n5133 primes in 1 ms.\n"


def run(program, round_number, ms, wall=None, error=None, stdout=OUT, busy=0.05):
    return Run(program, round_number, round_number, 1, wall if wall is not None else ms / 1000 + 0.05,
               0 if error is None else 1, Output(stdout, len(stdout)), Output(b"", 0),
               None if error else ms, error, busy)


RUNS = [
    run("tarn64", 0, 6000),  # warm-up: never counted
    *(run("tarn64", i, ms) for i, ms in enumerate([5000, 5010, 4990, 5000, 5020, 5005, 4995, 5000], 1)),
    *(run("scree64", i, ms, busy=0.6 if i == 5 else 0.05)
      for i, ms in enumerate([5500, 5490, 5510, 5500, 5530, 5505, 5495, 5520], 1)),
    run("tarn32", 1, 0, error="counted 5132 primes, expected 5133", stdout=b"50000 iterations\n5132 primes in 1 ms.\n"),
]
NAMES = ["scree64", "tarn32", "tarn64"]


def test_fastest_is_the_reference_and_comes_first_failed_last():
    analysis = analyze(NAMES, RUNS, None, 0.02)
    assert analysis.reference == "tarn64" and analysis.reference_problem is None
    assert [r.name for r in analysis.results] == ["tarn64", "scree64", "tarn32"]
    tarn64, scree64, tarn32 = analysis.results
    assert (tarn64.summary.runs, tarn64.summary.median, tarn64.ratio, tarn64.verdict) == (8, 5000, None, "reference")
    assert scree64.ratio.value == pytest.approx(1.1, abs=1e-3) and scree64.verdict == "slower"
    assert (tarn32.summary, tarn32.warnings, len(tarn32.failures)) == (None, ("no counted runs",), 1)


def test_a_program_that_failed_is_never_the_reference_by_default():
    runs = [*(run("quick", i, 4000) for i in range(1, 7)), run("quick", 7, 0, error="exit status 1"),
            *(run("steady", i, 5000) for i in range(1, 8))]
    analysis = analyze(["quick", "steady"], runs, None, 0.02)
    assert analysis.reference == "steady"
    assert next(r for r in analysis.results if r.name == "quick").verdict == "faster"


@pytest.mark.parametrize("asked, problem", [
    ("tarn32", "the reference tarn32 failed a run, so no ratios are given"),
    ("nope", "no program named 'nope' to compare against"),
])
def test_a_reference_that_cannot_serve_leaves_out_the_ratios_only(asked, problem):
    analysis = analyze(NAMES, RUNS, asked, 0.02)
    assert analysis.reference_problem == problem
    assert all(r.ratio is None and r.verdict is None for r in analysis.results)
    assert [r.summary.median for r in analysis.results if r.summary] == [5000, 5502.5]


def test_what_was_checked_is_said():
    assert analyze(NAMES, RUNS, None, 0.02).checked == (
        "18 runs checked: 17 printed 50000 iterations and 5133 primes, status 0; 1 failed (listed below)")
    assert analyze(["tarn64"], RUNS[:9], None, 0.02).checked == (
        "9 runs checked: each printed 50000 iterations and 5133 primes, status 0")


def busy_comparison(rounds, busy_program, busy_round):
    """a at 5000 ms and b at 5100 each round, but for one run of one program on a busy
    machine, slowed to 8000 ms."""
    def ms(program, i):
        return 8000 if (program, i) == (busy_program, busy_round) else {"a": 5000, "b": 5100}[program]
    return [run(p, i, ms(p, i), busy=0.6 if (p, i) == (busy_program, busy_round) else 0.05)
            for i in range(1, rounds + 1) for p in ("a", "b")]


@pytest.mark.parametrize("case, rounds, busy_program, rounds_used, set_aside, busy", [
    ("set aside from the ratio", 12, "b", 11, 1,
     "busy machine: the other processors were over 25% busy during 1 of 24 counted runs; "
     "the rounds they were in are set aside from the ratios"),
    ("a busy reference run sets its round aside too", 12, "a", 11, 1,
     "busy machine: the other processors were over 25% busy during 1 of 24 counted runs; "
     "the rounds they were in are set aside from the ratios"),
    ("set aside when exactly enough quiet rounds are left", 9, "b", 8, 1,
     "busy machine: the other processors were over 25% busy during 1 of 18 counted runs; "
     "the rounds they were in are set aside from the ratios"),
    ("kept when too few rounds would be left", 8, "b", 8, 0,
     "busy machine: the other processors were over 25% busy during 1 of 16 counted runs; "
     "kept in the ratio of b, which would have rested on fewer than 8 rounds without them: "
     "their times may be slow"),
])
def test_runs_on_a_busy_machine(case, rounds, busy_program, rounds_used, set_aside, busy):
    analysis = analyze(["a", "b"], busy_comparison(rounds, busy_program, 3), "a", 0.02)
    b = next(r for r in analysis.results if r.name == "b")
    assert (b.ratio.rounds, b.set_aside, analysis.busy) == (rounds_used, set_aside, busy), case
    if set_aside:
        # Only the quiet rounds are left, all 5100/5000.
        assert (b.ratio.low, b.ratio.high) == (pytest.approx(1.02), pytest.approx(1.02)), case


def test_plain_table():
    assert report.plain_table(analyze(NAMES, RUNS, None, 0.02)) == """\
program  runs  median ms   min   max      mean ± sd    CV  ratio (95 % interval)  verdict                      wall s  launch ms  notes
-------  ----  ---------  ----  ----  -------------  ----  ---------------------  ---------------------------  ------  ---------  -----------------------------------------------------------
tarn64      8       5000  4990  5020   5002.5 ± 9.3  0.2%          1 (reference)  reference                      5.05         50
scree64     8     5502.5  5490  5530  5506.2 ± 13.3  0.2%    1.100 (1.096-1.104)  slower by 10.0 % (9.6-10.4)    5.55         50  1 run on a busy machine
tarn32      0          -     -     -              -     -                      -  -                                 -          -  no counted runs; failed: counted 5132 primes, expected 5133
"""


def test_failures_name_the_program_and_show_its_output():
    assert report.failure_lines(analyze(NAMES, RUNS, None, 0.02)) == [
        "tarn32 failed in round 1: counted 5132 primes, expected 5133; "
        "stdout b'50000 iterations\\n5132 primes in 1 ms.\\n', stderr b''"]


def test_summary_csv_every_cell():
    # scree64's interval: eight rounds, so its smallest and largest ratios, 5490/5010 and
    # 5510/4990; its ratio, the median of the eight.
    assert summary_csv.text(analyze(NAMES, RUNS, None, 0.02)) == """\
program,runs,failures,median_ms,min_ms,max_ms,mean_ms,stdev_ms,cv,wall_median_s,launch_overhead_ms,ratio,ratio_low,\
ratio_high,half_width,verdict,reference,busy_runs,set_aside,warnings
tarn64,8,0,5000,4990,5020,5002.5,9.2582,0.00185071,5.05,50,1,1,1,0,reference,1,0,0,
scree64,8,0,5502.5,5490,5530,5506.25,13.2961,0.00241472,5.5525,50,1.10005,1.09581,1.10421,0.00420002,slower,0,1,0,
tarn32,0,1,,,,,,,,,,,,,,0,0,0,no counted runs
"""


def test_runs_csv_every_cell():
    assert runs_csv.text(RUNS[:2] + RUNS[-1:]) == """\
program,round,position,counted,reported_ms,wall_s,status,machine_busy,stdout_bytes,stderr_bytes,error
tarn64,0,1,0,6000,6.0500,0,0.050,38,0,
tarn64,1,1,1,5000,5.0500,0,0.050,38,0,
tarn32,1,1,0,,0.0500,1,0.050,38,0,"counted 5132 primes, expected 5133"
"""


SETTINGS = Settings(seed=1, warmup=1, rounds=None, min_rounds=8, max_rounds=200, precision=0.02,
                    max_time_s=720, order="shuffled", pin=3, timeout_s=300, reference=None, wine_prefix="p")


def test_markdown_has_the_verdicts_and_how_they_were_reached():
    machine = {"cpu_model": "cpu", "cpu_count": 2, "os": "os", "wine": None}
    text = report_md.text(Comparison(SETTINGS, (), tuple(RUNS), analyze(NAMES, RUNS, None, 0.02), machine, None))
    assert text.startswith("# Benchmark comparison\n")
    assert ("counted rounds until every ratio was settled at ±2 % (8 to 200 rounds, at most 12 min of runs) after 1 "
            "warm-up, in a shuffled order each round (seed 1), pinned to processor 3") in text
    assert "| scree64 | 8 | 5502.5 | 5490 | 5530 | 5506.2 ± 13.3 | 0.2% | 1.100 (1.096-1.104) | " \
           "slower by 10.0 % (9.6-10.4) | 5.55 | 50 | 1 run on a busy machine |" in text
    assert "- tarn32 failed in round 1: counted 5132 primes" in text
    interrupted = report_md.text(Comparison(SETTINGS, (), tuple(RUNS), analyze(NAMES, RUNS, None, 0.02), machine,
                                            "interrupted by SIGINT"))
    assert interrupted.startswith("**Incomplete: interrupted by SIGINT.**\n")
