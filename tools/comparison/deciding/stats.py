"""Statistics of repeated runs: each program's figures, its ratio to the reference with an
interval that holds its promise on this kind of noise, and the verdict they support.

The ratio is estimated from paired rounds: in each round the program and the reference
run a few seconds apart, so the log of their times' ratio cancels most of the machine's
drift, which moves over minutes. Those log ratios are heavy-tailed and their spread comes
and goes (a run now and then is 20-50 % slow), so the interval assumes nothing of their
shape: each round's order is shuffled, so for two programs that take the same time the
sign of a round's log ratio is a fair coin, whatever the noise. Both intervals here rest on
that alone: the sign test's, around the median, and the signed-rank test's, around the
Hodges-Lehmann estimate (the median of the rounds' pairwise means), which for a program
whose time is the reference's times a constant is exact by the same coin, and narrower
where the noise is not all tails (docs/measurement.md).

When sampling stops is sampling.py's; the statistics here know nothing of it."""

import dataclasses
import enum
import functools
import math
import statistics
from collections.abc import Sequence

import numpy
from scipy import stats as scipy_stats

from ..base.settings import ERROR

# Fewer counted runs than this leave the spread and the outlier test too weak to trust.
MIN_TRUSTWORTHY_RUNS = 5
NOISY_CV = 0.05
# An outlier note needs both a test that few samples cannot fool and a deviation from the
# median that matters: a 5001 ms run beside 5000 ms ones is not worth a word however
# unusual. Up to ten runs, Dixon's Q test at 95 % (Rorabacher's critical values); beyond,
# the modified z-score on the bias-corrected median absolute deviation, cut at 5, which on
# Gaussian samples of 11 to 40 runs flags under 3 % of them (where Iglewicz and Hoaglin's
# 3.5, meant for one point at a time, flags 7 to 9 %).
DIXON_Q95 = {3: 0.970, 4: 0.829, 5: 0.710, 6: 0.625, 7: 0.568, 8: 0.526, 9: 0.493, 10: 0.466}
OUTLIER_Z = 5.0
OUTLIER_LEAST = 0.01
# A ratio's first counted rounds are said to stand apart from the rest, and so to want a
# warm-up, only where noise puts them so far this seldom: a first round above its lane's
# median happens half the time at any noise. Against the rounds just after it.
FIRST_APART_P = 0.01
FIRST_AGAINST = 3
# The interval's confidence where none is asked: that of the error allowed by default.
CONFIDENCE = 1 - ERROR


class Verdict(enum.StrEnum):
    """What a program's ratio says of it against the reference; the reference's own is
    REFERENCE."""
    FASTER = "faster"
    SLOWER = "slower"
    SAME = "same"
    UNDECIDED = "undecided"
    REFERENCE = "reference"
    # The ratio differs from one processor to another more than its noise would make it:
    # no one ratio holds for every processor, and the average over them is no answer.
    BY_PROCESSOR = "by processor"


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


def dixon_outliers(samples: Sequence[float]) -> list[float]:
    """The smallest and the largest sample where its gap to the next is too large a part
    of the whole range for so few samples."""
    x = sorted(samples)
    spread = x[-1] - x[0]
    if spread == 0:
        return []
    critical = DIXON_Q95[len(x)]
    return ([x[0]] if (x[1] - x[0]) / spread > critical else []) + \
        ([x[-1]] if (x[-1] - x[-2]) / spread > critical else [])


def z_outliers(samples: Sequence[float]) -> list[float]:
    n = len(samples)
    median = statistics.median(samples)
    # n / (n - 0.8): the median absolute deviation's bias on few samples (Croux and Rousseeuw).
    scale = float(scipy_stats.median_abs_deviation(numpy.asarray(samples, dtype=float), scale="normal")) * n / (n - 0.8)
    if scale == 0:
        # Over half the samples equal the median (common with whole milliseconds): any
        # other value is unusual, and only its size decides.
        return [x for x in samples if x != median]
    return [x for x in samples if abs(x - median) > OUTLIER_Z * scale]


