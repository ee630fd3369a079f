"""The figures, the ratio's interval and the verdicts, on samples whose answers are known."""

import math
import random

import pytest

from comparison.deciding import stats


def test_summary_of_known_samples():
    s = stats.summarize([5010, 4990, 5000, 5030, 4970])
    assert (s.runs, s.median, s.minimum, s.maximum, s.mean) == (5, 5000, 4970, 5030, 5000)
    assert s.stdev == pytest.approx(22.3607, abs=1e-4)
    assert s.cv == pytest.approx(0.004472, abs=1e-6)
    assert s.outliers == ()


def test_single_run_has_no_spread():
    s = stats.summarize([4321])
    assert (s.stdev, s.cv, s.outliers) == (0.0, 0.0, ())


def test_no_samples_is_an_error():
    with pytest.raises(ValueError):
        stats.summarize([])


@pytest.mark.parametrize("samples, outliers", [
    ([5000, 5004, 4998, 5001, 5003, 6200], (6200,)),
    ([5000, 5000, 5000, 5001, 4000], (4000,)),
    ([5000] * 8 + [5001, 5002, 4000], (4000,)),  # median absolute deviation of 0
    ([5000, 5000, 5000, 5000, 5001], ()),  # unusual, but 1 ms is nothing
    ([5000] * 6, ()),
    ([5000, 5100, 4900, 5050, 4950], ()),
    ([6200, 6300, 6250, 9100, 6220, 6280, 6240], (9100,)),  # a run on a busy machine
    ([6200, 6300, 6250, 9100, 6220, 6280, 6240, 6210, 6260, 6230, 6290, 6270], (9100,)),
])
def test_outliers_are_unusual_and_large(samples, outliers):
    assert stats.summarize(samples).outliers == outliers


@pytest.mark.parametrize("runs", [5, 10, 20])
def test_outlier_notes_are_rare_on_gaussian_noise(runs):
    rng = random.Random(runs)
    for cv, most in ((0.002, 0.0), (0.03, 0.06)):
        noted = sum(bool(stats.outliers([rng.gauss(5000, 5000 * cv) for _ in range(runs)])) for _ in range(2000))
        assert noted / 2000 <= most, f"CV {cv:.1%}: {noted / 20:.1f} % of programs noted"


@pytest.mark.parametrize("samples, expected", [
    ([5000, 5001, 4999, 5002, 5000], ()),
    ([5000, 5001, 4999], ((stats.FEW_RUNS, (3, 5)),)),
    ([5000, 5600, 4400, 6000, 4000], ((stats.NOISY, (pytest.approx(0.165, abs=5e-4), 0.05)),)),
    ([5900, 5001, 4999, 5002, 5000], ((stats.NOISY, (pytest.approx(0.078, abs=5e-4), 0.05)),
                                      (stats.OUTLIERS, (5900,)))),
])
def test_cautions(samples, expected):
    assert [(c.kind, c.figures) for c in stats.cautions(stats.summarize(samples))] == list(expected)


