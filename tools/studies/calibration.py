"""Whole comparisons simulated through the loop, the analysis and the stopping rule that
ship, on run times drawn from noise models and from recorded real runs in the order they
were made: what the calibration test and tools/calibrate.py measure the verdicts' error
rates with. And the exact check that needs no noise model at all.

The recordings (recorded/ beside this file) are real runs of byte-identical programs, and of the
project's own programs, on the project's noisy development machine. A simulated run takes
the next deviation of its noise in the order the runs are made, so the drift between
neighbouring runs, and between runs further apart, is what the machine's was."""

import dataclasses
import itertools
import json
import math
import random
import statistics
from collections.abc import Callable, Iterator, Sequence

from pathlib import Path

from comparison import designs
from comparison.deciding import analysis as analysis_module, schedule, stats
from comparison.presenting import progress
from comparison.base.model import Program
from comparison.base.model import Output, Run
from comparison.base.program_output import PASSES, PRIME_COUNT
from comparison.base.settings import (judged_alike, MAX_ROUNDS, MAX_TIME_MIN, MIN_ROUNDS, ORDER, PRECISION_PCT,
                                      TIMEOUT_S, WARMUP_ROUNDS, Settings)

RECORDED = Path(__file__).resolve().parent / "recorded"
# Two copies of one program, run in turn (the pairs' pool of the earlier studies), and the
# runner's own six-program comparisons.
PAIR_RECORDINGS = ("pinned-alternating-native.jsonl", "pinned-alternating-native-2.jsonl",
                   "runner-aa-native.jsonl", "runner-aa-wine.jsonl")
SIX_RECORDINGS = ("six-copies-native.jsonl", "six-programs.jsonl", "six-copies-native-loaded.jsonl")
# A simulated run's time when its ratio to the reference is 1, and what starting it adds:
# about what the real programs take, so that the default budget buys as many rounds.
BASE_MS = 5500
LAUNCH_S = 0.05


def recorded_pairs() -> dict[str, list[tuple[float, float, float]]]:
    """The recorded pairs of runs of two identical programs, by how they were run:
    (a ms, b ms, wall s of the pair)."""
    conditions = {}
    for name in PAIR_RECORDINGS:
        pairs = {}
        for line in (RECORDED / name).read_text().splitlines():
            run = json.loads(line)
            pairs.setdefault(run["i"], {})[run["prog"]] = run
        for pair in pairs.values():
            a, b = pair["twin-a"], pair["twin-b"]
            pin = a.get("pin", 3)
            condition = "not pinned" if pin is None else f"pinned to processor {pin}"
            condition += ", under Wine" if a.get("wine") else ""
            condition += ", a build on the other processors" if a.get("build_running") or b.get("build_running") else ""
            conditions.setdefault(condition, []).append((a["ms"], b["ms"], a["wall"] + b["wall"]))
    return conditions


def log_ratios(pairs) -> list[float]:
    return [math.log(a / b) for a, b, _ in pairs]


def recorded_log_ratios() -> list[float]:
    """Every recorded pair's log ratio, in the order recorded, drifts and slow spells kept."""
    return [x for pairs in recorded_pairs().values() for x in log_ratios(pairs)]


def drawn(pool: list[float], shift: float, rng: random.Random) -> Iterator[float]:
    """Log ratios drawn in one block from the pool, from a random start (which keeps its
    drift and slow spells), each with its sign at random (which copy ran first is chance),
    plus `shift`."""
    start = rng.randrange(len(pool))
    for i in itertools.count():
        yield pool[(start + i) % len(pool)] * rng.choice((-1, 1)) + shift


def recorded_series(names: Sequence[str] = PAIR_RECORDINGS + SIX_RECORDINGS) -> list[list[float]]:
    """Each recording as it was made: every run's deviation from its own program's median
    log time, in the order of the runs."""
    found = []
    for name in names:
        path = RECORDED / name
        if not path.exists():
            continue
        runs = [json.loads(line) for line in path.read_text().splitlines()]
        logs = {}
        for run in runs:
            logs.setdefault(run["prog"], []).append(math.log(run["ms"]))
        medians = {prog: statistics.median(values) for prog, values in logs.items()}
        found.append([math.log(run["ms"]) - medians[run["prog"]] for run in runs])
    return found


# A noise model gives, for one comparison, each run's log deviation in the order the runs
# are made.
Noise = Callable[[random.Random], Iterator[float]]


def gaussian(sd: float) -> Noise:
    def noise(rng):
        while True:
            yield rng.gauss(0, sd)
    return noise


