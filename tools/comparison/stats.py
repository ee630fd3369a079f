"""Statistics of repeated runs and the warnings about how far they can be trusted."""

import dataclasses
import math
import random
import statistics
from collections.abc import Sequence

# Fewer counted runs than this leave the spread, the outlier test and the ratio's
# interval too weak to compare programs a few per cent apart.
MIN_TRUSTWORTHY_RUNS = 5
NOISY_CV = 0.05
# Iglewicz and Hoaglin's cut-off for the modified z-score.
OUTLIER_Z = 3.5
# The first counted run is "much slower" when it exceeds the median of the rest by this.
SLOW_FIRST_RUN = 0.10


@dataclasses.dataclass(frozen=True)
class Summary:
    runs: int
    median: float
    minimum: float
    maximum: float
    mean: float
    stdev: float  # sample standard deviation; 0 for a single run
    cv: float  # coefficient of variation, stdev / mean
    outliers: tuple[float, ...]
    slow_first_run: bool


def modified_z_scores(samples: Sequence[float]) -> list[float]:
    """Each sample's distance from the median in robust standard deviations."""
    median = statistics.median(samples)
    deviations = [abs(x - median) for x in samples]
    mad = statistics.median(deviations)
    if mad > 0:
        scale = 1.4826 * mad
    else:
        # Over half the samples equal the median (common with whole milliseconds); the
        # mean absolute deviation still measures the rest.
        scale = 1.2533 * statistics.mean(deviations)
    if scale == 0:
        return [0.0] * len(samples)
    return [(x - median) / scale for x in samples]


def summarize(samples: Sequence[float]) -> Summary:
    """Samples in the order they were taken; there must be at least one."""
    if not samples:
        raise ValueError("no samples to summarize")
    mean = statistics.mean(samples)
    stdev = statistics.stdev(samples) if len(samples) > 1 else 0.0
    rest = samples[1:]
    return Summary(
        runs=len(samples),
        median=statistics.median(samples),
        minimum=min(samples),
        maximum=max(samples),
        mean=mean,
        stdev=stdev,
        cv=stdev / mean if mean else 0.0,
        outliers=tuple(x for x, z in zip(samples, modified_z_scores(samples)) if abs(z) > OUTLIER_Z),
        slow_first_run=len(rest) >= 2 and samples[0] > statistics.median(rest) * (1 + SLOW_FIRST_RUN),
    )


def warnings(summary: Summary) -> list[str]:
    """Plain words for each reason to distrust a program's figures."""
    found = []
    if summary.runs < MIN_TRUSTWORTHY_RUNS:
        found.append(f"only {summary.runs} run{'s' * (summary.runs != 1)}, "
                     f"{MIN_TRUSTWORTHY_RUNS} needed to trust a comparison")
    if summary.cv > NOISY_CV:
        found.append(f"noisy: CV {summary.cv:.1%} > {NOISY_CV:.0%}")
    if summary.outliers:
        found.append("outliers: " + ", ".join(f"{x:g} ms" for x in summary.outliers))
    if summary.slow_first_run:
        found.append("first run much slower than the rest: more warm-up needed")
    return found


@dataclasses.dataclass(frozen=True)
class Ratio:
    value: float  # median / reference median
    low: float  # bounds of the 95 % bootstrap interval
    high: float


def median_ratio(pairs: Sequence[tuple[float, float]], rng: random.Random, resamples: int = 2000) -> Ratio:
    """The ratio of two programs' medians over the rounds both ran in, each pair being one
    round's (program, reference) times. The percentile bootstrap resamples whole rounds,
    so that a machine slowing down for a round slows both sides of its pair and widens the
    interval only as far as it really blurs the comparison."""
    if not pairs:
        raise ValueError("no rounds in common")

    def ratio(sample):
        return statistics.median(a for a, _ in sample) / statistics.median(b for _, b in sample)

    ratios = sorted(ratio(rng.choices(pairs, k=len(pairs))) for _ in range(resamples))
    low = ratios[math.floor(0.025 * (resamples - 1))]
    high = ratios[math.ceil(0.975 * (resamples - 1))]
    return Ratio(ratio(pairs), low, high)