def outliers(samples: Sequence[float]) -> tuple[float, ...]:
    """The samples a small-sample outlier test finds, if they are also large in real terms,
    in the order they were taken."""
    if len(samples) < 3:
        return ()
    found = dixon_outliers(samples) if len(samples) in DIXON_Q95 else z_outliers(samples)
    median = statistics.median(samples)
    large = {x for x in found if abs(x - median) >= OUTLIER_LEAST * median}
    return tuple(x for x in samples if x in large)


def summarize(samples: Sequence[float]) -> Summary:
    """Samples in the order they were taken; there must be at least one."""
    if not samples:
        raise ValueError("no samples to summarize")
    mean = statistics.mean(samples)
    stdev = statistics.stdev(samples) if len(samples) > 1 else 0.0
    return Summary(
        runs=len(samples),
        median=statistics.median(samples),
        minimum=min(samples),
        maximum=max(samples),
        mean=mean,
        stdev=stdev,
        cv=stdev / mean if mean else 0.0,
        outliers=outliers(samples),
    )


@dataclasses.dataclass(frozen=True)
class Caution:
    """A reason to distrust a program's figures, with the figures that make it one; the
    presenting layer words it."""
    kind: str  # one of the CAUTIONS
    figures: tuple = ()


FEW_RUNS, NOISY, OUTLIERS, FIRST_APART, NO_RUNS = "few runs", "noisy", "outliers", "first rounds apart", "no runs"


def first_rounds_apart(lanes: Sequence[Sequence[float]]) -> bool:
    """Whether a ratio's first counted round in each lane (its rounds' log ratios there, in
    the order made) stands apart from the rounds just after it beyond what the noise makes:
    its rank among its lane's first 1 + FIRST_AGAINST rounds, summed over the lanes,
    against its exact distribution were every place as likely (two-sided, below
    FIRST_APART_P). A ratio is made within a round, so that a machine slower for its first
    minutes, every run alike (as this one is, and its lanes in step), moves none of it; set
    against the rounds near it, a drift within a lane does not either. One lane's first
    round is one sample, and never shows a need."""
    total = numpy.ones(1)
    observed = 0.0
    for logs in lanes:
        near = list(logs[:1 + FIRST_AGAINST])
        if len(near) < 2:
            continue
        # Ties count half: whole milliseconds often repeat.
        observed += sum(1.0 if x < near[0] else 0.5 if x == near[0] else 0.0 for x in near[1:])
        total = numpy.convolve(total, numpy.ones(len(near)) / len(near))
    if len(total) == 1:
        return False
    above, below = float(total[math.ceil(observed):].sum()), float(total[:math.floor(observed) + 1].sum())
    return 2 * min(above, below) < FIRST_APART_P


def cautions(summary: Summary, first_apart: bool = False) -> tuple[Caution, ...]:
    """Each reason to distrust a program's figures; `first_apart`, whether its ratio's
    first rounds stood apart from the rest beyond the noise (first_rounds_apart)."""
    found = []
    if summary.runs < MIN_TRUSTWORTHY_RUNS:
        found.append(Caution(FEW_RUNS, (summary.runs, MIN_TRUSTWORTHY_RUNS)))
    if summary.cv > NOISY_CV:
        found.append(Caution(NOISY, (summary.cv, NOISY_CV)))
    if summary.outliers:
        found.append(Caution(OUTLIERS, summary.outliers))
    if first_apart:
        found.append(Caution(FIRST_APART))
    return tuple(found)


# The intervals a ratio can be given, by the test whose inversion they are.
SIGN, SIGNED_RANK = "sign", "signed-rank"
INTERVALS = (SIGN, SIGNED_RANK)


