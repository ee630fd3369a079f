#!/usr/bin/python3
"""How the comparison's verdicts hold up, measured through the loop, the analysis and the
stopping rule that ship (studies/calibration.py), on noise models and on recorded real
runs in the order they were made; each table of docs/measurement.md is one command:

  tools/calibrate.py verdicts   six programs at the defaults: false differences, the family's,
                                the difference found 80 % of the time; two programs too
  tools/calibrate.py coverage   the printed interval's coverage by true ratio, and of those stopped early
  tools/calibrate.py steps      what each step of the design gained, from the rule it replaced
  tools/calibrate.py lanes      the same in lanes: processors apart and walking, carry-over, the order
  tools/calibrate.py exact      the exact bound on a false difference, with no noise model
  tools/calibrate.py timeleft   the time left as the progress says it, against the real end
  tools/calibrate.py noise      interval methods at fixed round counts, busy rounds, pinning

  options: --trials N (comparisons a cell), --models "NAME;NAME", --seed S, --workers W

It runs under the system interpreter, like tools/compare.py, whose package it uses. The
trials are shared out over the machine's processors; the figures depend only on the seed.
The simulation is studies/calibration.py's; the noise command's earlier studies are
studies/recorded_noise.py."""

import argparse
import dataclasses
import math
import multiprocessing
import os
import random
import statistics
import sys
import typing
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from comparison.deciding import stats  # noqa: E402  (needs the path above)
from comparison.deciding.stats import Verdict  # noqa: E402
from comparison.designs.plain import PlainRule  # noqa: E402
from studies import calibration, recorded_noise  # noqa: E402

DIFFERENT = (Verdict.FASTER, Verdict.SLOWER)
# The true ratios the coverage is measured at, and those the power curve is drawn through.
TRUTHS = (1.01, 1.02, 1.025, 1.05, 1.10)
POWER_AT = (1.02, 1.03, 1.04, 1.05, 1.06, 1.08, 1.10, 1.15)

# The steps of the design, each a change to the settings (and, for the rule that was
# replaced, to how it chose its reference and decided), in order.
LANDED = "the rule replaced: sign test, 95 % at every look, 99 % to stop on a difference, reference the fastest"
STEPS = {
    LANDED: {"interval": stats.SIGN, "drop_settled": False},
    "+ the reference fixed: the first program": {"interval": stats.SIGN, "drop_settled": False},
    "+ the error split over the looks": {"interval": stats.SIGN, "drop_settled": False},
    "+ the signed-rank interval": {"drop_settled": False},
    "+ settled differences stop being run (the runner's)": {},
    "(not taken) + drift taken out by the neighbouring runs": {"drift": True},
}


class ReplacedRule(PlainRule):
    """The rule the shipped one replaced, but for its reference: 95 % at every look, and a
    difference settled only when it shows at 99 % too."""

    def confidence(self, rounds, ratios, final=False):
        return 0.95

    def settled(self, ratio, logs):
        verdict = stats.verdict(ratio, self.settings.precision)
        if verdict == Verdict.SAME:
            return True
        if verdict == Verdict.UNDECIDED or ratio.half_width > self.settings.precision:
            return False
        strict = stats.log_ratio(logs, 0.99, self.settings.interval)
        return strict.low > 1 or strict.high < 1


class ReplacedRuleFastest(ReplacedRule):
    """The rule replaced, whole: its reference the fastest median so far."""

    def reference(self, counted):
        medians = {name: statistics.median(r.reported_ms for r in counted[name]) for name in self.compared
                   if counted.get(name)}
        return min(medians, key=medians.get) if medians else self.compared[0]


# The rule each step decides by, where it is not the shipped one.
RULES = {LANDED: ReplacedRuleFastest, list(STEPS)[1]: ReplacedRule}


