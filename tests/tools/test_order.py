"""The rounds handed to lanes: in the chained order each lane's round begins with the
program it ran last, so that, through the scheduler that ships, every program follows each
program, itself too, about as often, and every round's ratio can be judged; a round begun
and then resumed, or read back from a journal, keeps the turn it was begun in; and a lane
stalled for minutes holds none of the others."""

import collections
import math
import random

import pytest

from comparison.deciding import analysis as analysis_module, carry, plan, schedule
from comparison.deciding import rounds as rounds_module
from studies import calibration


def through_lanes(programs: int, lanes: int, rounds: int, seed: int = 5, **changes):
    """Programs of different speeds, each run's time drawn at random, made by the shipped
    loop and scheduler in simulated lanes: the loop, its runs."""
    names = [f"p{n}" for n in range(programs)]
    settings = calibration.settings_for(seed=seed, reference="p0", max_time_s=None, rounds=rounds,
                                        **changes).in_lanes(lanes)
    design = calibration.design_of(names, settings)
    rng = random.Random(seed)

    def run(name, index, round_number, position, lane=0):
        ms = calibration.BASE_MS * (1 + 0.1 * names.index(name)) * math.exp(rng.gauss(0, 0.05))
        return calibration.simulated_run(name, index, round_number, position, ms)

    loop = schedule.simulate(design, run, lambda runs: analysis_module.analyze(design, runs), lanes=lanes)
    return design, loop


@pytest.mark.parametrize("programs, lanes", [(2, 1), (3, 1), (6, 1), (2, 3), (6, 3), (2, 14), (3, 14), (6, 14)])
def test_the_chained_order_puts_every_program_after_each_alike_in_any_lanes(programs, lanes):
    rounds = 1200 // programs * 2
    design, loop = through_lanes(programs, lanes, rounds)
    runs = loop.counted()
    case = f"{programs} programs in {lanes} lanes"
    by_round = collections.defaultdict(list)
    for r in runs:
        by_round[r.index].append(r)
    assert all(sorted(r.position for r in made) == list(range(1, programs + 1)) for made in by_round.values()), case
    before = carry.followed(runs)
    names = design.names
    for name in names:
        after = collections.Counter(before[(r.index, r.program)] for r in runs if r.program == name)
        expected = (sum(after.values()) - after[None]) / programs
        for previous in names:
            # Each lane's first run follows none; past that, the counts are the draw's.
            assert abs(after[previous] - expected) <= 5 * math.sqrt(expected) + lanes, (case, name, after)
        first = sum(min(made, key=lambda r: r.position).program == name for made in by_round.values())
        assert abs(first - len(by_round) / programs) <= 5 * math.sqrt(len(by_round) / programs), (case, name, first)
    if programs == 2:
        # Both runs of a round follow the same program: a carry cancels round by round.
        unlike = [made for made in by_round.values()
                  if len({before[(r.index, r.program)] for r in made}) > 1]
        assert len(unlike) <= lanes, (case, len(unlike))
    found = analysis_module.analyze(design, runs, final=True)
    assert all(r.ratio.rounds == rounds for r in found.results if r.ratio is not None and r.name != "p0"), case


def test_the_balanced_order_it_replaced_never_puts_a_program_after_itself_within_a_round():
    """What the chained order mends: in lanes a program follows itself only where a lane's
    round happens to begin with the program its last one ended with."""
    design, loop = through_lanes(6, 14, 400, order="balanced")
    before = carry.followed(loop.counted())
    own = sum(before[(r.index, r.program)] == r.program for r in loop.counted())
    assert own < len(loop.counted()) / 6 / 2, own


def test_a_chained_round_begun_and_resumed_goes_on_in_its_turn():
    """A round cut short after two of its four runs, replayed from the journal's runs: the
    runs left keep the places of the turn it was begun in, and the lane that goes on with
    it does not turn it again."""
    names = ["a", "b", "c", "d"]
    settings = calibration.settings_for(seed=9, reference="a", max_time_s=None, rounds=4)
    design = calibration.design_of(names, settings)
    row = plan.balanced(settings, names, 0)
    begun = plan.order_of(settings, names, 0, row[2])
    assert begun == [*row[2:], *row[:2]] and begun[0] == row[2]
    done = [calibration.simulated_run(name, 0, 1, place, 100.0) for place, name in enumerate(begun[:2], start=1)]
    loop = rounds_module.Loop(design, lambda runs: None, done)
    assert loop.left_in(0) == [(3, begun[2]), (4, begun[3])]
    assert plan.first_of(settings, names, 0, {r.program: r.position for r in done}) == row[2]
    assert plan.first_of(settings, names, 0, {begun[0]: 1, begun[1]: 3}) is None, "no turn puts them there"


def test_a_round_not_yet_begun_takes_the_turn_of_the_lane_that_begins_it():
    """A round the loop looked at before any lane took it (to see whether it is complete) is
    not fixed by that look: the lane that begins it turns it."""
    names = ["a", "b", "c"]
    settings = calibration.settings_for(seed=4, reference="a", max_time_s=None, rounds=4)
    loop = rounds_module.Loop(calibration.design_of(names, settings), lambda runs: None)
    unturned = loop.order(0)
    last = unturned[1]
    assert loop.start_round(last) == 0
    assert loop.order(0)[0] == last
    assert loop.next_in_round(0) == (1, last)


@pytest.mark.parametrize("stalls", [(), (40,), (40, 90)])
def test_a_lane_stalled_for_minutes_holds_no_other_lane(stalls):
    """Four lanes of two programs, 1 s a run, 160 rounds: a run held for 120 s in some round
    leaves the other three lanes at work meanwhile, so the comparison ends when the stalled
    runs do, not a stall's length later for each; and what it decides is what it would
    have decided, the same runs counted."""
    names = ["a", "b"]
    settings = calibration.settings_for(seed=3, reference="a", max_time_s=None, rounds=160).in_lanes(4)
    design = calibration.design_of(names, settings)

    def run(name, index, round_number, position, lane=0):
        ms = 120_000 if index in stalls and position == 1 else 1000 + 10 * (index % 7)
        return calibration.simulated_run(name, index, round_number, position, ms)

    lanes = schedule.Simulated(run, 4)
    loop = rounds_module.Loop(design, lambda runs: analysis_module.analyze(design, runs), lanes=4)
    schedule.drive(loop, lanes, lambda made: None)
    loop.settle_done()
    # Each lane's share of the runs; or where the last stall began, three lanes at work
    # before it (the fourth held by the first stall), and ends.
    ends = max([160 * 2 * 1.05 / 4] + [index * 2 * 1.05 / 3 + 120 for index in stalls])
    assert lanes.now < ends + 5, (stalls, lanes.now)
    assert sorted((r.index, r.program) for r in loop.counted()) == [(i, n) for i in range(160) for n in names]
