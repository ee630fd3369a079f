"""From runs to results and their text: the reference, the order, failures kept apart,
and the exact table, CSV and Markdown a reader sees."""

import dataclasses
import math
from pathlib import Path

import pytest

from comparison.deciding import analysis as analysis_module, sampling, stats
from studies import calibration
from comparison.presenting import design_words, report, table, ui
from comparison.presenting.exports import Comparison, report_md, runs_csv, summary_csv
from comparison.base.model import PAST_END, Machine, Output, Program, Run, Stopped
from comparison.base.settings import Settings
from comparison.deciding.stats import Verdict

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
NAMES = ["tarn64", "scree64", "tarn32"]
# Every round judged: these runs say nothing of the order they ran in (each is first in its
# round), which test_carry.py's do.
SETTINGS = Settings(seed=1, warmup=1, rounds=8, min_rounds=8, max_rounds=200, precision=0.02,
                    max_time_s=720, order="shuffled", pin=3, timeout_s=300, reference=None, wine_prefix="p",
                    alike=False)


def settings(**changes):
    return dataclasses.replace(SETTINGS, **changes)


def design(names, chosen=SETTINGS, programs=()):
    """The plain design of these programs: those given, the rest by name alone."""
    given = {p.name: p for p in programs}
    return design_words.of(chosen, [given.get(n) or Program(n, Path(n), ()) for n in names])


def analyze(names, runs, chosen=SETTINGS):
    return analysis_module.analyze(design(names, chosen).rule, runs)


def test_the_first_program_is_the_reference_and_the_fastest_comes_first_failed_last():
    analysis = analyze(NAMES, RUNS, SETTINGS)
    assert analysis.reference == "tarn64" and analysis.reference_problem is None
    assert [r.name for r in analysis.results] == ["tarn64", "scree64", "tarn32"]
    tarn64, scree64, tarn32 = analysis.results
    assert (tarn64.summary.runs, tarn64.summary.median, tarn64.ratio, tarn64.verdict) == \
        (8, 5000, None, Verdict.REFERENCE)
    assert scree64.ratio.value == pytest.approx(1.1, abs=1e-3) and scree64.verdict == Verdict.SLOWER
    assert (tarn32.summary, tarn32.cautions, len(tarn32.failures)) == (None, (stats.Caution(stats.NO_RUNS),), 1)


def test_the_reference_is_the_first_even_when_another_is_faster():
    runs = [*(run("steady", i, 5000) for i in range(1, 13)), *(run("quick", i, 4000) for i in range(1, 13))]
    analysis = analyze(["steady", "quick"], runs, SETTINGS)
    assert analysis.reference == "steady"
    assert next(r for r in analysis.results if r.name == "quick").verdict == Verdict.FASTER


@pytest.mark.parametrize("asked, problem", [
    ("tarn32", analysis_module.ReferenceProblem(analysis_module.FAILED, "tarn32")),
    ("nope", analysis_module.ReferenceProblem(analysis_module.NOT_COMPARED, "nope")),
])
def test_a_reference_that_cannot_serve_leaves_out_the_ratios_only(asked, problem):
    analysis = analyze(NAMES, RUNS, settings(reference=asked))
    assert analysis.reference_problem == problem
    assert all(r.ratio is None and r.verdict is None for r in analysis.results)
    assert [r.summary.median for r in analysis.results if r.summary] == [5000, 5502.5]


def test_what_was_checked_is_said():
    assert analyze(NAMES, RUNS).checked == analysis_module.Checked(18, 17, (50000,))
    assert report.checked_line(analyze(NAMES, RUNS).checked) == (
        "18 runs checked: 17 printed 50000 iterations and 5133 primes, status 0; 1 failed (listed below)")
    assert report.checked_line(analyze(["tarn64"], RUNS[:9]).checked) == (
        "9 runs checked: each printed 50000 iterations and 5133 primes, status 0")


def busy_comparison(rounds, busy_program, busy_round):
    """a at 5000 ms and b at 5100 each round, but for one run of one program on a busy
    machine, slowed to 8000 ms."""
    def ms(program, i):
        return 8000 if (program, i) == (busy_program, busy_round) else {"a": 5000, "b": 5100}[program]
    return [run(p, i, ms(p, i), busy=0.6 if (p, i) == (busy_program, busy_round) else 0.05)
            for i in range(1, rounds + 1) for p in ("a", "b")]


