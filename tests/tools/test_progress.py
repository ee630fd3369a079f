"""How far a comparison has come and how long it has left, on runs whose times are known:
exact where nothing varies, and, replayed through the shipped loop on recorded real runs
in one lane and in several, an estimate that never goes beyond the bound said once the
warm-up has shown the pace and that only narrows unless a line says why."""

import dataclasses
import math
import random
from pathlib import Path

import pytest

from comparison.deciding import analysis as analysis_module, schedule
from comparison.designs.placements import variant_name
from comparison.base.model import Program
from comparison.presenting import design_words, progress, report, ui
from studies import calibration

BETWEEN = progress.BETWEEN_RUNS_S


def fixed(times: dict[str, float], settings, lanes: int = 1):
    """A comparison whose programs each take a fixed time (s), and what its progress said."""
    design = calibration.design_of(list(times), settings)

    def run(name, index, round_number, position, lane=0):
        return dataclasses.replace(calibration.simulated_run(name, index, round_number, position, 1000),
                                   wall_s=times[name])
    return design, calibration.with_progress(design, run, lanes)


def settings(**changes):
    return calibration.settings_for(**{"seed": 5, "warmup": 1, "reference": "a", **changes})


# Two programs of 1 s and 2 s, each run followed by the runner's own BETWEEN: a round is
# 3 s of runs. The estimate is made once the warm-up has run both (run 2).
ROUND = 3 + 2 * BETWEEN


@pytest.mark.parametrize("case, changes, made, total, left_s, rounds_expected", [
    ("fixed rounds, after the warm-up", {"rounds": 5}, 2, 12, 5 * ROUND, 5),
    # Mid-round: half a round's runs still to come in it.
    ("fixed rounds, mid-round", {"rounds": 5}, 5, 12, 3.5 * ROUND, 5),
    # 30 s of counted runs: the round that spends them is the tenth.
    ("a budget", {"max_time_s": 30}, 8, 22, 7 * ROUND, 10),
])
def test_what_is_left_where_every_run_takes_the_same(case, changes, made, total, left_s, rounds_expected):
    _, course = fixed({"a": 1.0, "b": 2.0}, settings(**changes))
    state = course.states[made - 2][1]
    assert (state.done, state.total, state.rounds) == (made, total, rounds_expected), case
    assert state.seconds_left == pytest.approx(left_s), case
    assert not course.changes, case


def test_in_lanes_the_rounds_share_the_time_and_each_lane_warms_up():
    """Three lanes, three warm-up rounds (one each) before any counted round, and the
    rounds' time shared: 30 s of rounds of 3 s is ten rounds in all, a third of the time."""
    design, course = fixed({"a": 1.0, "b": 2.0}, settings(max_time_s=10, warmup=3, lanes=3), lanes=3)
    first_counted = min(at for at, state in course.states if not state.warmup)
    assert first_counted > 2.0, "a counted round ran beside the warm-up"
    last = course.states[-1][1]
    assert (last.rounds, last.lanes) == (10, 3)
    # The warm-up, then ten rounds over three lanes: the tenth in the fourth 3 s.
    assert course.end_s == pytest.approx(3 + 4 * 3)
    # A second warm-up round in each lane adds one round to the most it can take, not three:
    # the lanes warm up side by side.
    _, more = fixed({"a": 1.0, "b": 2.0}, settings(max_time_s=10, warmup=6, lanes=3), lanes=3)
    assert more.bound_s - course.bound_s == pytest.approx(ROUND)


def replayed(model: str, seed: int, lanes: int):
    names = ["reference", "p1", "p2", "p3", "p4", "p5"]
    chosen = calibration.settings_for(seed=seed, reference="reference").in_lanes(lanes)
    design = calibration.design_of(names, chosen)
    rng = random.Random(seed)
    noises = [calibration.models()[model](random.Random(rng.randrange(2**32))) for _ in range(lanes)]

    def run(name, index, round_number, position, lane=0):
        ms = calibration.BASE_MS * (1.02 if name != "reference" else 1) * math.exp(next(noises[lane]))
        return calibration.simulated_run(name, index, round_number, position, ms)
    return calibration.with_progress(design, run, lanes)