# How the lanes' processors behave, each a model of calibration.Cores, with the settings it
# changes (the order, the rounds a ratio is judged on): the rows of the lanes command and
# the processors of the others.
FOURTEEN = calibration.Cores(14, 0.10, 0.005)
FROM_REFERENCE = dataclasses.replace(FOURTEEN, carry_from="reference", carry=0.025)
FROM_P1 = dataclasses.replace(FOURTEEN, carry_from="p1", carry=0.025)
TWO_RUNS = dataclasses.replace(FROM_REFERENCE, carry_next=0.015)
ONTO_P2 = dataclasses.replace(FOURTEEN, carry_from="p1", carry=0.10, carry_onto="p2")
# The order the chained one replaced, with its rule, and that order with every round judged.
BALANCED = {"order": "balanced"}
EVERY_ROUND = {"order": "balanced", "alike": False}
LANES = {
    "one lane": (calibration.Cores(), {}),
    "one lane, balanced (the order replaced)": (calibration.Cores(), BALANCED),
    "one lane, 2.5 % carried over from the reference": (calibration.Cores(1, 0, 0, "reference", 0.025), {}),
    "14 lanes, processors 10 % apart and walking": (FOURTEEN, {}),
    "14 lanes, balanced (the order replaced)": (FOURTEEN, BALANCED),
    "14 lanes, balanced, every round judged (the rule replaced)": (FOURTEEN, EVERY_ROUND),
    "14 lanes, 2.5 % carried over from the reference": (FROM_REFERENCE, {}),
    "14 lanes, from the reference, balanced": (FROM_REFERENCE, BALANCED),
    "14 lanes, from the reference, balanced, every round judged": (FROM_REFERENCE, EVERY_ROUND),
    "14 lanes, from the reference, an untimed run of its own before each (not taken)":
        (dataclasses.replace(FROM_REFERENCE, untimed_before=True), EVERY_ROUND),
    "14 lanes, 2.5 % carried over from p1": (FROM_P1, {}),
    "14 lanes, from p1, balanced": (FROM_P1, BALANCED),
    "14 lanes, 2.5 % from the reference and 1.5 % on the run after": (TWO_RUNS, {}),
    "14 lanes, two runs, balanced": (TWO_RUNS, BALANCED),
    "14 lanes, 10 % from p1 onto p2 alone": (ONTO_P2, {}),
    "14 lanes, onto p2, balanced": (ONTO_P2, BALANCED),
    "14 lanes, p1 3 % slower on half the processors, 3 % faster on the rest":
        (dataclasses.replace(FOURTEEN, apart_of="p1", apart=0.03), {}),
    "six lanes, cores 10 % apart and walking": (calibration.Cores(6, 0.10, 0.005), {}),
    "one lane, 3 % carried over from the reference, shuffled (the order replaced)":
        (calibration.Cores(1, 0, 0, "reference", 0.03), {"order": "shuffled"}),
}
# The lanes command's rows whose power is measured too, at these true ratios, and the rows
# it gives unless told.
POWERED = ("one lane", "one lane, balanced (the order replaced)", "14 lanes, processors 10 % apart and walking",
           "14 lanes, balanced (the order replaced)", "14 lanes, balanced, every round judged (the rule replaced)",
           "14 lanes, from the reference, an untimed run of its own before each (not taken)")
FOUND_AT = (1.02, 1.05)
LANES_TABLE = tuple(list(LANES)[:17])


class Found(typing.NamedTuple):
    """A ratio of one simulated comparison: its truth and what the comparison made of it."""
    truth: float
    verdict: Verdict | None
    low: float
    high: float
    rounds: int  # judged
    stopped: int  # the most runs any program made: the rounds the comparison ran
    name: str
    carry_said: bool  # whether the comparison said a carry-over shows
    ran: int = 0  # the program's counted runs
    moved: bool = False  # whether its verdict said a carry-over moves it