@dataclasses.dataclass(frozen=True)
class Ratio:
    value: float  # the program's time over the reference's, as estimated
    low: float  # bounds of the interval
    high: float
    rounds: int  # paired rounds it rests on
    confidence: float = CONFIDENCE

    @property
    def half_width(self) -> float:
        """Half the interval's width, as a share of the ratio: 0.02 for ±2 %, whether the
        ratio is 1 or 1.8."""
        return (self.high - self.low) / 2 / self.value

    @property
    def bounded(self) -> bool:
        """Whether the rounds gave an interval at its confidence at all."""
        return math.isfinite(self.high)

    # The record's history:
    #   1: value, low, high, half_width (derived, for readers of the file), rounds.
    #   2: confidence added.
    #   3: with too few rounds for an interval, high and half_width are null (they were
    #      Infinity, which is not JSON), and low too (it was 0).
    def to_record(self) -> dict:
        bounded = self.bounded
        return {"value": self.value, "low": self.low if bounded else None, "high": self.high if bounded else None,
                "half_width": self.half_width if bounded else None, "rounds": self.rounds,
                "confidence": self.confidence}


@functools.cache
def order_statistic_rank(n: int, confidence: float = CONFIDENCE) -> int | None:
    """The 0-based rank j whose order statistics x(j) and x(n-1-j) bound the median with at
    least `confidence`: the largest j with P(B <= j) <= (1 - confidence) / 2 for B, the
    number of samples below the median, binomial(n, 1/2). None when n is too small."""
    tail = (1 - confidence) / 2
    j = int(scipy_stats.binom.ppf(tail, n, 0.5))
    while j >= 0 and scipy_stats.binom.cdf(j, n, 0.5) > tail:
        j -= 1
    return j if j >= 0 else None


# Up to this many rounds the signed-rank statistic's distribution is made exactly; it has
# n(n+1)/2 values, made in n steps, so beyond it the normal approximation (with its
# continuity correction) stands in: there it leaves out a few Walsh averages fewer at each
# end than the exact one would (measured: 22 of 80,200 at 400 rounds and 99.9 %), a wider
# interval, never a narrower one.
EXACT_RANKS = 500


