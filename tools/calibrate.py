#!/usr/bin/python3
"""How the comparison's choices hold up on recorded real noise (docs/measurement.md): the
interval methods at fixed round counts, stopping rules run through the shipped loop,
busy rounds kept or set aside, and what pinning buys.

  tools/calibrate.py [--trials N] [--minutes M] [--seed S]

It runs under the system interpreter, like tools/compare.py, whose package it uses."""

import argparse
import dataclasses
import itertools
import math
import random
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from comparison import calibration, sampling, stats  # noqa: E402  (needs the path above)
from comparison.settings import MAX_ROUNDS, MIN_ROUNDS, Settings  # noqa: E402


def rule(settled):
    """sampling.enough with another test of whether a ratio is settled."""
    def enough(runs, settings, analyze):
        counted = sampling.counted_rounds(runs)
        if counted < settings.min_rounds:
            return False
        if sampling.spent_s(runs) >= settings.max_time_s:
            return True
        if not sampling.is_look(counted, settings.min_rounds):
            return False
        return all(settled(result) for result in analyze(runs).results if result.ratio is not None)
    return enough


STOPPING_RULES = {
    "settled (the runner's): same, or as narrow as asked and different at 99 %": sampling.enough,
    "interval as narrow as asked": rule(lambda r: r.ratio.half_width <= 0.02),
    "first verdict other than undecided": rule(lambda r: r.verdict != stats.Verdict.UNDECIDED),
}


def interval_methods():
    """The candidates for the ratio's interval, each from a list of per-round log ratios
    to (low, high) log bounds."""
    import numpy
    from scipy import stats as scipy_stats

    def sign_test(logs):
        ratio = stats.paired_ratio([(math.exp(x), 1.0) for x in logs])
        return math.log(ratio.low) if ratio.low > 0 else -math.inf, math.log(ratio.high)

    def trimmed_mean(logs):
        low, high = scipy_stats.mstats.trimmed_mean_ci(numpy.array(logs), limits=(0.2, 0.2), alpha=0.05)
        return float(low), float(high)

    def bca_median(logs):
        found = scipy_stats.bootstrap((numpy.array(logs),), numpy.median, method="BCa", n_resamples=999,
                                      random_state=1).confidence_interval
        return found.low, found.high

    def hodges_lehmann(logs):
        # The Walsh averages' order statistics that the signed-rank test's exact null
        # distribution puts at 2.5 % either side (scipy has the test, not its interval).
        n = len(logs)
        counts = numpy.zeros(n * (n + 1) // 2 + 1)
        counts[0] = 1
        for rank in range(1, n + 1):
            counts[rank:] = counts[rank:] + counts[:-rank].copy()
        k = int(numpy.searchsorted(numpy.cumsum(counts) / 2 ** n, 0.025, side="right"))
        x = numpy.array(logs)
        i, j = numpy.triu_indices(n)
        walsh = numpy.sort((x[i] + x[j]) / 2)
        return (walsh[k - 1], walsh[len(walsh) - k]) if k > 0 else (-math.inf, math.inf)

    def percentile_median(logs):
        rng = random.Random(1)
        medians = sorted(statistics.median(rng.choices(logs, k=len(logs))) for _ in range(999))
        return medians[24], medians[974]

    return {"median, sign-test interval (the runner's)": sign_test,
            "20 % trimmed mean, Tukey-McLaughlin interval": trimmed_mean,
            "Hodges-Lehmann, signed-rank interval": hodges_lehmann,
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
            ratio = stats.paired_ratio([(math.exp(x), 1.0) for x, _ in kept])
            called = ratio.low > 1 if shift > 0 else ratio.low > 1 or ratio.high < 1
            found[how].append((called, ratio.half_width,
                               abs(math.log(ratio.value) - shift)))
    return {how: (sum(d for d, _, _ in rows) / trials, statistics.median(w for _, w, _ in rows),
                  statistics.median(e for _, _, e in rows)) for how, rows in found.items()}


def rounds_in(minutes: float, pairs) -> int:
    """The rounds of two programs that fit in so many minutes of runs like these pairs."""
    return max(6, int(minutes * 60 / statistics.median(w for _, _, w in pairs)))


def two_programs(minutes: float) -> Settings:
    return Settings(seed=0, warmup=0, rounds=None, min_rounds=MIN_ROUNDS, max_rounds=MAX_ROUNDS,
                    precision=0.02, max_time_s=minutes * 60, order="shuffled", pin=None, timeout_s=300,
                    reference="reference", wine_prefix="")


def stopping_rules(logs, afforded, minutes, rng, trials):
    # The pairs' own run time, so that the budget buys as many rounds as the recorded runs would.
    settings = dataclasses.replace(two_programs(minutes), max_time_s=afforded * 2 * calibration.BASE_MS / 1000)
    print(f"| stopping rule, ±2 % asked, at most {afforded} rounds | A/A called different | A/A called same | "
          f"5 % slower found | rounds, A/A | rounds, 5 % slower |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, enough in STOPPING_RULES.items():
        same = [calibration.pair_comparison(logs, 0.0, rng, settings, enough) for _ in range(trials)]
        slower = [calibration.pair_comparison(logs, math.log(1.05), rng, settings, enough) for _ in range(trials)]
        different = (stats.Verdict.FASTER, stats.Verdict.SLOWER)
        print(f"| {name} | {sum(r.verdict in different for r in same) / trials:.1%} | "
              f"{sum(r.verdict == stats.Verdict.SAME for r in same) / trials:.1%} | "
              f"{sum(r.verdict == stats.Verdict.SLOWER for r in slower) / trials:.1%} | "
              f"{statistics.mean(r.ratio.rounds for r in same):.0f} | "
              f"{statistics.mean(r.ratio.rounds for r in slower):.0f} |")


def noise(args):
    """How the interval methods keep their promise on the recorded noise, what each stopping
    rule calls in a budget of runs, and what pinning buys, as A/A half-width reached in it."""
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
    stopping_rules(logs, afforded, args.minutes, rng, args.trials)
    print()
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
    method = interval_methods()["median, sign-test interval (the runner's)"]
    for condition, pairs in sorted(conditions.items()):
        own = calibration.log_ratios(pairs)
        rounds = rounds_in(args.minutes, pairs)
        _, width = simulated(own, rounds, 0.0, method, rng, args.trials)
        print(f"| {condition} | {len(pairs)} | {statistics.stdev(own):.1%} | ±{width:.1%} ({rounds} rounds) |")


def main():
    p = argparse.ArgumentParser(prog="calibrate.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trials", type=int, default=1000, help="simulated comparisons a cell (default %(default)s)")
    p.add_argument("--minutes", type=float, default=8, help="the budget of two programs' runs (default %(default)s)")
    p.add_argument("--seed", type=int, default=1, help="(default %(default)s)")
    noise(p.parse_args())
    return 0


if __name__ == "__main__":
    sys.exit(main())