@pytest.mark.parametrize("lanes", [1, 3])
def test_the_time_left_stays_within_the_bound_and_only_narrows_on_replayed_real_runs(lanes):
    """Six programs through the shipped loop, each run's time from the recorded runs in the
    order they were made: the comparison and, at every run, the time spent and the time said
    to be left stay within the bound said after the warm-up; and the time left and the runs
    expected never grow but where a line said what changed."""
    for seed in range(4):
        course = replayed("recorded six programs", seed, lanes)
        assert course.end_s <= course.bound_s, (lanes, seed)
        assert all(at + left <= course.bound_s * 1.001 for at, left in course.said), (lanes, seed)
        changed = {n for n, _ in course.changes}
        grew = [(before, after) for n, ((_, before), (_, after)) in enumerate(zip(course.states, course.states[1:]),
                                                                            start=1)
                if n not in changed and (after.seconds_left > before.seconds_left + 1e-6 or after.total > before.total)]
        assert not grew, (lanes, seed, grew[:2])


def test_each_change_to_the_estimate_is_said_with_its_reason():
    """Three programs, one far slower: the ratios' narrowing pointing to an earlier look,
    the slow one settled and run no more while the other's narrowing points past the
    budget, then to a look again, which passes unsettled. Each a line saying what moved the
    rounds, from what to what. (The balanced order, every round judged: these are the
    rounds whose widths the case was made of.)"""
    names = ["a", "b", "c"]
    chosen = calibration.settings_for(seed=3, reference="a", max_time_s=720, warmup=1, order="balanced",
                                      alike=False)
    deviations = calibration.gaussian(0.015)(random.Random(3))
    design = calibration.design_of(names, chosen)

    def run(name, index, round_number, position, lane=0):
        ms = calibration.BASE_MS * {"a": 1, "b": 1.015, "c": 1.3}[name] * math.exp(next(deviations))
        return calibration.simulated_run(name, index, round_number, position, ms)
    course = calibration.with_progress(design, run)
    changes = [change for _, change in course.changes]
    assert [(c.at, c.why, c.settled, c.was, c.rounds) for c in changes] == [
        (10, progress.NARROWING, (), 40, 20), (14, progress.UNSETTLED, ("c",), 20, 40),
        (20, progress.NARROWING, (), 40, 28), (28, progress.UNSETTLED, (), 28, 40)]
    said = [report.change_text(change).split(": about")[0] for change in changes]
    assert said == [
        "the ratios' narrowing so far points to the check at round 20",
        "c settled and runs no more; the ratios' narrowing now points past the budget: to its end",
        "the ratios' narrowing so far points to the check at round 28",
        "not settled at round 28 as the ratios' narrowing pointed to: to the budget's end"], said
    assert report.change_text(changes[0]).endswith(": about 20 rounds in all now (was 40), about 3 min left")


def test_over_placements_a_round_is_each_program_and_one_of_its_variants_in_whole_cycles():
    k = 6
    programs = [Program(n, Path(n), ()) for n in ("a", "b")] + [
        Program(variant_name(b, 16 * n), Path(b), (), base=b, offset=16 * n) for b in ("a", "b") for n in range(k)]
    design = calibration.design_of(programs, calibration.settings_for(seed=4, reference="a", placements=k,
                                                                      max_time_s=40, warmup=1))

    def run(name, index, round_number, position, lane=0):
        return dataclasses.replace(calibration.simulated_run(name, index, round_number, position, 1000), wall_s=1.0)
    loop = schedule.simulate(design, run, lambda r: analysis_module.analyze(design, r))
    # Rounds of four 1-s runs: 40 s are spent after ten, and the cycle ends at twelve.
    assert len(loop.runs) == 4 * (1 + 12)
    course = progress.Course(design, 1)
    states = []
    for n in range(1, len(loop.runs) + 1):
        course.ended(loop.runs[:n])
        states.append(course.state(loop.runs[:n]))
    assert [n + 1 for n, s in enumerate(states) if not s.warmup][0] == 5
    assert all(s.total == len(loop.runs) for s in states[3:]), [s.total for s in states]
    assert course.wall_s == 4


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