@pytest.mark.parametrize("case, lanes, apart", [
    ("one lane, its first round far above the rest", [[0.2] + [0.001 * i for i in range(199)]], False),
    ("fourteen lanes, each first round the highest of its four", [[0.1, 0.001, 0.002, 0.003, 0.0, 0.0]] * 14, True),
    ("fourteen lanes, each first round the lowest of its four (a cold reference)",
     [[-0.1, 0.001, 0.002, 0.003, 0.0]] * 14, True),
    ("fourteen lanes, half their first rounds the highest and half the lowest",
     [[0.1 if k % 2 else -0.1, 0.001, 0.002, 0.003] for k in range(14)], False),
    ("fourteen lanes, first rounds anywhere", [[0.001 * ((7 * k) % 4), 0.0, 0.001, 0.002, 0.003] for k in range(14)],
     False),
    # Each first round is ranked against the FIRST_AGAINST rounds after it, no more or fewer.
    ("fourteen lanes, each first round above two of the three after it, below the fourth",
     [[0.1, 0.001, 0.002, 0.2]] * 14, False),
    ("six lanes, each first round the highest of its four, below the fifth", [[0.1, 0.001, 0.002, 0.003, 0.2]] * 6,
     True),
    ("fourteen lanes of ties: half a win each", [[0.0] * 4] * 14, False),
    # Two-sided: a first round high in eight lanes of fourteen is within the noise.
    ("eight lanes, each first round the highest of its four, the others anywhere",
     [[0.1, 0.001, 0.002, 0.003]] * 8 + [[0.0005 * ((7 * k) % 4), 0.0, 0.001, 0.002] for k in range(6)], False),
    ("one round a lane", [[0.2]] * 14, False),
    ("no lanes", [], False),
])
def test_first_rounds_stand_apart_only_beyond_the_noise(case, lanes, apart):
    assert stats.first_rounds_apart(lanes) is apart, case


@pytest.mark.parametrize("lanes", [1, 6, 14])
def test_first_rounds_are_seldom_called_apart_by_noise_alone(lanes):
    rng = random.Random(lanes)
    called = sum(stats.first_rounds_apart([[rng.gauss(0, 0.15) for _ in range(12)] for _ in range(lanes)])
                 for _ in range(2000))
    assert called / 2000 <= 2 * stats.FIRST_APART_P, f"{called} of 2000"


def test_ratio_of_paired_rounds_and_its_interval():
    pairs = list(zip([5500, 5510, 5490, 5505, 5495, 5500, 5520, 5480], [5000] * 8))
    ratio = stats.paired_ratio(pairs)
    assert ratio.value == pytest.approx(1.1)
    # Eight rounds: only the smallest and the largest ratio bound the median at 95 %.
    assert (ratio.low, ratio.high, ratio.rounds) == (pytest.approx(1.096), pytest.approx(1.104), 8)


def test_ratio_follows_rounds_that_slow_both_sides():
    # Every third round the machine is 20 % slower for both programs: paired by round, the
    # ratio stays 1.1 whatever the drift.
    pairs = [(5500 * f, 5000 * f) for f in (1, 1, 1.2, 1, 1, 1.2, 1, 1, 1.2)]
    ratio = stats.paired_ratio(pairs)
    assert (ratio.low, ratio.value, ratio.high) == pytest.approx((1.1, 1.1, 1.1))


@pytest.mark.parametrize("n, rank", [(5, None), (6, 0), (8, 0), (9, 1), (10, 1), (16, 3), (20, 5), (40, 13)])
def test_order_statistics_that_bound_the_median_at_95_percent(n, rank):
    # From the binomial tail: n = 16 is the smallest where 95 % and 90 % part (3 and 4).
    assert stats.order_statistic_rank(n) == rank


def test_ratio_interval_is_the_95_percent_one_not_the_90():
    ratios = [0.95, 0.97, 0.98, 0.99, 1.00, 1.01, 1.02, 1.03, 1.04, 1.05, 1.06, 1.07, 1.08, 1.10, 1.12, 1.15]
    ratio = stats.paired_ratio([(5000 * r, 5000) for r in ratios])
    assert ratio.value == pytest.approx(math.sqrt(1.03 * 1.04))
    assert (ratio.low, ratio.high) == pytest.approx((0.99, 1.08))
    assert stats.order_statistic_rank(16, 0.90) == 4


def test_ratio_of_identical_constant_runs_is_exactly_one():
    ratio = stats.paired_ratio([(5000, 5000)] * 6)
    assert (ratio.value, ratio.low, ratio.high) == (1, 1, 1)


def test_too_few_rounds_give_no_interval():
    ratio = stats.paired_ratio([(5100, 5000)] * 5)
    assert ratio.value == pytest.approx(1.02) and math.isinf(ratio.half_width)


def test_ratio_needs_rounds_in_common():
    with pytest.raises(ValueError):
        stats.paired_ratio([])


