"""The figures and warnings of repeated runs, on samples whose answers are known."""

import random

import pytest

from comparison import stats


def test_summary_of_known_samples():
    s = stats.summarize([5010, 4990, 5000, 5030, 4970])
    assert (s.runs, s.median, s.minimum, s.maximum, s.mean) == (5, 5000, 4970, 5030, 5000)
    assert s.stdev == pytest.approx(22.3607, abs=1e-4)
    assert s.cv == pytest.approx(0.004472, abs=1e-6)
    assert (s.outliers, s.slow_first_run) == ((), False)


def test_single_run_has_no_spread():
    s = stats.summarize([4321])
    assert (s.stdev, s.cv, s.outliers, s.slow_first_run) == (0.0, 0.0, (), False)


def test_no_samples_is_an_error():
    with pytest.raises(ValueError):
        stats.summarize([])


@pytest.mark.parametrize("samples, outliers", [
    ([5000, 5004, 4998, 5001, 5003, 6200], (6200,)),
    ([5000, 5000, 5000, 5001, 4000], (4000,)),  # median absolute deviation of 0
    ([5000] * 6, ()),
    ([5000, 5100, 4900, 5050, 4950], ()),
])
def test_outliers_by_modified_z_score(samples, outliers):
    assert stats.summarize(samples).outliers == outliers


@pytest.mark.parametrize("samples, expected", [
    ([5000, 5001, 4999, 5002, 5000], []),
    ([5000, 5001, 4999], ["only 3 runs, 5 needed to trust a comparison"]),
    ([5000, 5600, 4400, 6000, 4000], ["noisy: CV 16.5% > 5%"]),
    ([5900, 5001, 4999, 5002, 5000], ["noisy: CV 7.8% > 5%", "outliers: 5900 ms",
                                     "first run much slower than the rest: more warm-up needed"]),
])
def test_warnings(samples, expected):
    assert stats.warnings(stats.summarize(samples)) == expected


def test_ratio_of_medians_and_its_interval():
    pairs = list(zip([5500, 5510, 5490, 5505, 5495], [5000, 5010, 4990, 5005, 4995]))
    ratio = stats.median_ratio(pairs, random.Random(1))
    assert ratio.value == pytest.approx(1.1)
    assert 1.09 < ratio.low <= ratio.value <= ratio.high < 1.11


def test_ratio_interval_follows_rounds_that_slow_both_sides():
    # Every third round the machine is 20 % slower for both programs: paired by round, the
    # ratio stays 1.1 however the bootstrap draws the rounds.
    pairs = [(5500 * f, 5000 * f) for f in (1, 1, 1.2, 1, 1, 1.2, 1, 1, 1.2)]
    ratio = stats.median_ratio(pairs, random.Random(1))
    assert (ratio.low, ratio.value, ratio.high) == pytest.approx((1.1, 1.1, 1.1))


def test_ratio_of_identical_constant_runs_is_exactly_one():
    ratio = stats.median_ratio([(5000, 5000)] * 5, random.Random(1))
    assert (ratio.value, ratio.low, ratio.high) == (1, 1, 1)


def test_ratio_interval_is_reproducible_from_the_seed():
    pairs = list(zip([5000, 5300, 4800, 5100, 5050], [4000, 4200, 3900, 4100, 4050]))
    assert stats.median_ratio(pairs, random.Random(7)) == stats.median_ratio(pairs, random.Random(7))


def test_ratio_needs_rounds_in_common():
    with pytest.raises(ValueError):
        stats.median_ratio([], random.Random(1))
