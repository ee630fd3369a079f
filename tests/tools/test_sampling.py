"""When the comparison stops, tested as it ships: the look plan, when a ratio is settled, the
loop that makes the rounds with programs whose settling round is known, and the
calibration that matters: on recorded real noise, two copies of one program are almost
never called different, and a program 5 % slower almost always is."""

import dataclasses
import math
import random

import pytest

from comparison import calibration, sampling, stats
from comparison.settings import MAX_ROUNDS, MIN_ROUNDS, Settings


def test_precision_is_looked_at_on_a_plan():
    assert MIN_ROUNDS == 8
    assert [n for n in range(1, 70) if sampling.is_look(n, 8)] == [8, 12, 17, 24, 34, 48, 68]
    assert [sampling.next_look(n, 8) for n in (1, 8, 9, 12, 13, 48, 49)] == [8, 8, 12, 12, 17, 48, 68]


def pairs_of(ratios):
    return [(5000 * r, 5000) for r in ratios]


SPREAD = [0.99, 0.995, 1.0, 1.005, 1.01] * 4  # 20 rounds within ±1 % of their centre
WIDER = [0.985, 0.99, 1.0, 1.01, 1.015] * 4


@pytest.mark.parametrize("case, ratios, precision, settled", [
    ("same within the precision", SPREAD, 0.02, True),
    # 0.9999-1.0201: ±1.0 %, holding 1 and reaching past 1.02.
    ("as narrow as asked, but reaching past the band", [r * 1.01 for r in WIDER], 0.02, False),
    ("a difference at 99 %, as narrow as asked", [r * 1.03 for r in SPREAD], 0.02, True),
    ("a difference at 99 %, wider than asked", [r * 1.03 for r in SPREAD], 0.005, False),
    # Ten rounds, all but one above 1: at 95 % the second smallest ratio bounds the interval,
    # leaving 1 out; at 99 % the smallest, holding it.
    ("a difference at 95 % only", [0.999, 1.002, 1.004, 1.006, 1.008, 1.01, 1.012, 1.014, 1.016, 1.018], 0.02, False),
    ("too few rounds for any interval", [1.0] * 5, 0.02, False),
])
def test_when_a_ratio_is_settled(case, ratios, precision, settled):
    assert sampling.ratio_settled(pairs_of(ratios), precision) == settled, case


@pytest.mark.parametrize("case, half_width, settled", [
    ("exactly as narrow as asked", 0.25, True),
    ("a hair wider", 0.25 + 2**-20, False),
])
def test_as_narrow_as_asked_includes_the_precision_itself(case, half_width, settled):
    # Binary fractions, so that the half-width is exactly what it says.
    ratio = stats.Ratio(2.0, 1.5, 1.5 + 2 * half_width, 20)
    assert sampling.difference_settled(ratio, ratio, 0.25) == settled, case


def fixed(**changes) -> Settings:
    base = Settings(seed=3, warmup=0, rounds=None, min_rounds=MIN_ROUNDS, max_rounds=MAX_ROUNDS, precision=0.02,
                    max_time_s=None, order="shuffled", pin=None, timeout_s=300, reference="ref", wine_prefix="")
    return dataclasses.replace(base, **changes)


# Each round's time of each program over the reference's; the reference takes 1000 ms, and
# each run 50 ms more of wall time. A steady 3 % slower settles at the first look with an
# interval of width 0; alternating 1.4 and 0.7 never does.
STEADY, NOISY = (lambda index: 1.03), (lambda index: 0.7 if index % 2 else 1.4)
# One round 40 % slower, then steady at 3 % slower: from the ninth round the 95 % interval
# is the steady rounds' alone, narrow, and the 99 % one leaves out 1 too.
NOISY_FIRST = lambda index: 1.4 if index == 0 else 1.03  # noqa: E731


def rounds_made(settings, **programs) -> int:
    """The counted rounds a simulated comparison made, each program's ratio as given."""
    def times(index):
        return {"ref": 1000, **{name: 1000 * ratio(index) for name, ratio in programs.items()}}
    analysis = calibration.comparison(["ref", *programs], settings, times)
    return max(r.summary.runs for r in analysis.results)


@pytest.mark.parametrize("case, settings, programs, rounds", [
    ("settled at the first look ends there", fixed(), {"a": STEADY}, 8),
    ("settled at round 9 ends at the next look, 12", fixed(), {"a": NOISY_FIRST}, 12),
    ("every ratio must be settled, not any", fixed(), {"a": STEADY, "b": NOISY}, MAX_ROUNDS),
    ("a budget spent before the minimum still makes the minimum", fixed(max_time_s=1), {"a": NOISY}, 8),
    # 30 s are spent during the 14th round: 14 runs of the reference at 1.05 s, and 7 each
    # of the program at 1.45 s and 0.75 s.
    ("the budget ends it once spent", fixed(max_time_s=30), {"a": NOISY}, 14),
    ("a fixed number of rounds, settled or not", fixed(rounds=5), {"a": STEADY}, 5),
    ("never settled and no budget: the most rounds", fixed(), {"a": NOISY}, MAX_ROUNDS),
])
def test_the_shipped_loop_stops_where_its_rule_says(case, settings, programs, rounds):
    assert rounds_made(settings, **programs) == rounds, case


# The calibration: comparisons simulated through the shipped loop, by resampling the log
# ratios of real pairs of runs of two identical programs, recorded on this project's noisy
# machine (recorded/README.md), with the default budget.
SIMULATED = 4000


def test_calibration_on_recorded_real_noise():
    pool = calibration.recorded_log_ratios()
    assert len(pool) >= 140
    rng = random.Random(20261222)
    settings = fixed(max_time_s=12 * 60, reference="reference")

    def verdicts(shift):
        return [calibration.pair_comparison(pool, shift, rng, settings).verdict for _ in range(SIMULATED)]
    same, slower = verdicts(0.0), verdicts(math.log(1.05))
    false_differences = sum(v in (stats.Verdict.FASTER, stats.Verdict.SLOWER) for v in same) / SIMULATED
    found = slower.count(stats.Verdict.SLOWER) / SIMULATED
    assert false_differences <= 0.05, f"identical programs called different in {false_differences:.1%}"
    assert found >= 0.80, f"a 5 % slower program called slower in only {found:.1%}"