@pytest.mark.parametrize("n", [6, 7, 9, 12])
def test_the_signed_rank_interval_is_the_inversion_of_the_exact_test(n):
    """Against every one of the 2**n sign patterns: a shift lies inside the interval when
    the signed-rank test of the rounds less that shift does not reject it, at 95 %."""
    import itertools
    rng = random.Random(n)
    logs = [rng.gauss(0.02, 0.03) for _ in range(n)]
    ratio = stats.log_ratio(logs, 0.95, stats.SIGNED_RANK)

    def statistic(values):
        ranks = sorted(range(n), key=lambda i: abs(values[i]))
        return sum(rank + 1 for rank, i in enumerate(ranks) if values[i] > 0)
    null = sorted(sum(rank for rank, sign in zip(range(1, n + 1), signs) if sign)
                  for signs in itertools.product((0, 1), repeat=n))

    def rejected(shift):
        t = statistic([x - shift for x in logs])
        return min(sum(v <= t for v in null), sum(v >= t for v in null)) / len(null) <= 0.025
    inside = [math.log(ratio.low) + 1e-9, math.log(ratio.value), math.log(ratio.high) - 1e-9]
    outside = [math.log(ratio.low) - 1e-6, math.log(ratio.high) + 1e-6]
    assert not any(rejected(shift) for shift in inside)
    assert all(rejected(shift) for shift in outside)


def test_the_exact_chance_of_a_false_difference_is_below_the_error_it_is_given():
    for n in (8, 12, 20, 40):
        for interval in stats.INTERVALS:
            assert 0 < stats.rejection_chance(n, 0.95, interval) <= 0.05
    # 16 rounds: the sign test can spend only 2.1 % of its 5 % (3 rounds or fewer of 16 on
    # one side: 697 of 65536 patterns, twice), the signed-rank 4.4 % (T at most 29, the
    # tables' critical value: 1452 of 65536, twice).
    assert stats.rejection_chance(16, 0.95, stats.SIGN) == pytest.approx(2 * 697 / 65536)
    assert stats.rejection_chance(16, 0.95, stats.SIGNED_RANK) == pytest.approx(2 * 1452 / 65536)


@pytest.mark.parametrize("n", [1, 6, 51, 400, 2001])
def test_the_walsh_averages_counted_are_those_made(n):
    """Past some thousands of rounds the n(n+1)/2 averages are never all made at once
    (their memory grew as the square of the rounds): each one asked for, found by counting,
    is the one the sorted averages hold, ties and all."""
    rng = random.Random(n)
    logs = [round(rng.gauss(0.01, 0.03), 3) for _ in range(n)]  # rounded: ties among the averages
    made, counted = stats.SortedWalsh(logs), stats.CountedWalsh(logs)
    assert counted.count == made.count
    for k in sorted({1, min(2, made.count), max(made.count // 3, 1), made.count // 2 + 1, made.count}):
        assert counted.nth(k) == pytest.approx(made.nth(k), abs=1e-15), k
    assert counted.median() == pytest.approx(made.median(), abs=1e-15)


@pytest.mark.parametrize("confidence", [0.95, 0.99, 0.999])
def test_past_the_exact_distribution_the_interval_is_never_narrower(confidence):
    """The normal approximation stands in for the exact distribution past EXACT_RANKS
    rounds: it may leave out fewer averages than the exact one (a wider interval, a smaller
    chance of a false difference), never more, and by a hair of them."""
    n = stats.EXACT_RANKS + 1
    tail = (1 - confidence) / 2
    cumulative = stats.signed_rank_distribution(n).cumsum()
    exact = int((cumulative <= tail * (1 + 1e-12)).sum())
    approximate = stats.walsh_rank(n, confidence)
    assert exact - approximate in range(0, exact // 1000 + 1), (exact, approximate)
    assert stats.rejection_chance(n, confidence, stats.SIGNED_RANK) <= 1 - confidence