def student(df: int, scale: float) -> Noise:
    """Heavy tails, cut at 50 times the scale: a run can be very slow, but it ends."""
    def noise(rng):
        while True:
            t = rng.gauss(0, 1) / math.sqrt(rng.gammavariate(df / 2, 2) / df)
            yield scale * max(min(t, 50.0), -50.0)
    return noise


def random_walk(step: float, sd: float) -> Noise:
    def noise(rng):
        level = 0.0
        while True:
            level += rng.gauss(0, step)
            yield level + rng.gauss(0, sd)
    return noise


def step_at(run: int, size: float, sd: float) -> Noise:
    """The machine a size slower from the given run on: a neighbour's build starting,
    halfway through a comparison of the default budget."""
    def noise(rng):
        for n in itertools.count():
            yield (size if n >= run else 0.0) + rng.gauss(0, sd)
    return noise


def bursts(chance: float, mean_runs: float, size: float, sd: float) -> Noise:
    """Slow spells: each run may start one, which lasts a geometric number of runs."""
    def noise(rng):
        left = 0
        while True:
            if left == 0 and rng.random() < chance:
                left = 1 + int(rng.expovariate(1 / mean_runs))
            yield (size if left else 0.0) + rng.gauss(0, sd)
            left = max(left - 1, 0)
    return noise


def correlated(phi: float, sd: float, own: float) -> Noise:
    """Neighbouring runs alike: an autoregressive level of marginal deviation sd, and
    each run's own noise beside it."""
    def noise(rng):
        level = rng.gauss(0, sd)
        innovation = sd * math.sqrt(1 - phi * phi)
        while True:
            level = phi * level + rng.gauss(0, innovation)
            yield level + rng.gauss(0, own)
    return noise


def replayed(series: list[list[float]]) -> Noise:
    """The recorded deviations, from a random run of a random recording on, in order; a
    recording that ends goes on from its start."""
    def noise(rng):
        chosen = rng.choice(series)
        start = rng.randrange(len(chosen))
        for n in itertools.count():
            yield chosen[(start + n) % len(chosen)]
    return noise


def models() -> dict[str, Noise]:
    """The noise models of the calibration, by name: ten made up, three recorded."""
    return {
        "Gaussian 2 %": gaussian(0.02),
        "Gaussian 5 %": gaussian(0.05),
        # Each run on its own, as this machine's were on 2026-12-25 (no steal; the core's own speed).
        "Gaussian 12 %": gaussian(0.12),
        # The same spread with heavy tails: a t of 3 degrees has the SD of its scale × √3.
        "Student t, 3 df, 15 % SD": student(3, 0.15 / math.sqrt(3)),
        "Student t, 2 df, 2 %": student(2, 0.02),
        "Student t, 3 df, 2 %": student(3, 0.02),
        "random-walk drift": random_walk(0.01, 0.01),
        "a step of 10 % halfway": step_at(60, 0.10, 0.02),
        "slow bursts of 20 %": bursts(0.03, 5, 0.20, 0.015),
        "neighbours correlated": correlated(0.9, 0.04, 0.01),
        "recorded pairs": replayed(recorded_series(PAIR_RECORDINGS)),
        "recorded six copies": replayed(recorded_series(SIX_RECORDINGS[0:1] + SIX_RECORDINGS[2:])),
        "recorded six programs": replayed(recorded_series(SIX_RECORDINGS[1:2])),
    }


def settings_for(**changes) -> Settings:
    """The defaults of a comparison (settings.py), with a fixed reference and seed."""
    base = Settings(seed=0, warmup=WARMUP_ROUNDS, rounds=None, min_rounds=MIN_ROUNDS, max_rounds=MAX_ROUNDS,
                    precision=PRECISION_PCT / 100, max_time_s=MAX_TIME_MIN * 60, order=ORDER, pin=None,
                    timeout_s=TIMEOUT_S, reference=None, wine_prefix="")
    if "order" in changes:
        changes = {"alike": judged_alike(changes["order"]), **changes}
    return dataclasses.replace(base, **changes)


OUTPUT = f"{PASSES} iterations\n{PRIME_COUNT} primes in 1 ms.\n".encode()


def simulated_run(name: str, index: int, round_number: int, position: int, ms: float) -> Run:
    return Run(name, index, round_number, position, ms / 1000 + LAUNCH_S, 0, Output(OUTPUT, len(OUTPUT)),
               Output(b"", 0), max(round(ms), 1), None, 0.0)