@pytest.mark.parametrize("case, rounds, busy_program, rounds_used, set_aside, busy", [
    ("set aside from the ratio", 12, "b", 11, 1, analysis_module.Busy(1, 24, True, ())),
    ("a busy reference run sets its round aside too", 12, "a", 11, 1, analysis_module.Busy(1, 24, True, ())),
    ("set aside when exactly enough quiet rounds are left", 9, "b", 8, 1, analysis_module.Busy(1, 18, True, ())),
    ("kept when too few rounds would be left", 8, "b", 8, 0, analysis_module.Busy(1, 16, False, ("b",))),
])
def test_runs_on_a_busy_machine(case, rounds, busy_program, rounds_used, set_aside, busy):
    analysis = analyze(["a", "b"], busy_comparison(rounds, busy_program, 3), SETTINGS)
    b = next(r for r in analysis.results if r.name == "b")
    assert (b.ratio.rounds, b.set_aside, analysis.busy) == (rounds_used, set_aside, busy), case
    if set_aside:
        # Only the quiet rounds are left, all 5100/5000.
        assert (b.ratio.low, b.ratio.high) == (pytest.approx(1.02), pytest.approx(1.02)), case


BUILT = {"compiler_id": "GNU", "compiler_version": "12.0.0", "target": "x86_64-w64-mingw32",
         "compiler_banner": "x86_64-w64-mingw32-g++-win32 (GCC) 12-win32", "thread_model": "win32",
         "cxx_runtime": "libstdc++ of x86_64-w64-mingw32-g++-win32 12-win32, linked in statically",
         "cxx_flags": "-O2 -DNDEBUG", "extra_flags": ""}
PROGRAMS = [Program("tarn64", Path("/x/tarn64.exe"), ("wine",), 50000, "ab" * 32, BUILT)]

# At 80 columns, as in a pipe: the four columns that always fit and three more; the
# spread, wall and launch go to the notes, with how tarn64 was built.
AT_80 = """\
Reported time of 50000 passes, by median; each ratio is the time over tarn64's
in the same round, from every round's pair, with its 95 % interval
program      median ms     ratio (interval)  verdict    runs  judged    CV
-----------  ---------  -------------------  ---------  ----  ------  ----
tarn64 [1]        5000        1 (reference)  reference     8       -  0.2%
scree64 [2]     5502.5  1.100 (1.098–1.103)  slower        8       8  0.2%
tarn32 [3]           -                    -  failed        0       -     -

scree64 is slower than tarn64 by 10.0 % (9.8–10.3 %)
tarn32 failed in round 1 (below), so it has no verdict

[1] tarn64: x86_64-w64-mingw32-g++-win32 (GCC) 12-win32, for x86_64-w64-mingw32,
    win32 threads, libstdc++ of x86_64-w64-mingw32-g++-win32 12-win32, linked in
    statically; -O2 -DNDEBUG; 4990–5020 ms, wall 5.05 s, launch 50 ms
[2] scree64: 5490–5530 ms, wall 5.55 s, launch 50 ms; 1 run on a busy machine
[3] tarn32: no counted runs; failed: counted 5132 primes, expected 5133

18 runs checked: 17 printed 50000 iterations and 5133 primes, status 0; 1 failed
(listed below)
busy machine: the other processors were over 25% busy during 1 of 16 counted
runs; kept in the ratio of scree64, which would have rested on too few rounds
without them (fewer than 8, or than an interval at its confidence needs): their
times may be slow"""
# At 160, every column; the prose still wrapped at 100.
AT_160_TABLE = """\
program      median ms     ratio (interval)  verdict    runs  judged    CV  min–max ms  wall s  launch ms
-----------  ---------  -------------------  ---------  ----  ------  ----  ----------  ------  ---------
tarn64 [1]        5000        1 (reference)  reference     8       -  0.2%   4990–5020    5.05         50
scree64 [2]     5502.5  1.100 (1.098–1.103)  slower        8       8  0.2%   5490–5530    5.55         50
tarn32 [3]           -                    -  failed        0       -     -           -       -          -"""