def simulate(job) -> list[Found]:
    """One comparison of six programs: each program's but the reference's."""
    model, truths, step, seed, family, lanes = job
    cores, changes = LANES[lanes]
    settings = calibration.settings_for(family=family, **{**STEPS[step], **changes})
    analysis = calibration.six_programs(truths, calibration.models()[model], random.Random(seed), settings,
                                        RULES.get(step), cores)
    stopped = max(r.summary.runs for r in analysis.results if r.summary)
    carried = analysis.carry_over is not None and bool(analysis.carry_over.shown)
    found = []
    for r in analysis.results:
        if r.name != analysis.reference and r.ratio is not None:
            truth = truths[int(r.name[1:]) - 1] if r.name.startswith("p") else 1.0
            found.append(Found(truth, r.verdict, r.ratio.low, r.ratio.high, r.ratio.rounds, stopped, r.name, carried,
                               r.summary.runs, r.moves_verdict))
    return found


def run_cells(pool, cells, trials, seed, lanes="one lane"):
    """Each cell (model, truths, step, family) simulated `trials` times, its processors
    those of LANES[lanes]: their results."""
    jobs = [(model, tuple(truths), step, seed + 7919 * n + i, family, lanes)
            for n, (model, truths, step, family) in enumerate(cells) for i in range(trials)]
    found = pool.map(simulate, jobs, chunksize=max(trials // 50, 1))
    return [found[n * trials:(n + 1) * trials] for n in range(len(cells))]


def false_rates(results) -> tuple[float, float]:
    """Per ratio, and of at least one of the five, the share called different."""
    ratios = [f.verdict for comparison in results for f in comparison]
    per_ratio = sum(v in DIFFERENT for v in ratios) / len(ratios)
    family = sum(any(f.verdict in DIFFERENT for f in c) for c in results) / len(results)
    return per_ratio, family


def power(results, truth) -> float:
    hits = [f.verdict == Verdict.SLOWER for c in results for f in c if f.truth == truth]
    return sum(hits) / len(hits)


def found_80(curve: dict[float, float]) -> float | None:
    """The smallest true ratio found slower 80 % of the time, between the grid's points."""
    points = sorted(curve.items())
    for (r0, p0), (r1, p1) in zip(points, points[1:]):
        if p0 < 0.8 <= p1:
            return r0 + (0.8 - p0) / (p1 - p0) * (r1 - r0)
    return points[0][0] if points and points[0][1] >= 0.8 else None


def mc_error(share: float, n: int) -> float:
    return math.sqrt(max(share * (1 - share), 1e-12) / n)


def verdicts(args, pool):
    step = list(STEPS)[4]
    settings = calibration.settings_for()
    print(f"Six programs (the reference and five), defaults: ±{settings.precision:.0%}, "
          f"{settings.max_time_s / 60:g} min of runs of {calibration.BASE_MS} ms, on {args.processors}; "
          f"{args.trials} comparisons a cell, seed {args.seed}.")
    print("| noise | false difference, per ratio | at least one of five | with --family | "
          "difference found 80 % of the time | two programs: false difference | two: 5 % found |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for model in args.models:
        cells = [(model, [1.0] * 5, step, False), (model, [1.0] * 5, step, True)]
        cells += [(model, [1.0] * 4 + [r], step, False) for r in POWER_AT]
        same, family, *curve = run_cells(pool, cells, args.trials, args.seed, args.processors)
        per_ratio, at_least_one = false_rates(same)
        _, with_family = false_rates(family)
        mde = found_80({r: power(c, r) for r, c in zip(POWER_AT, curve)})
        two_same, two_slower = two_programs(pool, model, args.trials, args.seed, args.processors)
        print(f"| {model} | {per_ratio:.2%} | {at_least_one:.1%} | {with_family:.1%} | "
              f"{'beyond 15 %' if mde is None else f'{(mde - 1) * 100:.1f} %'} | {two_same:.2%} | {two_slower:.1%} |",
              flush=True)
    print(f"\nStandard error of a share near 5 %: ±{mc_error(0.05, 5 * args.trials):.2%} per ratio, "
          f"±{mc_error(0.05, args.trials):.1%} for a comparison; near 80 %: ±{mc_error(0.8, args.trials):.1%}.")


def pair_job(job):
    model, shift, seed, processors = job
    cores, changes = LANES[processors]
    rng = random.Random(seed)
    noises = [calibration.models()[model](random.Random(rng.randrange(2**32))) for _ in range(cores.lanes)]
    settings = calibration.settings_for(seed=rng.randrange(2**32), reference="reference",
                                        **changes).in_lanes(cores.lanes)
    names = ["reference", "program"]
    analysis = calibration.comparison(names, settings, calibration.with_noise(names, {"program": shift}, noises),
                                      cores=cores, rng=random.Random(rng.randrange(2**32)))
    return next(r.verdict for r in analysis.results if r.name == "program")


def two_programs(pool, model, trials, seed, processors):
    chunk = max(trials // 50, 1)
    same = pool.map(pair_job, [(model, 1.0, seed + i, processors) for i in range(trials)], chunksize=chunk)
    slower = pool.map(pair_job, [(model, 1.05, seed + 10**6 + i, processors) for i in range(trials)], chunksize=chunk)
    return sum(v in DIFFERENT for v in same) / trials, sum(v == Verdict.SLOWER for v in slower) / trials


def coverage(args, pool):
    step = list(STEPS)[4]
    print(f"The printed interval's coverage of the true ratio (six programs, defaults; {args.trials} comparisons "
          f"a model, the five ratios of each); last, the ratios that stopped at a look before the comparison's end "
          f"(true ratio above 1), as a share of them and how often their interval covered it:")
    print("| noise | " + " | ".join(f"true {t:g}" for t in (1.0, *TRUTHS)) + " | stopped early | covered, those |")
    print("|---|" + "---:|" * (len(TRUTHS) + 3))
    for model in args.models:
        same, graded = run_cells(pool, [(model, [1.0] * 5, step, False), (model, list(TRUTHS), step, False)],
                                 args.trials, args.seed, args.processors)
        hits, early = {}, []
        for comparison in same + graded:
            for f in comparison:
                hits.setdefault(f.truth, []).append(f.low <= f.truth <= f.high)
                if f.truth > 1:
                    early.append(f.low <= f.truth <= f.high if f.rounds < f.stopped else None)
        stopped_early = [hit for hit in early if hit is not None]
        print(f"| {model} | " + " | ".join(f"{sum(h) / len(h):.1%}" for _, h in sorted(hits.items()))
              + f" | {len(stopped_early) / len(early):.1%} | "
              + (f"{sum(stopped_early) / len(stopped_early):.1%} |" if stopped_early else "- |"), flush=True)
    print(f"\nStandard error of a coverage near 95 %: ±{mc_error(0.95, 5 * args.trials):.2%} at true ratio 1, "
          f"±{mc_error(0.95, args.trials):.1%} at the others.")


def six_programs(pool, model, step, args, lanes="one lane"):
    """Six programs of one noise model and step: five identical to the reference, and the
    power curve of one program apart. The comparisons of the identical ones, then their
    false differences per ratio and among five, their coverage, and the difference found
    80 % of the time."""
    cells = [(model, [1.0] * 5, step, False)] + [(model, [1.0] * 4 + [r], step, False) for r in POWER_AT]
    same, *curve = run_cells(pool, cells, args.trials, args.seed, lanes)
    per_ratio, at_least_one = false_rates(same)
    covered = [f.low <= 1 <= f.high for c in same for f in c]
    mde = found_80({r: power(c, r) for r, c in zip(POWER_AT, curve)})
    return same, per_ratio, at_least_one, sum(covered) / len(covered), mde


def mde_text(mde: float | None) -> str:
    return "beyond 15 %" if mde is None else f"{(mde - 1) * 100:.1f} %"


def steps(args, pool):
    print(f"Each step of the design, six programs at the defaults, {args.trials} comparisons a cell:")
    print("| noise | step | false difference, per ratio | at least one of five | covered | "
          "difference found 80 % of the time |")
    print("|---|---|---:|---:|---:|---:|")
    for model in args.models:
        for step in STEPS:
            _, per_ratio, at_least_one, covered, mde = six_programs(pool, model, step, args)
            print(f"| {model} | {step} | {per_ratio:.2%} | {at_least_one:.1%} | {covered:.1%} | "
                  f"{mde_text(mde)} |", flush=True)


def lanes(args, pool):
    step = list(STEPS)[4]
    print(f"Six programs at the defaults in lanes, on processors that differ, with carry-over from one program "
          f"to the next on a processor and a program whose speed is the processor's ({args.trials} comparisons a "
          f"cell; the rounds are the median of those a ratio was judged on, and of its own rounds):")
    found_at = "".join(f" {(r - 1) * 100:g} % found |" for r in FOUND_AT)
    print(f"| noise | processors | rounds judged | false difference, per ratio | at least one of five | "
          f"with --family | covered |{found_at} by processor: p1 flagged | the others, any flagged | a carry said | "
          f"a ratio said moved | different, not said moved |")
    print("|---|---|" + "---:|" * (10 + len(FOUND_AT)))
    for model in args.models:
        for row in args.rows:
            cells = [(model, [1.0] * 5, step, False), (model, [1.0] * 5, step, True)]
            if row in POWERED:
                cells += [(model, [1.0] * 4 + [r], step, False) for r in FOUND_AT]
            same, family, *curve = run_cells(pool, cells, args.trials, args.seed, row)
            per_ratio, at_least_one = false_rates(same)
            _, with_family = false_rates(family)
            covered = [f.low <= 1 <= f.high for c in same for f in c]
            judged = statistics.median(f.rounds for c in same for f in c)
            share = statistics.median(f.rounds / f.ran for c in same for f in c if f.ran)
            ratios = [f for c in same for f in c]
            moved = sum(f.moved for f in ratios) / len(ratios)
            unsaid = sum(f.verdict in DIFFERENT and not f.moved for f in ratios) / len(ratios)
            found = [f"{power(c, r):.1%}" for r, c in zip(FOUND_AT, curve)] or ["-"] * len(FOUND_AT)
            p1, others = flagged(same)
            said = sum(any(f.carry_said for f in c) for c in same) / len(same)
            print(f"| {model} | {row} | {judged:.0f} ({share:.0%}) | {per_ratio:.2%} | {at_least_one:.1%} | "
                  f"{with_family:.1%} | {sum(covered) / len(covered):.1%} | {' | '.join(found)} | {p1:.1%} | "
                  f"{others:.1%} | {said:.1%} | {moved:.1%} | {unsaid:.2%} |", flush=True)
    print(f"\nStandard error of a share near 5 %: ±{mc_error(0.05, 5 * args.trials):.2%} per ratio, "
          f"±{mc_error(0.05, args.trials):.1%} for a comparison; near 95 %: ±{mc_error(0.95, 5 * args.trials):.2%} "
          f"per ratio; near 50 %: ±{mc_error(0.5, args.trials):.1%}.")


def flagged(results) -> tuple[float, float]:
    """Of the comparisons of identical programs, the share whose p1 was found to differ
    between processors, and the share where any of the other four was."""
    p1 = sum(any(f.verdict == Verdict.BY_PROCESSOR and f.name == "p1" for f in c) for c in results)
    others = sum(any(f.verdict == Verdict.BY_PROCESSOR and f.name != "p1" for f in c) for c in results)
    return p1 / len(results), others / len(results)


def exact(args, _pool):
    settings = calibration.settings_for()
    print("| budget | looks the loop takes (rounds: confidence) | false difference at most |")
    print("|---|---|---:|")
    wall = calibration.BASE_MS / 1000 + calibration.LAUNCH_S
    for programs, lanes in ((2, 1), (6, 1), (2, 6), (6, 6)):
        afforded = min(math.ceil(settings.max_time_s * lanes / (programs * wall)), settings.max_rounds)
        label = f"{programs} programs, {lanes} lane{'s' * (lanes > 1)}: {afforded} rounds"
        looks = calibration.looks_taken(settings, afforded)
        print(f"| {label} | " + ", ".join(f"{n}: {c:.4%}" for n, c in looks)
              + f" | {calibration.false_difference_bound(settings, afforded):.2%} |")


def time_left(job):
    """One comparison of six programs in `lanes` lanes, replayed on a noise: what its
    progress said (studies/calibration.py's Course)."""
    model, lanes, seed = job
    rng = random.Random(seed)
    names = ["reference", "p1", "p2", "p3", "p4", "p5"]
    settings = calibration.settings_for(seed=seed, reference="reference").in_lanes(lanes)
    design = calibration.design_of(names, settings)
    noises = [calibration.models()[model](random.Random(rng.randrange(2**32))) for _ in range(lanes)]
    truths = dict(zip(names, (1.0, 1.0, 1.02, 1.05, 1.4, 1.8)))

    def run(name, index, round_number, position, lane=0):
        ms = calibration.BASE_MS * truths[name] * math.exp(next(noises[lane]))
        return calibration.simulated_run(name, index, round_number, position, ms)
    return calibration.with_progress(design, run, lanes)


def timeleft(args, pool):
    print(f"The time left the progress shows, against the real time left, six programs at the defaults "
          f"({args.trials} comparisons a cell; the ratios 1, 1.02, 1.05, 1.4 and 1.8):")
    print("| noise | lanes | runs from the third minute to the last, within 25 % | worst, too low | worst, too high | "
          "above the bound said after the warm-up |")
    print("|---|---:|---:|---:|---:|---:|")
    for model in args.models:
        for lanes in args.lanes:
            found = pool.map(time_left, [(model, lanes, args.seed + i) for i in range(args.trials)])
            errors, above = [], 0
            for course in found:
                above += course.end_s > course.bound_s or any(at + left > course.bound_s for at, left in course.said)
                # Near the end a few seconds are a large share: the runs a minute or more before it.
                errors += [left / (course.end_s - at) - 1 for at, left in course.said
                           if at >= 120 and course.end_s - at >= 60]
            within = sum(abs(e) <= 0.25 for e in errors) / len(errors)
            print(f"| {model} | {lanes} | {within:.1%} | {min(errors):+.0%} | {max(errors):+.0%} | "
                  f"{above} of {args.trials} |", flush=True)


def main():
    commands = {"verdicts": verdicts, "coverage": coverage, "steps": steps, "lanes": lanes, "exact": exact,
                "timeleft": timeleft,
                "noise": lambda args, pool: recorded_noise.noise(args)}
    p = argparse.ArgumentParser(prog="calibrate.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=commands)
    p.add_argument("--trials", type=int, default=2000, help="simulated comparisons a cell (default %(default)s)")
    p.add_argument("--models", type=lambda text: text.split(";"), default=list(calibration.models()),
                   help="noise models, separated by ';' (default: all twelve)")
    p.add_argument("--minutes", type=float, default=8, help="noise: the budget of two programs' runs (default 8)")
    p.add_argument("--lanes", type=lambda text: [int(n) for n in text.split(",")], default=[1, 3],
                   help="timeleft, lanes: the lane counts, separated by ',' (default 1,3)")
    p.add_argument("--rows", type=lambda text: text.split(";"), default=list(LANES_TABLE),
                   help="lanes: its rows, separated by ';' (default: all but the last two of the processors' choices)")
    p.add_argument("--processors", choices=LANES, default="14 lanes, processors 10 % apart and walking",
                   help="verdicts, coverage: the lanes and their processors (default %(default)s)")
    p.add_argument("--seed", type=int, default=1, help="(default %(default)s)")
    p.add_argument("--workers", type=int, default=os.cpu_count(), help="processes (default: one a processor)")
    args = p.parse_args()
    unknown = [m for m in args.models if m not in calibration.models()]
    if unknown:
        p.error(f"no noise model {', '.join(unknown)}; there are: {'; '.join(calibration.models())}")
    unknown = [row for row in args.rows if row not in LANES]
    if unknown:
        p.error(f"no processors {', '.join(unknown)}; there are: {'; '.join(LANES)}")
    with multiprocessing.Pool(args.workers) as pool:
        commands[args.command](args, pool)
    return 0


if __name__ == "__main__":
    sys.exit(main())
