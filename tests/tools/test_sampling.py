"""When the comparison stops and at what confidence it judges, tested as it ships: the look
plan and the error each look is given, when a ratio is settled, the loop that makes the
rounds with programs whose settling round is known, the exact bound that needs no noise
model, and the calibration that matters: through the loop, with six programs and with
two, on recorded real noise, identical programs are rarely called different, as often
faster as slower, and each interval holds its ratio."""

import dataclasses
import math
import random
from pathlib import Path

import pytest

from comparison.deciding import analysis, sampling, schedule, stats
from comparison.designs import plain
from studies import calibration
from comparison.base.settings import ERROR, MAX_ROUNDS
from comparison.deciding.stats import Verdict


def fixed(**changes):
    """The defaults, but every round judged: these cases are the stopping rule's, on rounds
    whose counts they know; which rounds a ratio rests on is test_carry.py's."""
    return calibration.settings_for(**{"seed": 3, "warmup": 0, "max_time_s": None, "reference": "ref",
                                       "alike": False, **changes})


# The looks, where an interval at each one's own confidence can be bounded: 8 rounds cannot
# at the first look's 99.75 %, nor 10 where --family shares the error among five ratios.
@pytest.mark.parametrize("case, settings, ratios, first", [
    ("one ratio", fixed(), 1, (10, 14, 20, 28, 40)),
    ("five ratios, each its own error", fixed(), 5, (10, 14, 20, 28, 40)),
    ("five ratios sharing it (--family)", fixed(family=True), 5, (12, 17, 24, 34, 48)),
])
def test_the_looks_are_where_an_interval_can_be_bounded(case, settings, ratios, first):
    looks = sampling.looks(settings, ratios)
    assert looks[:5] == first, case
    for number, look in enumerate(looks, start=1):
        confidence = 1 - sampling.look_error(number, sampling.share_of(settings, ratios))
        assert stats.least_rounds(confidence, settings.interval) <= look, (case, look)
    # A round on a look is that look; between looks the next one waits.
    assert [sampling.next_look(n, looks) for n in (1, first[0], first[0] + 1, first[4])] \
        == [first[0], first[0], first[1], first[4]], case


# The error a ratio is judged with: a tenth of it over the planned looks, halved from one to
# the next, and the rest at the one look that ends the sampling elsewhere; all of it when
# there are no looks; and shared by the ratios with family.
@pytest.mark.parametrize("case, rounds, settings, ratios, final, error", [
    ("the first look", 10, fixed(), 5, False, ERROR * 0.1 / 2),
    ("the third look", 20, fixed(), 5, False, ERROR * 0.1 / 8),
    ("the end, elsewhere", 21, fixed(), 5, True, ERROR * 0.9),
    ("the budget spent at a look", 20, fixed(), 5, True, ERROR * 0.9),
    # 14 rounds are the second look, unless they are the last the comparison may have.
    ("the last round, though a look", 14, fixed(max_rounds=14), 5, True, ERROR * 0.9),
    ("the end, with family", 21, fixed(family=True), 5, True, ERROR * 0.9 / 5),
    ("a look, with family", 12, fixed(family=True), 4, False, ERROR * 0.1 / 2 / 4),
])
def test_the_error_is_split_over_the_looks(case, rounds, settings, ratios, final, error):
    assert sampling.error_at(rounds, settings, ratios, final=final) == pytest.approx(error), case


@pytest.mark.parametrize("case, settings", [("a fixed number of rounds", fixed(rounds=12)),
                                            ("over placements", fixed(placements=6))])
def test_without_looks_each_ratio_has_the_whole_error(case, settings):
    design = calibration.design_of([], settings)
    assert not design.has_looks and design.confidence(12, 5) == pytest.approx(1 - ERROR), case


@pytest.mark.parametrize("case, ratio, settled", [
    ("the same within the precision", (1.003, 0.99, 1.016), True),
    ("a difference as narrow as asked", (1.031, 1.018, 1.044), True),
    # Half-widths are shares of the ratio: ±2 % of 1.8.
    ("a large difference as narrow as asked", (1.8, 1.77, 1.83), True),
    ("a difference wider than asked", (1.05, 1.01, 1.10), False),
    ("holding 1, reaching past the band", (1.01, 0.995, 1.025), False),
    ("no interval yet", (1.0, 0.0, math.inf), False),
])
def test_when_a_ratio_is_settled(case, ratio, settled):
    assert sampling.ratio_settled(stats.Ratio(*ratio, rounds=20), 0.02) == settled, case