def test_the_table_fits_the_width_and_says_the_rest_in_notes():
    shown = Comparison(design(NAMES, SETTINGS, PROGRAMS), tuple(PROGRAMS), tuple(RUNS), analyze(NAMES, RUNS, SETTINGS),
                       MACHINE, ENDED, None, None)
    assert "\n".join(ui.result_lines(shown, 80)) == AT_80
    wide = ui.result_lines(shown, 160)
    assert "\n".join(wide[2:7]) == AT_160_TABLE
    assert all(len(line) <= 100 for n, line in enumerate(wide) if not 2 <= n < 7)


def test_no_line_is_wider_than_the_terminal_at_any_width():
    shown = Comparison(design(NAMES, SETTINGS, PROGRAMS), tuple(PROGRAMS), tuple(RUNS), analyze(NAMES, RUNS, SETTINGS),
                       MACHINE, ENDED, None, None)
    for width in range(60, 161):
        widest = max(ui.result_lines(shown, width), key=len)
        assert len(widest) <= width, (width, widest)


def test_an_export_this_comparison_does_not_make_is_not_left_from_an_earlier_one(tmp_path, monkeypatch):
    """Where matplotlib is gone since (or a comparison is drawn again elsewhere), the charts
    are text: the pictures of before would be taken for this comparison's."""
    from comparison.presenting import exports
    from comparison.presenting.exports import chart, verdicts
    shown = Comparison(design(NAMES, SETTINGS, PROGRAMS), tuple(PROGRAMS), tuple(RUNS), analyze(NAMES, RUNS, SETTINGS),
                       MACHINE, ENDED, None, None)
    for name in ("chart.png", "verdicts.png"):
        (tmp_path / name).write_bytes(b"an earlier comparison's picture")
    for module in (chart, verdicts):
        monkeypatch.setattr(module, "pyplot", lambda: None)
    written, failed = exports.write_all(tmp_path, shown)
    assert not failed
    assert not (tmp_path / "chart.png").exists() and not (tmp_path / "verdicts.png").exists()
    assert (tmp_path / "chart.txt").exists() and (tmp_path / "verdicts.txt").exists()


def test_the_method_names_the_looks_the_sampling_took():
    chosen = settings(rounds=None)
    shown = design(NAMES, chosen)
    first = shown.rule.looks[:4]
    assert list(first) == sorted(set(first)) and len(first) == 4
    assert any(f"split over the looks at {', '.join(map(str, first))}, ... rounds" in line
               for line in report.method_lines(shown))


@pytest.mark.parametrize("family, together", [(False, "(each)"), (True, "(all together)")])
def test_the_title_says_whether_the_intervals_hold_each_or_all_together(family, together):
    chosen = settings(rounds=None, family=family)
    title = report.table_title(analyze(NAMES, RUNS, chosen), design(NAMES, chosen))
    assert title.endswith(f"with an interval that holds it at 95 % {together} whatever round the sampling stopped at")


# Each width is one at which a plain wrap would put the unit alone at the next line's start.
@pytest.mark.parametrize("text, width, lines", [
    ("scree64 slower by 43.1 % (36.9–55.0 %); moved", 36, ["scree64 slower by 43.1 %", "(36.9–55.0 %); moved"]),
    ("outliers: 4233 ms, 4066 ms", 23, ["outliers: 4233 ms,", "4066 ms"]),
])
def test_a_wrapped_line_never_parts_a_figure_from_its_unit(text, width, lines):
    assert table.wrap(text, width) == lines


def result(name, ratio, verdict, busy=0):
    return analysis_module.ProgramResult(name, None, None, stats.Ratio(*ratio, rounds=21), verdict, False, (),
                                         (), busy, 0, stats.Ratio(*ratio, rounds=21))


