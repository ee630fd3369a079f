"""How far a comparison has come and how long it has left, on runs whose times are known:
exact where nothing varies, and, replayed through the shipped loop on recorded real runs,
never beyond the bound the comparison states once the warm-up has shown its pace."""

import dataclasses
import math
import random

import pytest

from comparison import analysis as analysis_module, calibration, progress, rounds


def runs_of(programs: dict[str, float], made: int, settings, analyze=None):
    """The first `made` runs of a comparison whose programs each take a fixed time (s)."""
    names = list(programs)

    def run(name, index, round_number, position):
        return dataclasses.replace(calibration.simulated_run(name, index, round_number, position, 1000),
                                   wall_s=programs[name])

    every = rounds.measure(names, settings, run, analyze or (lambda r: analysis_module.analyze(names, r, settings)))
    return names, every[:made]


def settings(**changes):
    return calibration.settings_for(**{"seed": 5, "warmup": 1, "reference": "a", **changes})


@pytest.mark.parametrize("case, changes, made, total, left_s, rounds_expected", [
    # Two programs of 1 s and 2 s: a round is 3 s. Mid-round, a (1 s) is still to run.
    ("fixed rounds, mid-round", {"rounds": 5}, 5, 12, 1 + 3 * 3, 5),
    ("fixed rounds, after the warm-up", {"rounds": 5}, 2, 12, 5 * 3, 5),
    # 30 s of counted runs: the round that spends them is the tenth.
    ("a budget", {"max_time_s": 30}, 8, 22, 7 * 3, 10),
])
def test_what_is_left_where_every_run_takes_the_same(case, changes, made, total, left_s, rounds_expected):
    names, runs = runs_of({"a": 1.0, "b": 2.0}, made, settings(**changes))
    state = progress.state(runs, names, settings(**changes), None)
    assert (state.done, state.total, state.rounds) == (made, total, rounds_expected), case
    assert state.seconds_left == pytest.approx(left_s), case


def test_the_time_left_stays_within_the_bound_on_replayed_real_runs():
    """Six programs through the shipped loop, each run's time from the recorded runs in the
    order they were made: at every run, the time spent and the time said to be left stay
    within the bound said after the warm-up."""
    noise = calibration.models()["recorded six programs"]
    for seed in range(6):
        rng = random.Random(seed)
        names = ["reference", "p1", "p2", "p3", "p4", "p5"]
        chosen = calibration.settings_for(seed=seed, reference="reference")
        deviations = noise(rng)

        def run(name, index, round_number, position):
            ms = calibration.BASE_MS * (1.02 if name != "reference" else 1) * math.exp(next(deviations))
            return calibration.simulated_run(name, index, round_number, position, ms)

        def analyze(runs):
            return analysis_module.analyze(names, runs, chosen)

        every = rounds.measure(names, chosen, run, analyze)
        bound = progress.bound_s(chosen, names, every[:len(names)])
        total = sum(r.wall_s for r in every)
        assert total <= bound
        for n in range(len(names), len(every)):
            state = progress.state(every[:n], names, chosen, None)
            assert sum(r.wall_s for r in every[:n]) + state.seconds_left <= bound * 1.001