# The rounds an unsettled ratio of 20 rounds seems to need at ±2 %, its interval narrowing
# with the square root of the rounds: a difference until its interval is ±2 % wide; one near
# 1 until it fits the band around 1 where it stands, and never for less than half the band.
@pytest.mark.parametrize("case, ratio, rounds", [
    ("a difference, twice as wide as asked", (1.10, 1.10 * 0.96, 1.10 * 1.04), 80),
    ("at 1, reaching past the band", (1.0, 0.97, 1.03), 45),
    ("near 1: to fit the band beside it", (1.005, 1.005 * 0.97, 1.005 * 1.03), 80),
    ("at the band's edge: half the band at least", (1.019, 1.019 * 0.97, 1.019 * 1.03), 180),
    ("no interval yet", (1.0, 0.0, math.inf), 0),
])
def test_the_rounds_a_ratio_seems_to_need(case, ratio, rounds):
    assert plain.rounds_to_settle(stats.Ratio(*ratio, rounds=20), 0.02) == pytest.approx(rounds), case


# Each program's time over the reference's in each round; the reference takes 1000 ms, and
# each run 50 ms more of wall time. Steady 3 % slower: the first look settles it. Faster
# and slower by turns, each time by another amount: never settled. One round 40 % slower,
# then steady: settled once enough rounds outvote it, between the looks at 20 and 28.
STEADY = lambda index: 1.03  # noqa: E731
NOISY = lambda index: math.exp(0.25 * (-1) ** index * (1 + index % 4))  # noqa: E731
NOISY_FIRST = lambda index: 1.4 if index == 0 else 1.03  # noqa: E731


def round_that_spends(budget_s: float) -> int:
    """The round during which the reference and NOISY have spent the budget."""
    spent = 0.0
    for index in range(MAX_ROUNDS):
        spent += 1.05 + NOISY(index) + 0.05
        if spent >= budget_s:
            return index + 1
    return MAX_ROUNDS


def runs_made(settings, **programs) -> dict[str, int]:
    """Each program's counted runs in a simulated comparison, its ratio as given."""
    def time_of(name, index, lane=0):
        return 1000 * (programs[name](index) if name in programs else 1)
    analysis = calibration.comparison(["ref", *programs], settings, time_of)
    return {r.name: r.summary.runs for r in analysis.results}


EVEN = lambda index: 1.0  # noqa: E731


def runs_made_with_failures(settings, fails: dict[str, int], **programs) -> dict[str, int]:
    """runs_made, where each program of `fails` fails its run of that round index."""
    design = calibration.design_of(["ref", *programs], settings)

    def run(name, index, round_number, position, lane=0):
        made = calibration.simulated_run(name, index, round_number, position,
                                         1000 * (programs[name](index) if name in programs else 1))
        if fails.get(name) == index:
            return dataclasses.replace(made, reported_ms=None, status=3, error="exit status 3")
        return made

    def analyze(runs):
        return analysis.analyze(design, runs)
    loop = schedule.simulate(design, run, analyze)
    return {r.name: sum(1 for x in loop.counted() if x.program == r.name) for r in analyze(loop.counted()).results}


def test_a_ratio_that_stopped_being_run_keeps_the_confidence_of_its_look():
    """a settles as a difference at the first look and stops; b runs on to the end. a is
    judged at that look's confidence (a twentieth of a tenth of the error), not the end's."""
    def time_of(name, index, lane=0):
        return 1000 * {"a": STEADY, "b": NOISY}.get(name, lambda i: 1)(index)
    found = {r.name: r for r in calibration.comparison(["ref", "a", "b"], fixed(), time_of).results}
    assert found["a"].summary.runs == 10 and found["b"].summary.runs == MAX_ROUNDS
    assert found["a"].ratio.confidence == pytest.approx(1 - ERROR * 0.1 / 2)
    assert found["b"].ratio.confidence == pytest.approx(1 - ERROR * 0.9)


# What a failure does to the sampling: the runs each program made, its failed one included.
@pytest.mark.parametrize("case, fails, programs, runs", [
    # (In the fourth round of seed 3 the reference runs first, and nothing runs after it.)
    ("a failed reference ends the comparison", {"ref": 3}, {"a": NOISY}, {"ref": 4, "a": 3}),
    ("a failed program's open ratio holds nothing open", {"a": 2}, {"a": NOISY, "b": STEADY}, {"ref": 10, "a": 3, "b": 10}),
])
def test_a_failure_ends_what_it_must_and_nothing_more(case, fails, programs, runs):
    assert runs_made_with_failures(fixed(), fails, **programs) == runs, case


