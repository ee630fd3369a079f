"""Whole comparisons simulated through the loop, the analysis and the stopping rule that
ship, on run times drawn from recorded real runs: what the calibration test and
tools/calibrate.py measure the verdicts' error rates with.

The recordings (tests/tools/recorded/) are real runs of byte-identical programs on the
project's noisy development machine, so any difference between two of them is noise."""

import itertools
import json
import math
import random
from collections.abc import Callable, Iterator, Sequence

from . import analysis as analysis_module, rounds, sampling
from .checks import PASSES
from .model import Output, Run
from .programs import TOP
from .settings import Settings

RECORDED = TOP / "tests" / "tools" / "recorded"
RECORDINGS = ("pinned-alternating-native.jsonl", "pinned-alternating-native-2.jsonl",
              "runner-aa-native.jsonl", "runner-aa-wine.jsonl")
# A simulated run's time when its ratio to the reference is 1, and what starting it adds:
# about what the real programs take, so that the default budget buys as many rounds.
BASE_MS = 5500
LAUNCH_S = 0.05


def recorded_pairs() -> dict[str, list[tuple[float, float, float]]]:
    """The recorded pairs of runs of two identical programs, by how they were run:
    (a ms, b ms, wall s of the pair)."""
    conditions = {}
    for name in RECORDINGS:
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


def simulated_run(name: str, index: int, round_number: int, position: int, ms: float) -> Run:
    output = f"{PASSES} iterations\n5133 primes in {round(ms)} ms.\n".encode()
    return Run(name, index, round_number, position, ms / 1000 + LAUNCH_S, 0, Output(output, len(output)),
               Output(b"", 0), round(ms), None, 0.0)


def comparison(names: Sequence[str], settings: Settings, times: Callable[[int], dict[str, float]],
               enough: Callable = sampling.enough) -> analysis_module.Analysis:
    """One comparison made by the shipped loop, each run's time taken from times(round
    index), which gives every program's time in that round; its final analysis. Only a
    study of other stopping rules gives `enough`."""
    drawn_rounds = {}

    def run(name, index, round_number, position):
        if index not in drawn_rounds:
            drawn_rounds[index] = times(index)
        return simulated_run(name, index, round_number, position, drawn_rounds[index][name])

    def analyze(runs):
        return analysis_module.analyze(names, runs, settings.reference, settings.precision)

    return analyze(rounds.measure(names, settings, run, analyze, enough=enough))


def pair_comparison(pool: list[float], shift: float, rng: random.Random, settings: Settings,
                    enough: Callable = sampling.enough):
    """A program against a reference, its log ratio each round drawn from the pool plus
    `shift`: the program's result in the final analysis."""
    ratios = drawn(pool, shift, rng)
    analysis = comparison(["reference", "program"], settings,
                          lambda index: {"reference": BASE_MS, "program": BASE_MS * math.exp(next(ratios))}, enough)
    return next(r for r in analysis.results if r.name == "program")