@pytest.mark.parametrize("case, ratio, verdict, busy, line", [
    ("slower", (1.782, 1.752, 1.797), Verdict.SLOWER, 0, "p is slower than ref by 78.2 % (75.2–79.7 %)"),
    ("faster", (0.95, 0.94, 0.96), Verdict.FASTER, 0, "p is faster than ref by 5.0 % (4.0–6.0 %)"),
    ("the same", (1.003, 0.99, 1.016), Verdict.SAME, 0, "p takes the same time as ref within ±2 % (-1.0 to +1.6 %)"),
    ("too noisy, on a busy machine, in lanes", (1.0, 0.944, 1.056), Verdict.UNDECIDED, 3,
     "p: too noisy to tell at ±2 %: ±5.6 % reached on a busy machine; run on a quiet machine, or with a longer "
     "--max-time"),
    ("too noisy in one lane", (1.0, 0.944, 1.056), Verdict.UNDECIDED, 0,
     "p: too noisy to tell at ±2 %: ±5.6 % reached; run in more lanes (it had one), on a quiet machine, or with a "
     "longer --max-time"),
    ("too close to call", (1.01, 0.995, 1.025), Verdict.UNDECIDED, 0,
     "p: too close to call at ±2 %: between -0.5 and +2.5 %; a longer --max-time would tell"),
    ("no interval", (1.02, 0.0, math.inf), Verdict.UNDECIDED, 0,
     "p: too few rounds yet for an interval at the confidence asked (21)"),
])
def test_the_answer_in_words(case, ratio, verdict, busy, line):
    lanes = 1 if "one lane" in case else 4
    analysis = analysis_module.Analysis((result("ref", (1, 1, 1), Verdict.REFERENCE), result("p", ratio, verdict, busy)),
                                        "ref", None, 0.02, analysis_module.Checked(0, 0, ()), None, lanes=lanes)
    assert report.answer_lines(analysis, design(["ref", "p"])) == [line], case


def test_one_program_is_timed_alone():
    analysis = analyze(["tarn64"], RUNS[:9], SETTINGS)
    assert report.answer_lines(analysis, design(["tarn64"])) == [
        "tarn64 was timed alone: there is no other program to give a ratio to"]


def test_failures_name_the_program_and_show_its_output():
    assert report.failure_lines(analyze(NAMES, RUNS, SETTINGS)) == [
        "tarn32 failed in round 1: counted 5132 primes, expected 5133; "
        "stdout \"50000 iterations\\n5132 primes in 1 ms.\\n\", stderr \"\""]
    # The same failure in several lanes' warm-up at once is said once.
    alike = [dataclasses.replace(r, lane=lane, round=0, index=0) for r in RUNS if r.error for lane in range(4)]
    other = dataclasses.replace(alike[0], error="exit status 3", index=1, round=1)
    assert [line.split(";")[0] for line in report.failure_lines(analyze(NAMES, [*RUNS[:9], *alike, other]))] == [
        "tarn32 failed in warm-up round: counted 5132 primes, expected 5133 (3 more runs alike)",
        "tarn32 failed in round 1: exit status 3"]


def test_summary_csv_every_cell():
    # scree64's ratio: the Hodges-Lehmann estimate of its eight rounds, with the signed-rank
    # interval, which at eight rounds leaves out the four smallest and largest Walsh averages.
    assert summary_csv.text(analyze(NAMES, RUNS, SETTINGS), design(NAMES)) == """\
program,runs,failures,median_ms,min_ms,max_ms,mean_ms,stdev_ms,cv,wall_median_s,launch_overhead_ms,ratio,ratio_low,\
ratio_high,half_width,verdict,reference,busy_runs,set_aside,warnings,over_ratio,over_low,over_high,placement_spread
tarn64,8,0,5000,4990,5020,5002.5,9.2582,0.00185071,5.05,50,1,1,1,0,reference,1,0,0,,,,,
scree64,8,0,5502.5,5490,5530,5506.25,13.2961,0.00241472,5.5525,50,1.10042,1.0979,1.1029,0.00227097,slower,0,1,0,,,,,
tarn32,0,1,,,,,,,,,,,,,,0,0,0,no counted runs,,,,
"""


def test_runs_csv_every_cell():
    assert runs_csv.text(RUNS[:2] + RUNS[-1:]) == """\
program,round,position,counted,reported_ms,wall_s,status,machine_busy,stdout_bytes,stderr_bytes,error,lane,cpu,peak_kib
tarn64,0,1,0,6000,6.0500,0,0.050,38,0,,0,,
tarn64,1,1,1,5000,5.0500,0,0.050,38,0,,0,,
tarn32,1,1,0,,0.0500,1,0.050,38,0,"counted 5132 primes, expected 5133",0,,
"""