@pytest.mark.parametrize("case, settings, programs, runs", [
    ("settled at the first look", fixed(), {"a": STEADY}, {"ref": 10, "a": 10}),
    # Only a difference stops being run: a ratio settled as the same must stay so to the end.
    ("a ratio settled as the same goes on being run", fixed(), {"a": EVEN, "b": NOISY},
     {"ref": MAX_ROUNDS, "a": MAX_ROUNDS, "b": MAX_ROUNDS}),
    ("settled between looks ends at the next look", fixed(), {"a": NOISY_FIRST}, {"ref": 28, "a": 28}),
    # The settled difference stops being run; the open one and the reference go on.
    ("every ratio must be settled; a settled one stops being run", fixed(), {"a": STEADY, "b": NOISY},
     {"ref": MAX_ROUNDS, "a": 10, "b": MAX_ROUNDS}),
    ("a budget spent before the minimum still makes the minimum", fixed(max_time_s=1), {"a": NOISY},
     {"ref": 8, "a": 8}),
    ("the budget ends it once spent", fixed(max_time_s=30), {"a": NOISY},
     dict.fromkeys(("ref", "a"), round_that_spends(30))),
    ("a fixed number of rounds, settled or not", fixed(rounds=5), {"a": STEADY}, {"ref": 5, "a": 5}),
    ("never settled and no budget: the most rounds", fixed(), {"a": NOISY}, {"ref": MAX_ROUNDS, "a": MAX_ROUNDS}),
])
def test_the_shipped_loop_stops_where_its_rule_says(case, settings, programs, runs):
    assert runs_made(settings, **programs) == runs, case


# The exact check: no noise model, only the fair coin that shuffled rounds give identical
# programs, through the looks the loop takes with the default budget: 64 rounds of two
# programs of 5.5 s, 21 of six.
@pytest.mark.parametrize("afforded", [21, 64])
def test_the_chance_of_a_false_difference_is_at_most_five_percent_exactly(afforded):
    assert calibration.false_difference_bound(calibration.settings_for(), afforded) <= 0.05


# The calibration through the shipped loop: six identical programs, the default reference
# (the first) and budget, on the recorded runs in the order they were made and on heavy-
# tailed noise; and two programs. Enough comparisons that 5 % stands 4 standard errors
# from what the rule gives.
SIMULATED = 400


def mc_error(share: float) -> float:
    return math.sqrt(share * (1 - share) / SIMULATED)


@pytest.mark.parametrize("model", ["recorded six copies", "Student t, 2 df, 2 %"])
def test_six_identical_programs_are_rarely_called_different_and_as_often_faster_as_slower(model):
    noise, rng = calibration.models()[model], random.Random(20261224)
    verdicts, covered = [], 0
    for _ in range(SIMULATED):
        analysis = calibration.six_programs([1.0] * 5, noise, rng, calibration.settings_for())
        assert analysis.reference == "reference"
        for r in analysis.results:
            if r.ratio is not None:
                verdicts.append(r.verdict)
                covered += r.ratio.low <= 1 <= r.ratio.high
    slower, faster = verdicts.count(Verdict.SLOWER), verdicts.count(Verdict.FASTER)
    assert (slower + faster) / len(verdicts) <= 0.05, f"{slower + faster} of {len(verdicts)} called different"
    # A reference picked from the data (the fastest, say) would make the rest look slower.
    assert abs(slower - faster) <= 3 * math.sqrt(slower + faster + 1), (slower, faster)
    assert covered / len(verdicts) >= 0.95


def test_two_programs_the_same_are_rarely_different_and_five_percent_apart_almost_always_found():
    pool = calibration.recorded_log_ratios()
    rng = random.Random(20261222)
    settings = calibration.settings_for()
    same = [calibration.pair_comparison(pool, 0.0, rng, settings).verdict for _ in range(SIMULATED)]
    slower = [calibration.pair_comparison(pool, math.log(1.05), rng, settings).verdict for _ in range(SIMULATED)]
    # The error allowed and the power claimed, each give or take two standard errors of a
    # share near it in this many comparisons.
    assert sum(v in (Verdict.FASTER, Verdict.SLOWER) for v in same) / SIMULATED <= 0.05 + 2 * mc_error(0.05)
    assert slower.count(Verdict.SLOWER) / SIMULATED >= 0.80 - 2 * mc_error(0.80)


def test_family_holds_the_error_for_all_the_ratios_at_once():
    settings = dataclasses.replace(calibration.settings_for(), family=True)
    looks = calibration.looks_taken(settings, 21)
    # Two programs make one ratio: family changes nothing there; six share it by five.
    assert looks == calibration.looks_taken(calibration.settings_for(), 21)
    assert sampling.error_at(21, settings, 5) == pytest.approx(sampling.error_at(21, calibration.settings_for(), 5) / 5)


def test_the_looks_the_documents_give_are_the_ones_planned():
    """The README and docs/measurement.md give the first looks of the defaults: the ones
    the shipped design plans, for one ratio and for five alike."""
    looks = {calibration.design_of(["a", *(f"p{n}" for n in range(ratios))],
                                   calibration.settings_for(reference="a")).looks[:4] for ratios in (1, 5)}
    assert len(looks) == 1
    first = ", ".join(map(str, looks.pop()))
    top = Path(__file__).resolve().parents[2]
    for document in ("README.md", "docs/measurement.md"):
        assert first in " ".join((top / document).read_text().split()), document