# How sure a check is, as it is said: never "100 %", however late the check.
@pytest.mark.parametrize("confidence, said", [(0.95, "95"), (0.9975, "99.75"), (0.9999951, "99.9995"),
                                              (0.99999999, "99.999999")])
def test_a_checks_confidence_is_said_without_rounding_up_to_certainty(confidence, said):
    assert report.sure_text(confidence) == said


@pytest.mark.parametrize("asked, lanes, said", [
    (1, 2, "1 warm-up round in each lane"), (3, 4, "3 warm-up rounds in each lane"),
    (0, 2, "no warm-up,"), (1, 1, "1 warm-up round,"), (2, 1, "2 warm-up rounds,"),
])
def test_the_first_line_says_the_warm_up_each_lane_has(asked, lanes, said):
    settings = calibration.settings_for(seed=1, warmup=asked, reference="a").in_lanes(lanes)
    line = report.intro(design_words.of(settings, calibration.design_of(["a", "b"], settings).programs))
    assert said in line and "0 warm-up" not in line, line


@pytest.mark.parametrize("seconds, said", [(0, "0 s"), (0.24, "0.2 s"), (9.9, "9.9 s"), (12.4, "12 s"), (89, "89 s"),
                                           (150, "2 min"), (151, "3 min")])
def test_a_time_is_said_to_the_figure_that_tells(seconds, said):
    """A quick program's round is no \"about 0 s\"."""
    assert progress.minutes(seconds) == said


@pytest.mark.parametrize("case, runs, estimated", [
    ("no warm-up: one program's first run shows nothing of the others' pace", [("a", None)], False),
    ("every program has run once", [("a", None), ("b", None), ("c", None)], True),
    ("one failed: it is run no more, and paces nothing", [("a", None), ("b", "it failed"), ("c", None)], True),
])
def test_the_pace_is_estimated_once_every_program_still_run_has_shown_it(case, runs, estimated):
    """Estimated at the first counted run, a round of quick programs was said to take
    about 22 s, the two not yet run taken at the assumed 7 s."""
    design = calibration.design_of(["a", "b", "c"], settings(warmup=0, rounds=8))
    course = progress.Course(design, 1)
    made = [dataclasses.replace(calibration.simulated_run(name, 0, 1, n, 300), wall_s=0.4, error=error)
            for n, (name, error) in enumerate(runs, start=1)]
    assert course.ended(made) == estimated, case
    if estimated:
        assert course.round_s < 2, case


@pytest.mark.parametrize("state, said", [
    (progress.State(1, 1, 0.0, 0, 0, 1, False), "round 1, run 1"),
    (progress.State(3, 3, 0.0, 0, 0, 2, False), "round 1 in 2 lanes, run 3"),
    (progress.State(2, 2, 0.0, 0, 0, 1, True), "warm-up, run 2"),
    (progress.State(40, 80, 30.0, 20, 40, 1, False), "20 of 40 rounds, run 40 of 80, about 30 s left"),
    # The lanes ran past the estimate: what was made is the least expected.
    (progress.State(314, 312, 0.0, 157, 156, 4, False), "157 of 157 rounds in 4 lanes, run 314 of 314, about 0 s "
                                                        "left"),
])
def test_where_the_comparison_is_never_counts_fewer_than_were_made(state, said):
    assert ui.counts(state) == said