@pytest.mark.parametrize("case, peaks, differs, cell", [
    ("not measured", {}, False, None),
    ("alike", {"tarn64": [3000, 3010], "scree64": [3005, 3020]}, False, None),
    ("apart by more than they vary", {"tarn64": [3000, 3010], "scree64": [4096, 4100]}, True, "4.0"),
    ("apart by less than the floor", {"tarn64": [3000, 3001], "scree64": [3010, 3012]}, False, None),
])
def test_peak_memory_gets_a_column_only_where_programs_differ_by_more_than_their_runs(case, peaks, differs, cell):
    counts = {name: iter(values) for name, values in peaks.items()}
    runs = [dataclasses.replace(r, peak_kib=next(counts[r.program], None) if r.program in counts and r.counted
                                else None) for r in RUNS]
    analysis = analyze(NAMES, runs, SETTINGS)
    assert (analysis.peak_measured, analysis.peak_differs) == (bool(peaks), differs), case
    shown = Comparison(design(NAMES, SETTINGS, PROGRAMS), tuple(PROGRAMS), tuple(runs), analysis, MACHINE, ENDED,
                       None, None)
    table = ui.result_lines(shown, 160)
    assert ("peak MiB" in table[2]) == differs, case
    if cell:
        assert cell in next(line for line in table if line.startswith("scree64 ")), table
    report = report_md.text(shown)
    assert ("- Peak memory: not measured" in report) == (not peaks), case


@pytest.mark.parametrize("content, peak", [("8388608\n", 8192), ("", None), (None, None), ("max\n", None)])
def test_a_runs_peak_memory_is_its_cgroups_where_the_kernel_keeps_one(tmp_path, content, peak):
    from comparison.running import containment
    if content is not None:
        (tmp_path / "memory.peak").write_text(content)
    assert containment.cgroup_peak_kib(tmp_path) == peak


MACHINE = Machine("AMD EPYC", (("model", "AMD EPYC"), ("family", "26"), ("model_number", "2"), ("stepping", "1"),
                               ("microcode", "0x10")), 2, "Linux 6.1 x86_64", "6.1", "3.11.2", None)
ENDED = "2026-12-24T13:00+01:00"


def test_the_report_opens_with_the_answer_and_folds_the_method_away():
    text = report_md.text(Comparison(design(NAMES, SETTINGS, PROGRAMS), tuple(PROGRAMS), tuple(RUNS),
                                     analyze(NAMES, RUNS, SETTINGS), MACHINE, ENDED, None, None))
    head, details = text.split("<details>", 1)
    assert head == """\
# Benchmark comparison

2026-12-24 12:00 UTC; AMD EPYC (family 26, model 2, stepping 1, microcode 0x10), 2 logical
processors; Linux 6.1 x86_64.

- scree64 is slower than tarn64 by 10.0 % (9.8–10.3 %)
- tarn32 failed in round 1 (below), so it has no verdict

Reported time of 50000 passes, by median; each ratio is the time over tarn64's in the same round,
from every round's pair, with its 95 % interval.

| program | median ms | ratio (interval) | verdict |
|---|---:|---:|---|
| tarn64 [1] | 5000 | 1 (reference) | reference |
| scree64 [2] | 5502.5 | 1.100 (1.098–1.103) | slower |
| tarn32 [3] | - | - | failed |

"""
    # Prose within a hundred columns, whatever it holds; a table row whole.
    assert all(len(line) <= 100 for line in text.splitlines() if not line.startswith("|")), text
    assert details.startswith("<summary>How it was measured, every figure, and the programs</summary>\n")
    assert details.endswith("\n</details>\n")
    for part in ("8 counted rounds after 1 warm-up round, in a\nshuffled order each round (seed 1), pinned to processor 3",
                 "| tarn64 [1] | 5000 | 1 (reference) | reference | 8 | - | 0.2% | 4990–5020 | 5.05 | 50 |",
                 "| scree64 [2] | 5502.5 | 1.100 (1.098–1.103) | slower | 8 | 8 | 0.2% |",
                 "1. tarn64: x86_64-w64-mingw32-g++-win32 (GCC) 12-win32, for x86_64-w64-mingw32",
                 "- 18 runs checked: 17 printed", "- busy machine: ",
                 "- tarn32 failed in round 1: counted 5132 primes",
                 "- Each of the 2 ratios has its own 5 %: identical programs get at least one false difference in at\n"
                 "  most 10 % of comparisons; --family holds that to 5 %.",
                 f"- tarn64: `/x/tarn64.exe`,\n  SHA-256 `{'ab' * 32}`"):
        assert part in details, part
    interrupted = report_md.text(Comparison(design(NAMES), (), tuple(RUNS), analyze(NAMES, RUNS, SETTINGS), MACHINE,
                                            ENDED, None, "interrupted by SIGINT"))
    # How it ended comes under the heading, before the answer it qualifies.
    assert interrupted.startswith("# Benchmark comparison\n\n2026-12-24 12:00 UTC; AMD EPYC")
    assert interrupted.split("\n\n")[2] == "**Incomplete: interrupted by SIGINT.**"


