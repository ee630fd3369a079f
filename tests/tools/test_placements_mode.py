"""A comparison over placements through the shipped loop, on programs whose placement
effects are known: every round holds each program and one of its variants, the rounds
come in whole cycles, and the ratio over placements finds the compiler's part while the
ratio as delivered keeps the placement's."""

import collections
import math
import statistics
from pathlib import Path

import pytest

from comparison.deciding.stats import Verdict
from comparison.deciding import stats
from comparison.designs.placements import Spread, variant_name
from comparison.presenting import design_words, report
from comparison.presenting.design_words import spread_text
from comparison.presenting.exports import summary_csv, verdicts
from comparison.base.model import Program
from studies import calibration

K = 8
# The reference takes 1000 ms wherever its code lies; the program takes 1300 ms, and 20 %
# more at every other placement, where its delivered file happens to be.
EFFECT = {"ref": lambda k: 1.0, "p": lambda k: 1.3 * (1.2 if k % 2 else 1.0)}


def programs():
    """ref and p, then their K variants each, 16 bytes further on at each."""
    return [Program(n, Path(n), ()) for n in ("ref", "p")] + [
        Program(variant_name(b, 16 * k), Path(b), (), base=b, offset=16 * k) for b in ("ref", "p") for k in range(K)]


def comparison(**changes):
    settings = calibration.settings_for(**{"seed": 8, "warmup": 1, "reference": "ref", "placements": K,
                                           "max_time_s": 60, **changes})
    # As delivered, a program is at the placement of rank 1.
    placed = {p.name: (p.base or p.name, p.offset // 16 if p.base else 1) for p in programs()}
    made = []

    def time_of(name, index, lane=0):
        made.append((name, index))
        base, k = placed[name]
        return 1000 * EFFECT[base](k)
    analysis = calibration.comparison(programs(), settings, time_of)
    return design_words.of(settings, programs()), analysis, made


def test_every_round_holds_each_program_and_one_of_its_variants_in_whole_cycles():
    _, analysis, made = comparison()
    by_round = collections.defaultdict(list)
    for name, index in made:
        by_round[index].append(name)
    assert all(len(names) == 4 and {"ref", "p"} <= set(names) for names in by_round.values())
    counted = len(by_round) - 1
    assert counted % K == 0 and counted >= K
    # In each cycle, each variant of a program once.
    cycle = [n for index in range(1, 1 + K) for n in by_round[index] if n not in ("ref", "p")]
    assert sorted(cycle) == sorted(variant_name(b, 16 * k) for b in ("ref", "p") for k in range(K))


def test_over_placements_the_placement_is_averaged_out_and_as_delivered_it_is_not():
    design, analysis, _ = comparison()
    p = next(r for r in analysis.results if r.name == "p")
    # As delivered the program sits at a slow placement: 1.56. Over its placements, the
    # slots' median lies between its two kinds of placement: 1.3 to 1.56, its spread 20 %.
    assert math.isclose(p.ratio.value, 1.56, rel_tol=1e-3)
    assert 1.3 <= p.judged.value <= 1.56 and p.extra.slots == K
    assert math.isclose(p.extra.spread, 0.2, rel_tol=1e-6) and (p.extra.fastest, p.extra.slowest) == (0, 16)
    assert p.verdict == Verdict.SLOWER
    line = report.answer_lines(analysis, design)[0]
    assert line.startswith(f"p against ref: 1.560 as delivered; over {K} placements ")
    assert line.endswith("placement alone moves p by 20% from its fastest placement to its slowest (at 0 and 16 bytes), "
                         "about ±10% a placement with the noise taken out (beyond the noise: p < 0.001)")


def test_a_slot_is_the_median_of_its_cycles_so_one_wild_run_moves_nothing():
    """No placement effect, and one run of one variant five times its time: each slot is
    the median of its cycles' log ratios, so over three cycles that run is outvoted."""
    settings = calibration.settings_for(seed=8, warmup=1, reference="ref", placements=K, max_time_s=None, rounds=3 * K)
    placed = {p.name: p.base or p.name for p in programs()}
    wild = []

    def time_of(name, index, lane=0):
        if name == variant_name("p", 0) and index > 0 and not wild:
            wild.append(index)
            return 5 * 1300
        return {"ref": 1000, "p": 1300}[placed[name]]
    analysis = calibration.comparison(programs(), settings, time_of)
    p = next(r for r in analysis.results if r.name == "p")
    assert wild and p.extra.slots == K
    assert (p.judged.value, p.judged.low, p.judged.high) == pytest.approx((1.3, 1.3, 1.3))


def test_the_summary_says_both_ratios():
    design, analysis, _ = comparison()
    rows = {row.split(",")[0]: row.split(",") for row in summary_csv.text(analysis, design).splitlines()}
    fields = rows["program"]
    p = dict(zip(fields, rows["p"]))
    assert (p["ratio"], p["verdict"], p["placement_spread"]) == ("1.56", "slower", "0.2")
    assert 1.3 <= float(p["over_ratio"]) <= 1.56 and float(p["over_low"]) <= float(p["over_ratio"])


def test_the_verdicts_chart_draws_the_verdict_over_placements_and_marks_the_delivered_ratio():
    design, analysis, _ = comparison()
    p = next(r for r in analysis.results if r.name == "p")
    # Its words are the ones of the ratio the verdict is drawn from, not the delivered one.
    assert verdicts.label(p, analysis) == f"slower by {report.pct(p.judged.value - 1)} %"
    assert report.verdict_text(p, analysis).startswith(f"slower by {report.pct(p.judged.value - 1)} %")
    row, legend = verdicts.text_verdicts(analysis, design).splitlines()[:2]
    assert row.startswith("p  ") and row.endswith("  slower") and legend == "R over placements, d as delivered"
    assert row.index("R") < row.index("d"), row  # 1.3 to 1.56, left of the delivered 1.56


def test_the_first_line_counts_the_programs_not_their_variants():
    design = design_words.of(calibration.settings_for(reference="ref", placements=K, max_time_s=720), programs())
    assert report.intro(design) == (
        f"comparing 2 programs against ref (as asked), as delivered and over {K} placements of each: no warm-up, "
        f"then whole cycles of {K} rounds until 12 min of counted runs are spent, each round every program "
        f"and one of its placements; in one lane, pinned to one processor")


def test_the_method_says_the_sampling_ran_to_its_budget_with_no_early_look():
    _, analysis, _ = comparison()
    design = design_words.of(calibration.settings_for(reference="ref", placements=K, max_time_s=720), programs())
    assert report.table_title(analysis, design).endswith("each ratio is the time over ref's in the same round, from "
                                                         "every round's pair, with its 95 % interval")
    assert report.sampling_text(design).startswith(
        f"counted rounds in whole cycles of {K}, one for each placement, until 12 min of runs were spent, at most ")
    method = report.method_lines(design)
    assert "- Each interval is at 95 %: the sampling ran to its budget, so there was one look, at the end." in method
    assert not any("split over the looks" in line for line in method)


# A program's placements, each its runs' times: a spread is said only where the runs hold it.
SPREADS = [
    ("two runs a placement, the same code: noise alone", [[1000, 1130], [1120, 1010], [990, 1100], [1080, 1000]],
     "its placements differ no more than the machine's noise makes with 2 runs a placement (p 0.9"),
    ("one run a placement", [[1000], [1200], [1000], [1200]],
     "with 1 run a placement, placement's own part in p's time cannot be told from the machine's noise"),
    ("placement beyond the noise", [[1000, 1010, 995], [1200, 1190, 1210], [1002, 998, 1005], [1195, 1205, 1200]],
     "placement alone moves p by 20% from its fastest placement to its slowest"),
]


@pytest.mark.parametrize("case, times, said", SPREADS, ids=[c[0] for c in SPREADS])
def test_a_placement_spread_is_said_only_as_far_as_its_runs_hold_it(case, times, said):
    logs = [[math.log(ms) for ms in runs] for runs in times]
    medians = [statistics.median(runs) for runs in logs]
    fastest, slowest = medians.index(min(medians)), medians.index(max(medians))
    over = Spread(stats.Ratio(1.1, 1.0, 1.2, 4), 4, math.exp(max(medians) - min(medians)) - 1, 16 * fastest,
                  16 * slowest, stats.between_groups(logs))
    assert spread_text("p", over).startswith(said), case


def test_the_spread_test_is_the_analysis_of_variance():
    from scipy import stats as scipy_stats
    groups = [[0.01, 0.03, 0.02], [0.05, 0.04, 0.07], [0.0, 0.02, 0.01]]
    assert stats.between_groups(groups).p == pytest.approx(scipy_stats.f_oneway(*groups).pvalue)