def design_of(programs: Sequence[str | Program], settings: Settings, rule=None):
    """The design the shipped runner makes of these programs (plain names are programs of
    their own), or a study's `rule`, a design class of its own."""
    programs = [p if isinstance(p, Program) else Program(p, Path(p), ()) for p in programs]
    return rule(settings, programs) if rule is not None else designs.rule_of(settings, programs)


@dataclasses.dataclass(frozen=True)
class Cores:
    """How the lanes' processors behave: each a speed of its own (log-normal around 1, its
    spread `spread`), which walks as runs go by (`walk` a run, on the log scale); and a run
    slowed by `carry` after a run of `carry_from` on its processor, as a cache left cold or
    a frequency set by the one before would; and a program whose speed is the processor's."""
    lanes: int = 1
    spread: float = 0.0
    walk: float = 0.0
    carry_from: str | None = None
    carry: float = 0.0
    # A program whose speed depends on the processor: `apart` slower on the even lanes and
    # as much faster on the odd ones, so that its ratio over them all is 1.
    apart_of: str | None = None
    apart: float = 0.0
    # The order this replaces: each timed run after an untimed run of its own program, so
    # that every run follows its own (and a round takes twice its runs' time).
    untimed_before: bool = False
    # A carry that lasts: `carry_next` on the run after the one `carry_from` slowed; and one
    # that falls on one program alone, `carry_onto`, where it is given.
    carry_next: float = 0.0
    carry_onto: str | None = None

    def carried(self, name: str, after: str | None, before_that: str | None) -> float:
        """How much slower a run of `name` is for the two runs before it on its processor."""
        if self.carry_from is None:
            return 1.0
        slower = 1 + self.carry if after == self.carry_from and self.carry_onto in (None, name) else 1.0
        return slower * (1 + self.carry_next if before_that == self.carry_from else 1.0)


def comparison(programs: Sequence[str | Program], settings: Settings, time_of: Callable[..., float],
               rule=None, cores: Cores = Cores(), rng: random.Random | None = None) -> analysis_module.Analysis:
    """One comparison made by the shipped loop in cores.lanes lanes, each run's time given
    by time_of(name, round index, lane) times its processor's speed and carry-over; its
    final analysis, of the runs the loop counts. Only a study of other rules gives `rule`."""
    design = design_of(programs, settings, rule)
    rng = rng or random.Random(settings.seed)
    speed = [math.exp(rng.gauss(0, cores.spread)) for _ in range(cores.lanes)]
    last: dict[int, list[str | None]] = {}

    def run(name, index, round_number, position, lane=0):
        speed[lane] *= math.exp(rng.gauss(0, cores.walk)) if cores.walk else 1.0
        before_that, after = last.get(lane, [None, None])
        if cores.untimed_before:
            before_that, after = name, name
        carried = cores.carried(name, after, before_that)
        last[lane] = [after, name]
        own = 1 + (cores.apart if lane % 2 == 0 else -cores.apart) if name == cores.apart_of else 1.0
        ms = time_of(name, index, lane) * speed[lane] * carried * own
        made = simulated_run(name, index, round_number, position, ms)
        return dataclasses.replace(made, wall_s=2 * made.wall_s) if cores.untimed_before else made

    def analyze(runs):
        return analysis_module.analyze(design, runs)

    loop = schedule.simulate(design, run, analyze, lanes=cores.lanes)
    return analysis_module.analyze(design, loop.counted(), loop.final_at, loop.runs, final=True)


@dataclasses.dataclass(frozen=True)
class Course:
    """What the progress said of one simulated comparison: the clock (s) at its end, the
    bound said once the pace was shown, and after that, at each run the clock and the
    progress's state, and at each change what it said and how many states came before it."""
    end_s: float
    bound_s: float
    states: tuple[tuple[float, progress.State], ...]
    changes: tuple[tuple[int, progress.Change], ...]

    @property
    def said(self) -> list[tuple[float, float]]:
        """At each run, the clock and the seconds said to be left."""
        return [(at, state.seconds_left) for at, state in self.states]