@pytest.mark.parametrize("ratio, verdict, text", [
    ((1.031, 1.018, 1.044), "slower", "slower by 3.1 % (1.8–4.4 %)"),
    ((0.95, 0.94, 0.96), "faster", "faster by 5.0 % (4.0–6.0 %)"),
    ((1.003, 0.99, 1.016), "same", "the same within ±2 %"),
    ((1.0, 0.98, 1.02), "same", "the same within ±2 %"),
    ((1.01, 0.995, 1.025), "undecided", "undecided: -0.5 to +2.5 % reaches past ±2 %"),
    ((1.006, 0.995, 1.033), "undecided", "undecided: -0.5 to +3.3 % reaches past ±2 %"),
    ((1.0, 0.937, 1.063), "undecided", "undecided: ±6.3 % reached, ±2 % asked"),
    ((1.02, 0.0, math.inf), "undecided", "undecided: no interval yet"),
])
def test_verdicts_and_their_words(ratio, verdict, text):
    r = stats.Ratio(*ratio, rounds=8)
    decided = stats.verdict(r, 0.02)
    assert (decided, report.phrase(r, decided, 0.02)) == (stats.Verdict(verdict), text)


def test_where_the_medians_ratio_leaves_the_interval_a_note_says_why():
    """b takes 1.1 times a's time in every round; it was settled after eight and ran no
    more, while a went on into a spell when the machine ran at half speed. A reader dividing
    the medians gets 0.55; the note says why the ratio does not."""
    runs = [run("a", i, 5000 if i <= 8 else 10000) for i in range(1, 25)] + [run("b", i, 5500) for i in range(1, 9)]
    analysis = analyze(["a", "b"], runs)
    b = next(r for r in analysis.results if r.name == "b")
    assert (b.ratio.low, b.ratio.high, b.medians_ratio) == (pytest.approx(1.1), pytest.approx(1.1), pytest.approx(0.55))
    assert report.medians_note(b) == ("its median over the reference's is 0.550, outside the ratio's interval: the "
                                      "ratio pairs each round's runs, so that what the machine's speed did between "
                                      "rounds cancels")
    steady = analyze(["a", "b"], [run("a", i, 5000) for i in range(1, 13)] + [run("b", i, 5500) for i in range(1, 13)])
    assert report.medians_note(next(r for r in steady.results if r.name == "b")) is None


@pytest.mark.parametrize("cpus, text", [([0, 1, 2, 3, 7], "0-3, 7"), ([5], "5"), ([3, 1, 2, 9, 10], "1-3, 9-10"),
                                        ([0, 2, 4], "0, 2, 4")])
def test_a_list_of_processors_is_written_with_its_spans(cpus, text):
    from comparison.presenting import messages
    assert messages.processors_text(cpus) == text


