"""The earlier studies of tools/calibrate.py noise, on the recorded pairs of identical
programs resampled in rounds: the interval methods at fixed round counts, what busy rounds
do to an interval, and what pinning buys."""

import itertools
import math
import random
import statistics

from comparison.deciding import stats
from studies import calibration


def interval_methods():
    """The candidates for the ratio's interval, each from a list of per-round log ratios
    to (low, high) log bounds."""
    import numpy
    from scipy import stats as scipy_stats

    def shipped_interval(interval):
        def bounds(logs):
            ratio = stats.log_ratio(logs, stats.CONFIDENCE, interval)
            return math.log(ratio.low) if ratio.low > 0 else -math.inf, math.log(ratio.high)
        return bounds

    def trimmed_mean(logs):
        low, high = scipy_stats.mstats.trimmed_mean_ci(numpy.array(logs), limits=(0.2, 0.2), alpha=0.05)
        return float(low), float(high)

    def bca_median(logs):
        found = scipy_stats.bootstrap((numpy.array(logs),), numpy.median, method="BCa", n_resamples=999,
                                      random_state=1).confidence_interval
        return found.low, found.high

    def percentile_median(logs):
        rng = random.Random(1)
        medians = sorted(statistics.median(rng.choices(logs, k=len(logs))) for _ in range(999))
        return medians[24], medians[974]

    return {"Hodges-Lehmann, signed-rank interval (the runner's)": shipped_interval(stats.SIGNED_RANK),
            "median, sign-test interval (the runner's before)": shipped_interval(stats.SIGN),
            "20 % trimmed mean, Tukey-McLaughlin interval": trimmed_mean,
            "median, BCa bootstrap": bca_median,
            "median, percentile bootstrap": percentile_median}


def simulated(pool: list[float], rounds, shift, method, rng, trials):
    """Comparisons of `rounds` paired rounds' log ratios drawn from the pool: the share
    called different and the median half-width reached."""
    different, widths = 0, []
    for _ in range(trials):
        low, high = method(list(itertools.islice(calibration.drawn(pool, shift, rng), rounds)))
        different += low > 0 or high < 0
        widths.append((math.exp(high) - math.exp(low)) / 2)
    return different / trials, statistics.median(widths)


BUSY_SHARE = 0.25


def busy_rounds(quiet: list[float], busy: list[float], rounds: int, shift: float, rng: random.Random,
                trials: int) -> dict[str, tuple[float, float, float]]:
    """Comparisons of `rounds` rounds of which a stretch of BUSY_SHARE ran while the machine
    was busy, each log ratio drawn from its pool with its sign at random: the ratio from all
    of them, or from the quiet ones only, the busy rounds set aside (repeating them costs
    the same time again, so within a budget it is setting them aside). For each, the share
    called different (slower, for a positive shift), the median half-width and the median
    error of the ratio."""
    found = {"kept": [], "set aside": []}
    for _ in range(trials):
        start = rng.randrange(rounds)
        spell = {(start + k) % rounds for k in range(round(rounds * BUSY_SHARE))}
        logs = [(rng.choice(busy if i in spell else quiet) * rng.choice((-1, 1)) + shift, i in spell)
                for i in range(rounds)]
        for how, kept in (("kept", logs), ("set aside", [x for x in logs if not x[1]])):
            ratio = stats.log_ratio([x for x, _ in kept], stats.CONFIDENCE, stats.SIGNED_RANK)
            called = ratio.low > 1 if shift > 0 else ratio.low > 1 or ratio.high < 1
            found[how].append((called, ratio.half_width,
                               abs(math.log(ratio.value) - shift)))
    return {how: (sum(d for d, _, _ in rows) / trials, statistics.median(w for _, w, _ in rows),
                  statistics.median(e for _, _, e in rows)) for how, rows in found.items()}


def rounds_in(minutes: float, pairs) -> int:
    """The rounds of two programs that fit in so many minutes of runs like these pairs."""
    return max(6, int(minutes * 60 / statistics.median(w for _, _, w in pairs)))


def noise(args):
    """How the interval methods keep their promise on the recorded noise, what busy rounds
    do to an interval, and what pinning buys, as A/A half-width reached in it."""
    conditions = calibration.recorded_pairs()
    pool = [pair for pairs in conditions.values() for pair in pairs]
    logs = calibration.log_ratios(pool)
    rng = random.Random(args.seed)
    print(f"{len(pool)} recorded pairs of identical programs; {args.trials} simulated comparisons a cell, "
          f"seed {args.seed}")
    print("| interval | rounds | A/A called different | A/A half-width | 5 % slower found |")
    print("|---|---:|---:|---:|---:|")
    for name, method in interval_methods().items():
        for rounds in (8, 12, 24, 40):
            trials = args.trials if "bootstrap" not in name else args.trials // 4
            false, width = simulated(logs, rounds, 0.0, method, rng, trials)
            found, _ = simulated(logs, rounds, math.log(1.05), method, rng, trials)
            print(f"| {name} | {rounds} | {false:.1%} | ±{width:.1%} | {found:.0%} |")
    print()
    afforded = rounds_in(args.minutes, pool)
    quiet, busy = (calibration.log_ratios(conditions["pinned to processor 3" + suffix])
                   for suffix in ("", ", a build on the other processors"))
    print(f"| busy rounds ({BUSY_SHARE:.0%} of {afforded}, {len(busy)} recorded busy pairs, {len(quiet)} quiet) | "
          f"A/A called different | A/A half-width | 5 % slower found | error of the 5 % ratio |")
    print("|---|---:|---:|---:|---:|")
    same = busy_rounds(quiet, busy, afforded, 0.0, rng, args.trials)
    slower = busy_rounds(quiet, busy, afforded, math.log(1.05), rng, args.trials)
    for how in same:
        print(f"| {how} | {same[how][0]:.1%} | ±{same[how][1]:.1%} | {slower[how][0]:.1%} | {slower[how][2]:.2%} |")
    print()
    print(f"| how the runs were made | pairs | spread of a pair's log ratio (SD) | "
          f"A/A half-width after {args.minutes:g} min of runs of two programs |")
    print("|---|---:|---:|---:|")
    method = interval_methods()["Hodges-Lehmann, signed-rank interval (the runner's)"]
    for condition, pairs in sorted(conditions.items()):
        own = calibration.log_ratios(pairs)
        rounds = rounds_in(args.minutes, pairs)
        _, width = simulated(own, rounds, 0.0, method, rng, args.trials)
        print(f"| {condition} | {len(pairs)} | {statistics.stdev(own):.1%} | ±{width:.1%} ({rounds} rounds) |")