def signed_rank_distribution(n: int) -> numpy.ndarray:
    """The exact chance of each value 0 to n(n+1)/2 of T, the signed-rank statistic of n
    rounds whose signs are fair coins: each round's rank is added to T or not, by its coin.
    Not kept: what is kept is the rank made of it (walsh_rank), and a distribution of each
    n kept would grow as the cube of the rounds."""
    probability = numpy.zeros(n * (n + 1) // 2 + 1)
    probability[0] = 1.0
    for rank in range(1, n + 1):
        probability[rank:] = probability[rank:] + probability[:-rank]
        probability /= 2
    return probability


def signed_rank_normal(n: int) -> tuple[float, float]:
    """T's mean and standard deviation, for the normal approximation."""
    return n * (n + 1) / 4, math.sqrt(n * (n + 1) * (2 * n + 1) / 24)


@functools.cache
def walsh_rank(n: int, confidence: float = CONFIDENCE) -> int | None:
    """How many of the n(n+1)/2 Walsh averages the signed-rank interval leaves out at each
    end: the most k with P(T <= k - 1) <= (1 - confidence) / 2. None when n is too small."""
    tail = (1 - confidence) / 2
    if n > EXACT_RANKS:
        mean, sd = signed_rank_normal(n)
        k = math.floor(mean + sd * float(scipy_stats.norm.ppf(tail)) + 0.5)
    else:
        k = int(numpy.searchsorted(numpy.cumsum(signed_rank_distribution(n)), tail * (1 + 1e-12), side="right"))
    return k if k > 0 else None


def rejection_chance(n: int, confidence: float, interval: str) -> float:
    """The chance that the interval of n rounds leaves out 1 for two programs that take the
    same time, each round's sign a fair coin (exact up to EXACT_RANKS rounds): at most 1 -
    confidence, less by as much as the test's steps fall short of it."""
    if interval == SIGNED_RANK:
        k = walsh_rank(n, confidence)
        if k is None:
            return 0.0
        if n > EXACT_RANKS:
            mean, sd = signed_rank_normal(n)
            return 2 * float(scipy_stats.norm.cdf((k - 0.5 - mean) / sd))
        return 2 * float(numpy.sum(signed_rank_distribution(n)[:k]))
    j = order_statistic_rank(n, confidence)
    return 0.0 if j is None else 2 * float(scipy_stats.binom.cdf(j, n, 0.5))


# Up to this many rounds the Walsh averages are all made and sorted (n(n+1)/2 of them, 16
# MB at 2000); beyond, each one asked for is found by counting, in memory that grows with
# the rounds rather than with their square.
WALSH_MADE = 2000


class SortedWalsh:
    """The Walsh averages of the rounds' log ratios, all made and sorted."""

    def __init__(self, logs: Sequence[float]):
        x = numpy.asarray(logs, dtype=float)
        i, j = numpy.triu_indices(len(x))
        self.values = numpy.sort((x[i] + x[j]) / 2)
        self.count = len(self.values)

    def nth(self, k: int) -> float:
        """The k-th smallest, from 1."""
        return float(self.values[k - 1])

    def median(self) -> float:
        return float(numpy.median(self.values))


class CountedWalsh(SortedWalsh):
    """The Walsh averages, never all made: the k-th smallest is the least value that at
    least k of them are at most, found by halving an interval of values, each step counting
    (from the sorted log ratios, by binary search) how many averages lie at or below it."""

    def __init__(self, logs: Sequence[float]):
        self.x = numpy.sort(numpy.asarray(logs, dtype=float))
        self.count = len(self.x) * (len(self.x) + 1) // 2

    def at_most(self, value: float) -> int:
        """How many pairs i <= j have (x_i + x_j) / 2 <= value."""
        below = numpy.searchsorted(self.x, 2 * value - self.x, side="right")
        return int(numpy.maximum(below - numpy.arange(len(self.x)), 0).sum())

    def nth(self, k: int) -> float:
        low, high = float(self.x[0]), float(self.x[-1])
        if self.at_most(low) >= k:
            return low
        while True:
            middle = (low + high) / 2
            if not low < middle < high:
                return high
            if self.at_most(middle) >= k:
                high = middle
            else:
                low = middle

    def median(self) -> float:
        half = self.count // 2
        return self.nth(half + 1) if self.count % 2 else (self.nth(half) + self.nth(half + 1)) / 2


def walsh_averages(logs: Sequence[float]) -> SortedWalsh:
    return SortedWalsh(logs) if len(logs) <= WALSH_MADE else CountedWalsh(logs)


def log_ratio(logs: Sequence[float], confidence: float = CONFIDENCE, interval: str = SIGN) -> Ratio:
    """The ratio from the rounds' log ratios of a program's time to the reference's: the
    median with the sign test's interval, or the Hodges-Lehmann estimate with the signed-
    rank test's, turned back into a ratio. Too few rounds for any interval at this
    confidence (fewer than six at 95 %) give an unbounded one."""
    if not logs:
        raise ValueError("no rounds in common")
    n = len(logs)
    if interval == SIGNED_RANK:
        walsh = walsh_averages(logs)
        centre, k = walsh.median(), walsh_rank(n, confidence)
        if k is None:
            return Ratio(math.exp(centre), 0.0, math.inf, n, confidence)
        return Ratio(math.exp(centre), math.exp(walsh.nth(k)), math.exp(walsh.nth(walsh.count - k + 1)), n,
                     confidence)
    ordered = sorted(logs)
    centre, j = statistics.median(ordered), order_statistic_rank(n, confidence)
    if j is None:
        return Ratio(math.exp(centre), 0.0, math.inf, n, confidence)
    return Ratio(math.exp(centre), math.exp(ordered[j]), math.exp(ordered[n - 1 - j]), n, confidence)


def paired_ratio(pairs: Sequence[tuple[float, float]], confidence: float = CONFIDENCE,
                 interval: str = SIGN) -> Ratio:
    """log_ratio of paired rounds, each pair one round's (program, reference) times."""
    return log_ratio([math.log(a / b) for a, b in pairs], confidence, interval)


def verdict(ratio: Ratio, precision: float) -> Verdict:
    """Slower or faster when the interval leaves out 1; the same when it holds 1 and lies
    within 1 ± precision; undecided otherwise."""
    if ratio.low > 1:
        return Verdict.SLOWER
    if ratio.high < 1:
        return Verdict.FASTER
    if 1 - precision <= ratio.low and ratio.high <= 1 + precision:
        return Verdict.SAME
    return Verdict.UNDECIDED


@functools.cache
def least_rounds(confidence: float, interval: str) -> int:
    """The fewest rounds whose interval at this confidence is bounded at all."""
    n = 1
    while (walsh_rank(n, confidence) if interval == SIGNED_RANK else order_statistic_rank(n, confidence)) is None:
        n += 1
    return n


@dataclasses.dataclass(frozen=True)
class Apart:
    """A ratio's rounds grouped by the processor they ran on: the chance of groups this far
    apart from the noise alone (Kruskal-Wallis: no shape of the noise assumed), and the
    least and most of the groups' own ratios (each its rounds' median)."""
    p: float
    low: float
    high: float
    processors: int


def straddles(apart: Apart, precision: float) -> bool:
    """Whether the processors' own ratios lie on both sides of 1, or of the band around it:
    no one verdict then holds for them all. Where every one lies on one side, the verdict
    is that side's, and the spread between them a note beside it."""
    return any(apart.low <= edge <= apart.high for edge in (1 - precision, 1, 1 + precision))


# Fewer rounds than this on a processor say nothing of it.
APART_ROUNDS = 3


def apart(groups: Sequence[Sequence[float]]) -> Apart | None:
    """Groups of log ratios, each a processor's rounds; None where fewer than two
    processors have enough rounds to tell."""
    kept = [list(g) for g in groups if len(g) >= APART_ROUNDS]
    if len(kept) < 2:
        return None
    try:
        p = float(scipy_stats.kruskal(*kept).pvalue)
    except ValueError:  # every log ratio the same: nothing apart
        return None
    if math.isnan(p):
        return None
    ratios = [math.exp(statistics.median(g)) for g in kept]
    return Apart(p, min(ratios), max(ratios), len(kept))


@dataclasses.dataclass(frozen=True)
class Between:
    """How far groups of log times differ beyond what their own spread would make by itself:
    a one-way analysis of variance, its F test and the random effect's standard deviation."""
    p: float | None  # the chance of differences this large from the noise alone; None: cannot tell
    sd: float  # of the groups' own effect, the noise's share taken out, on the log scale
    runs: int  # the fewest runs of any group


def between_groups(groups: Sequence[Sequence[float]]) -> Between:
    """Groups of log times, each a placement's runs, say: whether they differ more than the
    runs within each do, and by how much (the method of moments, cut at nought)."""
    groups = [list(g) for g in groups if g]
    fewest = min((len(g) for g in groups), default=0)
    if len(groups) < 2 or fewest < 2:
        return Between(None, 0.0, fewest)
    means = [statistics.fmean(g) for g in groups]
    between = statistics.variance(means)
    within = statistics.fmean(statistics.variance(g) for g in groups)
    per_group = statistics.fmean(len(g) for g in groups)
    sd = math.sqrt(max(between - within / per_group, 0.0))
    if within == 0:
        return Between(0.0 if between > 0 else 1.0, sd, fewest)
    f = per_group * between / within
    df_within = sum(len(g) - 1 for g in groups)
    return Between(float(scipy_stats.f.sf(f, len(groups) - 1, df_within)), sd, fewest)