@pytest.mark.parametrize("pinned, where", [
    (True, "over 25% of a run's own processor went to other work"),
    (False, "the other processors were over 25% busy"),
])
def test_a_busy_machine_is_said_as_it_was_read(pinned, where):
    """A pinned run is judged by its own processor alone, an unpinned one by the others."""
    busy = analysis_module.Busy(3, 40, set_aside=True, kept=(), pinned=pinned)
    assert report.busy_line(busy) == (f"busy machine: {where} during 3 of 40 counted runs; the rounds they were in "
                                      f"are set aside from the ratios")


def test_a_program_with_no_ratio_is_named_under_the_verdicts_chart():
    """A failed program drawn nowhere would pass for one not compared."""
    from comparison.presenting.exports import verdicts
    analysis = analyze(NAMES, RUNS, SETTINGS)
    assert verdicts.left_out(analysis) == "not drawn: tarn32 (failed)"
    assert verdicts.text_verdicts(analysis, design(NAMES)).splitlines()[-1] == "not drawn: tarn32 (failed)"


def test_where_the_lanes_time_went_is_said():
    """Two lanes for 10 s: 20 s of lane time, of which the figures' runs, the warm-up, a
    run past the end and a failed one, and the rest between runs."""
    def at(program, round_number, started, wall, error=None):
        return dataclasses.replace(run(program, round_number, 1000, wall=wall, error=error), started=started)
    counted = [at("a", 1, 100.0, 3.0), at("b", 1, 103.0, 3.0), at("a", 2, 101.0, 4.0)]
    made = [at("a", 0, 100.0, 0.0), *counted, at("b", 3, 106.0, 4.0), at("c", 1, 105.0, 1.0, error="it failed")]
    made[0] = dataclasses.replace(made[0], wall_s=1.0, started=99.0)
    found = analysis_module.cost(made, counted, 2)
    assert found.spans == (pytest.approx((2, 11.0)),)
    assert (found.total_s, found.counted_s, found.warmup_s, found.past_s, found.failed_s, found.between_s) == \
        pytest.approx((22.0, 10.0, 1.0, 4.0, 1.0, 6.0))
    assert report.cost_line(found) == ("time: 2 lanes × 11 s, of which 45% went to the runs the figures count, 5% to "
                                       "warm-up, 18% to runs past the end, 5% to failed runs, 27% to between runs")
    # A run stopped unfinished at the end: its time is said as its own, not as time between runs.
    cut = Stopped("b", 4, 4, 1, 3, 106.0, 3.0, PAST_END)
    found = analysis_module.cost(made, counted, 2, [cut])
    assert (found.total_s, found.stopped_s, found.between_s) == pytest.approx((22.0, 3.0, 3.0))
    assert report.cost_line(found).endswith("5% to failed runs, 14% to runs stopped unfinished, 14% to between runs")
    assert analysis_module.cost([dataclasses.replace(made[1], started=None)], counted, 2) is None


@pytest.mark.parametrize("case, cold, noted", [
    ("the program's first run in each lane slower than its next ones", {"scree64"}, True),
    ("every run of the first round slower: the machine, not the program", {"tarn64", "scree64"}, False),
    ("no first run slower", set(), False),
])
def test_a_need_for_warm_up_is_said_from_the_first_rounds_ratios(case, cold, noted):
    """Six lanes of eight rounds each, the reference against one program; the first round
    of each lane 12 % slower for the programs in `cold`."""
    runs = []
    for lane in range(6):
        for k in range(8):
            index = 1 + lane * 8 + k
            for name, ms in (("tarn64", 5000), ("scree64", 5500)):
                wobble = 1 + 0.002 * ((index * 7 + len(name)) % 5)
                slow = 1.12 if k == 0 and name in cold else 1.0
                runs.append(dataclasses.replace(run(name, index, round(ms * wobble * slow)), lane=lane))
    found = analyze(["tarn64", "scree64"], runs, settings(rounds=48, pin=None, lanes=6))
    scree64 = next(r for r in found.results if r.name == "scree64")
    assert (any(c.kind == stats.FIRST_APART for c in scree64.cautions)) is noted, case
    assert ("--warmup 1 leaves them out" in report.notes(scree64, found)) is noted, case


