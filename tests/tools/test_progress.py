"""How far a comparison has come and how long it has left, on runs whose times are known:
exact where nothing varies, and, replayed through the shipped loop on recorded real runs,
never beyond the bound the comparison states once the warm-up has shown its pace."""

import dataclasses
import math
import random
from pathlib import Path

import pytest

from comparison.deciding import analysis as analysis_module, rounds
from comparison.designs.placements import variant_name
from comparison.records.model import Program
from comparison.presenting import progress, ui
from studies import calibration


def runs_of(programs: dict[str, float], made: int, settings):
    """The design and the first `made` runs of a comparison whose programs each take a
    fixed time (s)."""
    design = calibration.design_of(list(programs), settings)

    def run(name, index, round_number, position):
        return dataclasses.replace(calibration.simulated_run(name, index, round_number, position, 1000),
                                   wall_s=programs[name])

    every = rounds.measure(design, run, lambda r: analysis_module.analyze(design, r))
    return design, every[:made]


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
    design, runs = runs_of({"a": 1.0, "b": 2.0}, made, settings(**changes))
    state = progress.state(runs, design, None)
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
        design = calibration.design_of(names, chosen)
        deviations = noise(rng)

        def run(name, index, round_number, position):
            ms = calibration.BASE_MS * (1.02 if name != "reference" else 1) * math.exp(next(deviations))
            return calibration.simulated_run(name, index, round_number, position, ms)

        def analyze(runs):
            return analysis_module.analyze(design, runs)

        every = rounds.measure(design, run, analyze)
        bound = progress.bound_s(design, every[:len(names)])
        total = sum(r.wall_s for r in every)
        assert total <= bound
        for n in range(len(names), len(every)):
            state = progress.state(every[:n], design, None)
            assert sum(r.wall_s for r in every[:n]) + state.seconds_left <= bound * 1.001


def test_each_round_says_how_far_every_ratio_has_come_and_at_what_confidence():
    """After a round, a line of each open ratio's half-width, at the confidence it was
    judged at: stricter at a planned look, where the sampling may stop, so that a ratio
    that widens there is seen to be judged more strictly, not to have lost ground."""
    names = ["a", "b", "c"]
    chosen = calibration.settings_for(seed=3, reference="a")
    deviations = calibration.models()["Gaussian 2 %"](random.Random(3))

    def run(name, index, round_number, position):
        ms = calibration.BASE_MS * {"a": 1, "b": 1.01, "c": 1.3}[name] * math.exp(next(deviations))
        return calibration.simulated_run(name, index, round_number, position, ms)
    design = calibration.design_of(names, chosen)
    every = rounds.measure(calibration.design_of(names, dataclasses.replace(chosen, rounds=12)), run, lambda r: None)
    shown = {}
    for made in (11, 12):
        runs = [r for r in every if r.round <= made]
        state = progress.state(runs, design, analysis_module.analyze(design, runs))
        shown[made] = ui.reached_lines(state, chosen.precision, "a", 80)
    assert shown[11][0].startswith("round 11 at 95.5 %, against a, ±2 % asked: b ±"), shown
    assert shown[12][0].startswith("round 12 at 99.88 %, against a, ±2 % asked: b ±"), shown
    assert all(len(line) < 80 for lines in shown.values() for line in lines)


def test_over_placements_a_round_is_each_program_and_one_of_its_variants_in_whole_cycles():
    k = 6
    programs = [Program(n, Path(n), ()) for n in ("a", "b")] + [
        Program(variant_name(b, 16 * n), Path(b), (), base=b, offset=16 * n) for b in ("a", "b") for n in range(k)]
    design = calibration.design_of(programs, calibration.settings_for(seed=4, reference="a", placements=k,
                                                                      max_time_s=40))

    def run(name, index, round_number, position):
        return dataclasses.replace(calibration.simulated_run(name, index, round_number, position, 1000), wall_s=1.0)
    every = rounds.measure(design, run, lambda r: analysis_module.analyze(design, r))
    # Rounds of four 1-s runs: 40 s are spent after ten, and the cycle ends at twelve.
    assert len(every) == 4 * (1 + 12)
    states = [progress.state(every[:n], design, None) for n in range(1, len(every))]
    assert [n + 1 for n, s in enumerate(states) if s.warmed_up] == [4]
    assert [n + 1 for n, s in enumerate(states) if s.round_ended] == list(range(8, len(every), 4))
    assert all(s.total == len(every) for s in states[3:])
    assert progress.round_seconds(every[:4], design) == 4


# Over placements of 16, rounds of 15 s, a 12-min budget: the rounds still to come.
@pytest.mark.parametrize("case, done, spent, left", [
    ("the budget runs out early in the cycle's last round", 47, 714, 1),
    ("it runs out late in that round: the next cycle counted too", 47, 705, 17),
    ("exactly at the cycle's end, a toss-up: the next one counted", 40, 600, 24),
    ("a round before the cycle's end: that cycle's end", 40, 615, 8),
    ("spent already, mid-cycle: the cycle's end", 50, 730, 14),
])
def test_over_placements_the_time_left_runs_to_the_cycle_the_budget_ends_in(case, done, spent, left):
    design = calibration.design_of([], calibration.settings_for(placements=16, max_time_s=720))
    assert design.rounds_left(spent, 15.0, done) == left, case