def with_progress(design, run: Callable[..., Run], lanes: int = 1) -> Course:
    """A comparison through the shipped loop, its progress estimated as the command line
    estimates it (progress.Course, fed each run and decision as they come)."""
    course = progress.Course(design, lanes)
    made, states, changes, bound = [], [], [], []

    def analyze(runs):
        return analysis_module.analyze(design, runs)

    def on_run(name, round_number, run):
        if run is None:
            return
        made.append(run)
        if course.ended(made):
            bound.append(course.bound_s())
        if course.wall_s is not None:
            states.append((run.started + run.wall_s, course.state(made)))

    def on_decided(round_number, decision):
        if not decision.stop:
            _, change = course.after(made, round_number, decision, analyze)
            if change is not None:
                changes.append((len(states), change))

    loop = schedule.simulate(design, run, analyze, on_run=on_run, on_decided=on_decided, lanes=lanes)
    return Course(max(r.started + r.wall_s for r in loop.runs), bound[0], tuple(states), tuple(changes))


def with_noise(names: Sequence[str], ratios: dict[str, float], noises: Sequence[Iterator[float]]) -> Callable:
    """Each run's time: the base, its program's true ratio, and its lane's noise's next deviation."""
    return lambda name, index, lane=0: BASE_MS * ratios.get(name, 1.0) * math.exp(next(noises[lane]))


def six_programs(truths: Sequence[float], noise: Noise, rng: random.Random, settings: Settings,
                 rule=None, cores: Cores = Cores()) -> analysis_module.Analysis:
    """The reference and one program for each true ratio, through the shipped loop: each
    lane's runs take their noise from a draw of the model of their own."""
    names = ["reference", *(f"p{n}" for n in range(1, len(truths) + 1))]
    settings = dataclasses.replace(settings, seed=rng.randrange(2**32)).in_lanes(cores.lanes)
    noises = [noise(random.Random(rng.randrange(2**32))) for _ in range(cores.lanes)]
    return comparison(names, settings, with_noise(names, dict(zip(names[1:], truths)), noises), rule, cores,
                      random.Random(rng.randrange(2**32)))


def pair_comparison(pool: list[float], shift: float, rng: random.Random, settings: Settings, rule=None):
    """A program against a reference, its log ratio each round drawn from the pool plus
    `shift`: the program's result in the final analysis."""
    ratios = drawn(pool, shift, rng)
    drawn_rounds = {}

    def time_of(name, index, lane=0):
        if index not in drawn_rounds:
            drawn_rounds[index] = BASE_MS * math.exp(next(ratios))
        return BASE_MS if name == "reference" else drawn_rounds[index]
    settings = dataclasses.replace(settings, reference="reference", seed=rng.randrange(2**32))
    analysis = comparison(["reference", "program"], settings, time_of, rule)
    return next(r for r in analysis.results if r.name == "program")


def looks_taken(settings: Settings, afforded: int) -> list[tuple[int, float]]:
    """Every look the shipped loop takes, and the one its verdict is given at, for two
    programs whose ratio never settles, when the budget affords `afforded` rounds: the
    rounds and the confidence of the ratio at each."""
    wall = BASE_MS / 1000 + LAUNCH_S
    settings = dataclasses.replace(settings, reference="reference", warmup=0, max_time_s=afforded * 2 * wall)
    design = design_of(["reference", "program"], settings)
    seen = {}

    def analyze(runs):
        found = analysis_module.analyze(design, runs)
        ratio = next(r.ratio for r in found.results if r.name == "program")
        if ratio is not None:
            seen[ratio.rounds] = ratio.confidence
        return found

    def run(name, index, round_number, position, lane=0):
        # Far apart and either way round by turns, each a little apart from the others so
        # that no two pairs' averages tie: never the same, never narrow.
        apart = 3 + (index % 7) / 10
        ratio = 1.0 if name == "reference" else (apart if index % 2 else 1 / apart)
        return dataclasses.replace(simulated_run(name, index, round_number, position, BASE_MS * ratio), wall_s=wall)

    loop = schedule.simulate(design, run, analyze)
    ratio = next(r.ratio for r in analysis_module.analyze(design, loop.counted(), loop.final_at).results
                 if r.name == "program")
    seen[ratio.rounds] = ratio.confidence
    return sorted(seen.items())


def false_difference_bound(settings: Settings, afforded: int) -> float:
    """The chance, at the most, that the shipped rule calls two identical programs different
    when the budget affords `afforded` rounds, with no noise model at all: with the order
    shuffled and the reference fixed, each round's sign is a fair coin for such programs,
    so each look's chance of an interval that leaves out 1 is an exact sum over the equally
    likely sign patterns, and the chance that any look the loop takes does so is at most
    their sum."""
    return sum(stats.rejection_chance(n, confidence, settings.interval)
               for n, confidence in looks_taken(settings, afforded))