@pytest.mark.parametrize("case, ratios, line", [
    ("every verdict decided short of the precision", [(1.10, 1.06, 1.14), (1.0, 0.985, 1.015)],
     "the budget of 8 min of runs was spent at round 40: every verdict decided; ±3.6 % reached, ±2 % asked"),
    ("one undecided", [(1.10, 1.06, 1.14), (1.0, 0.97, 1.03)],
     "the budget of 8 min of runs was spent at round 40: 1 of 2 verdicts decided; ±3.6 % reached, ±2 % asked"),
])
def test_a_spent_budget_says_what_was_decided_before_the_precision_reached(case, ratios, line):
    results = [analysis_module.ProgramResult("ref", None, None, None, Verdict.REFERENCE, False, (), (), 0, 0)]
    for n, bounds in enumerate(ratios, start=1):
        ratio = stats.Ratio(*bounds, 40)
        results.append(analysis_module.ProgramResult(f"p{n}", None, None, ratio, stats.verdict(ratio, 0.02),
                                                     stats.verdict(ratio, 0.02) == Verdict.SAME, (), (), 0, 0,
                                                     judged=ratio))
    found = analysis_module.Analysis(tuple(results), "ref", None, 0.02, analysis_module.Checked(0, 0, (50000,)), None)
    settings = calibration.settings_for(reference="ref", max_time_s=480)
    runs = [calibration.simulated_run("ref", index, index + 1, 1, 1000) for index in range(40)]
    assert report.ending_text(sampling.BUDGET, found, calibration.design_of(["ref", "p1", "p2"], settings), runs) \
        == line, case


@pytest.mark.parametrize("values, said", [
    ((54, 52), "outliers: 54 ms, 52 ms"),
    ((5, 4, 3, 2, 1), "outliers: 5 ms, 4 ms, 3 ms, 2 ms, 1 ms"),
    # Many: a count and the extremes, not a line of every one.
    (tuple(range(100, 127)), "27 outliers, 100 to 126 ms"),
])
def test_outliers_are_listed_or_counted(values, said):
    assert report.caution_text(stats.Caution(stats.OUTLIERS, values)) == said


def test_the_pictures_say_what_they_show():
    """The runs in time: a point each and a rolling median, no colour of the panel above,
    a stretch with no run marked; the verdicts: the gate drawn where it falls."""
    from comparison.presenting.exports import chart, verdicts
    from comparison.presenting.drawing import pyplot
    assert not {"tab:blue", "tab:orange"} & set(chart.PROGRAM_COLOURS)
    assert chart.rolling_median([1, 9, 2, 8, 3], 3) == [5, 2, 8, 3, 5.5]
    assert chart.pauses([0.0, 2.0, 70.0, 71.0, 300.0]) == [(2.0, 70.0), (71.0, 300.0)]
    assert chart.pauses([0.0, 59.0, 100.0]) == []
    assert chart.stretches([0.0, 2.0, 70.0, 71.0], [(2.0, 70.0)]) == [(0, 2), (2, 4)]
    plt = pyplot()
    if plt is None:
        pytest.skip("python3-matplotlib is missing")
    fig, ax = plt.subplots()
    gated = dataclasses.replace(SETTINGS, fail_slower=0.05, fail_faster=0.1)
    assert verdicts.gate_lines(ax, gated) == pytest.approx([1.05, 0.9])
    assert [line.get_label() for line in ax.get_lines()] == ["--fail-slower 5 %", "--fail-faster 10 %"]
    assert verdicts.gate_lines(ax, SETTINGS) == []
    plt.close(fig)


def test_the_end_counts_the_rounds_its_figures_are_of():
    """Lanes make rounds past the look that settled every ratio, kept and not counted: the
    ending line's round is the figures' (7), not the highest made (8)."""
    runs = tuple(r for r in RUNS if r.program == "tarn64" or r.round < 8) + (run("scree64", 8, 5520),)
    counted = frozenset((r.index, r.program) for r in runs if 0 < r.round < 8)
    shown = Comparison(design(["tarn64", "scree64"]), tuple(PROGRAMS), runs, analyze(["tarn64", "scree64"], runs, SETTINGS),
                       MACHINE, ENDED, None, None, sampling.SETTLED, counted)
    assert report.end_line(shown) == "Ended: every ratio settled at ±2 % by round 7."
