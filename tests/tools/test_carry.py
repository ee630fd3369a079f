"""What a run carries to the next on its processor: which program each run followed, which
of a ratio's rounds followed alike, the carry estimated with its interval, and what the
comparison then judges its ratios on and says, beside a program whose speed is the
processor's."""

import dataclasses
import math
import random
import statistics

import pytest

from comparison.deciding import carry, moves, plan, stats
from comparison.deciding.analysis import Analysis, ProgramResult
from comparison.deciding.stats import Verdict
from comparison.presenting import report
from comparison.base.settings import Settings
from studies import calibration


def lane_runs(rounds: list[str], lane: int = 0, first_index: int = 0, step: int = 1):
    """A lane's runs, its rounds each a string of one-letter programs in their order, its
    round indices every `step`-th from `first_index`."""
    return [dataclasses.replace(calibration.simulated_run(name, first_index + n * step, n + 1, position, 1000.0),
                                lane=lane)
            for n, names in enumerate(rounds) for position, name in enumerate(names, start=1)]


def alike_rounds(runs, a: str, b: str) -> list[int]:
    before = carry.followed(runs)
    by = {(r.index, r.program): r for r in runs}
    return sorted(i for (i, name) in by if name == a and (i, b) in by and carry.alike(by[(i, a)], by[(i, b)], before))


@pytest.mark.parametrize("case, lanes, pair, alike", [
    # A lane's first run follows none, which is neither of the two.
    ("two programs mirrored: each round follows the one before's last", [["ab", "ba", "ab", "ba"]], "ab", [1, 2, 3]),
    ("two programs in turn: each follows the other", [["ab", "ab", "ab"]], "ab", []),
    ("the first round: none before a, b after a", [["ab"]], "ab", []),
    ("three programs: only where neither follows the other",
     [["acb", "cab", "bca"]], "ab", [0]),
    ("a third program between them", [["xaxb", "bxax"]], "ab", [0]),
    # Two lanes, their rounds interleaved: each lane's sequence is its own.
    ("lanes interleaved", [["ab", "ba"], ["ba", "ab"]], "ab", [2, 3]),
])
def test_which_rounds_followed_alike(case, lanes, pair, alike):
    runs = [r for lane, rounds in enumerate(lanes) for r in lane_runs(rounds, lane, lane, len(lanes))]
    assert alike_rounds(runs, *pair) == alike, case


def timed(runs, cpus: dict, gaps: dict):
    """The runs one after another as a lane makes them: the n-th on processor cpus[n] (0
    where not given), begun gaps[n] seconds after the last ended (0.01 s)."""
    made, clock = [], 1766000000.0
    for n, run in enumerate(runs):
        clock += gaps.get(n, 0.01)
        made.append(dataclasses.replace(run, started=clock, cpu=cpus.get(n, 0)))
        clock += run.wall_s
    return made


# One lane's mirrored rounds, ab ba ab ba, as made: which program each run followed.
MIRRORED = "ab ba ab ba".split()


@pytest.mark.parametrize("case, cpus, gaps, after", [
    ("one processor, run after run", {}, {}, [None, "a", "b", "b", "a", "a", "b", "b"]),
    # Moved to processor 1 from round 3 on: its first run there follows none.
    ("the lane moved between rounds", {4: 1, 5: 1, 6: 1, 7: 1}, {}, [None, "a", "b", "b", None, "a", "b", "b"]),
    # Resumed at round 3, an hour later, on the same processor.
    ("a resume", {}, {4: 3600.0}, [None, "a", "b", "b", None, "a", "b", "b"]),
    ("a pause a little past the gap", {}, {2: carry.FOLLOW_GAP_S + 0.1}, [None, "a", None, "b", "a", "a", "b", "b"]),
])
def test_a_run_follows_the_one_before_on_its_processor_alone(case, cpus, gaps, after):
    runs = timed(lane_runs(MIRRORED), cpus, gaps)
    before = carry.followed(runs)
    assert [before[(r.index, r.program)] for r in runs] == after, case


def simulated(cores, noise=0.01, truths=(1.0, 1.0), seed=3, rounds=None, **changes):
    """The reference and programs of these true ratios through the shipped loop in lanes."""
    names = ["r", *(f"p{n}" for n in range(1, len(truths) + 1))]
    settings = calibration.settings_for(seed=seed, reference="r", **changes,
                                        **({"rounds": rounds} if rounds else {})).in_lanes(cores.lanes)
    rng = random.Random(seed)
    ratios = dict(zip(names[1:], truths))

    def time_of(name, index, lane):
        return calibration.BASE_MS * ratios.get(name, 1.0) * math.exp(rng.gauss(0, noise))
    return calibration.comparison(names, settings, time_of, cores=cores, rng=random.Random(seed + 1))


SIX = calibration.Cores(6, 0.10, 0.005)
SEEDS = range(3, 9)
FROM_R = dataclasses.replace(SIX, carry_from="r", carry=0.05)
BALANCED = {"order": "balanced"}
EVERY_ROUND = {"order": "balanced", "alike": False}


@pytest.mark.parametrize("case, cores, changes, shown, moved", [
    ("neither: none shows", SIX, {}, set(), False),
    ("5 % carried from the reference: shown, and no ratio moved", FROM_R, {}, {"r"}, False),
    ("5 % carried from p1", dataclasses.replace(SIX, carry_from="p1", carry=0.05), {}, {"p1"}, False),
    ("balanced, on the rounds that followed alike: no ratio moved", FROM_R, BALANCED, {"r"}, False),
    ("balanced, every round judged: every ratio moved, and said so", FROM_R, EVERY_ROUND, {"r"}, True),
    ("balanced, neither, every round judged", SIX, EVERY_ROUND, set(), False),
])
def test_a_carry_is_estimated_said_and_judged_around(case, cores, changes, shown, moved):
    """Three identical programs in six lanes at 1 % noise, 90 rounds, on six seeds: a carry of
    5 % from one program to the next run on its processor is found. In the chained order,
    which puts every program after each as often, itself too, every round is judged and the
    ratios stay at 1; in the balanced one they stay at 1 where they rest on the rounds that
    followed alike, and judged on every round, a carry from the reference slows every other
    program, which follows it in about half the rounds: each such verdict says so."""
    logs, said = [], []
    for seed in SEEDS:
        found = simulated(cores, noise=0.01, rounds=90, seed=seed, **changes)
        assert {c.after for c in found.carry_over.shown} == shown, (case, seed, found.carry_over)
        assert found.judged_alike == changes.get("alike", "order" in changes), (case, seed)
        for c in found.carry_over.shown:
            assert c.low <= 1.05 <= c.high, (case, seed, c)
        others = [r for r in found.results if r.name != "r"]
        logs += [math.log(r.ratio.value) for r in others]
        said += [r.moves_verdict for r in others]
    if moved:
        assert min(logs) > math.log(1.005), (case, logs)
        # The move is estimated at the carry's own error, shared among the ratios, from
        # the same 90 rounds: it shows on most of them.
        assert sum(said) >= 0.75 * len(said), (case, said)
    else:
        assert abs(statistics.median(logs)) < 0.003, (case, logs)
        # Told at 5 % shared among the ratios, a move that is only the noise's is said now
        # and then, and only where it would change the verdict: at most one of the twelve.
        assert sum(said) <= 1, (case, said)


def test_a_look_where_a_ratio_has_no_round_to_rest_on_yet_does_not_end_the_comparison():
    """In 14 lanes the first look comes when most lanes have made one round, and a lane's
    first round never followed alike: no ratio yet is not a ratio settled."""
    found = simulated(calibration.Cores(14), truths=(1.0,))
    p1 = next(r for r in found.results if r.name == "p1")
    assert p1.ratio is not None and p1.verdict == Verdict.SAME, p1


def test_a_carry_is_not_estimated_from_too_few_runs():
    found = simulated(calibration.Cores(1), rounds=6)
    assert found.carry_over is None


@pytest.mark.parametrize("changes, estimated", [({}, False), ({"order": "balanced"}, True)])
def test_a_ratio_that_differs_by_processor_is_its_own_verdict_and_no_carry(changes, estimated):
    """Two programs: in the chained order both runs of a round follow the same program, so
    that nothing of a carry is left within a round to estimate (none is said, where least
    squares would give "within ±0.0 %"); in the balanced one it is estimated, and none shows."""
    found = simulated(dataclasses.replace(SIX, apart_of="p1", apart=0.03), truths=(1.0,), rounds=90, **changes)
    assert [r.verdict for r in found.results if r.name != "r"] == [Verdict.BY_PROCESSOR]
    assert (found.carry_over is not None) == estimated, found.carry_over
    assert not (found.carry_over and found.carry_over.shown)


def carried(after, ratio, low, high, against="c"):
    return carry.Carried(after, against, ratio, low, high)


@pytest.mark.parametrize("case, found, judged_alike, chained, line", [
    ("none shows", carry.Carry((carried("a", 1.004, 0.99, 1.013), carried("b", 0.996, 0.987, 1.01)), 100), True,
     False, "carry-over from one run to the next: none shows (each program's within ±1.3 %)"),
    ("none shows, of two programs", carry.Carry((carried("a", 1.004, 0.96, 1.051, "b"),), 100), True, False,
     "carry-over from one run to the next: none shows (within ±5.1 %)"),
    ("one slows the next, another speeds it",
     carry.Carry((carried("a", 1.024, 1.011, 1.037), carried("b", 0.977, 0.964, 0.99)), 100), True, False,
     "carry-over from one run to the next: a run after a took 2.4 % longer (1.1 to 3.7 %) than after the others; "
     "a run after b took 2.3 % less time (1.0 to 3.6 %) than after the others; so each ratio rests on the rounds "
     "whose two runs followed alike, which it does not move"),
    ("of two programs, every round judged in the balanced order",
     carry.Carry((carried("a", 1.024, 1.011, 1.037, "b"),), 100), False, False,
     "carry-over from one run to the next: a run after a took 2.4 % longer (1.1 to 3.7 %) than after b; "
     "the ratios were judged on every round, and may be moved by it"),
    ("the chained order", carry.Carry((carried("a", 1.024, 1.011, 1.037),), 100), False, True,
     "carry-over from one run to the next: a run after a took 2.4 % longer (1.1 to 3.7 %) than after c; "
     "the order puts every program after each as often, itself too, so it moves no ratio where it falls on every "
     "program alike (a verdict it moves says so)"),
])
def test_the_carry_line(case, found, judged_alike, chained, line):
    assert report.carry_line(found, judged_alike, chained) == line, case


@pytest.mark.parametrize("case, moved, changes", [
    ("a move that takes slower to the same", moves.Moved(1.016, 1.003, 1.029), True),
    ("a move that shows, too small to change it", moves.Moved(1.003, 1.001, 1.005), False),
    ("a move within its noise", moves.Moved(1.016, 0.992, 1.04), False),
    ("none told", None, False),
])
def test_a_move_is_said_where_it_changes_the_verdict(case, moved, changes):
    judged = stats.Ratio(1.017, 1.006, 1.028, 90)
    assert moves.moves_verdict(moved, judged, 0.02) == changes, case
    result = ProgramResult("p2", None, None, judged, Verdict.SLOWER, True, (), (), 0, 0, judged, moved=moved,
                           moves_verdict=changes)
    said = report.answer(result, Analysis((result,), "r", None, 0.02, None, None))
    assert said == "p2 is slower than r by 1.7 % (0.6–2.8 %)" + (
        "; but what runs carried to the next ones moves this ratio by +1.6 % (+0.3 to +2.9 %), enough to change "
        "its verdict: a carry that falls on some programs more than others or lasts two runs, which no order "
        "cancels" if changes else ""), case


@pytest.mark.parametrize("case, record, alike", [
    ("written before the rule: every round judged", {}, False),
    ("as written", {"alike": True}, True),
])
def test_the_settings_keep_what_the_ratios_were_judged_on(case, record, alike):
    base = calibration.settings_for().to_record()
    base.pop("alike")
    assert Settings.from_record({**base, **record}).alike == alike, case


def test_results_json_gives_each_carry_with_whether_it_shows():
    found = carry.Carry((carried("a", 1.024, 1.011, 1.037), carried("b", 1.0, 0.99, 1.01)), 40)
    assert found.to_record() == {"runs": 40, "after": [
        {"after": "a", "against": "c", "ratio": 1.024, "low": 1.011, "high": 1.037, "shows": True},
        {"after": "b", "against": "c", "ratio": 1.0, "low": 0.99, "high": 1.01, "shows": False}]}


def busy(run, share=0.9):
    return dataclasses.replace(run, machine_busy=share)


def test_a_busy_run_says_nothing_of_warm_up_or_carry():
    """A run made while the machine was busy is slow for that reason alone: it is left out
    of the first rounds' test and of the carry's estimate, as of the ratios."""
    from comparison.deciding import analysis
    lanes = 14
    runs = [r for lane in range(lanes) for r in lane_runs(["rp", "pr", "rp", "pr"], lane, lane, lanes)]
    first = {r.index for r in runs if r.round == 1 or r.index < lanes}
    slow_first = [dataclasses.replace(r, reported_ms=1300) if r.program == "p" and r.index in first else r for r in runs]
    p, ref = ([r for r in slow_first if r.program == name] for name in ("p", "r"))
    assert analysis.first_apart(p, ref)
    assert not analysis.first_apart([busy(r) if r.index in first else r for r in p], ref)
    # Every run after p 20 % slower, and each of them busy.
    rng = random.Random(1)
    runs = [dataclasses.replace(r, reported_ms=round(1000 * math.exp(rng.gauss(0, 0.01))))
            for lane in range(lanes) for r in lane_runs(["rpx", "xpr", "prx", "rxp", "pxr", "xrp"] * 2, lane, lane, lanes)]
    before = carry.followed(runs)
    carried = [busy(dataclasses.replace(r, reported_ms=1200)) if before[(r.index, r.program)] == "p" else r
               for r in runs]
    found = analysis.carried(carried, carry.followed(carried))
    assert found is not None and found.shown == (), found
    shown = analysis.carried([dataclasses.replace(r, machine_busy=0.0) for r in carried], carry.followed(carried))
    assert [c.after for c in shown.shown] == ["p"], shown


@pytest.mark.parametrize("ratios, p, flagged", [(1, 0.03, True), (3, 0.03, False), (3, 0.01, True)])
def test_the_by_processor_test_shares_its_error_among_the_ratios(monkeypatch, ratios, p, flagged):
    """Tested once a ratio, each at the error allowed over the ratios: 5 % shared by three
    is 1.67 % each."""
    from comparison.deciding import analysis
    monkeypatch.setattr(analysis.stats, "apart", lambda groups: analysis.stats.Apart(p, 0.98, 1.02, 2))
    design = calibration.design_of(["r", "p"], calibration.settings_for(seed=1, reference="r"))
    found = analysis.processors_apart(design, "p", {"p": [], "r": []}, "r", ratios)
    assert (found is not None) == flagged


def test_a_carry_is_seldom_shown_where_none_is():
    """Four programs that carry nothing, in rounds of the balanced order on fourteen lanes:
    the carry line, three intervals at CARRY_ERROR shared, shows in at most about that
    share of comparisons (here in none of 1000: the intervals are wide of it)."""
    rng = random.Random(5)
    names = "rpqs"
    shown = 0
    for trial in range(1000):
        settings = Settings(seed=trial, warmup=0, rounds=12, min_rounds=8, max_rounds=200, precision=0.02,
                            max_time_s=None, order="balanced", pin=None, timeout_s=60, reference="r", wine_prefix="")
        rows = []
        for lane in range(14):
            order = [name for index in range(lane, 14 * 12, 14) for name in plan.order_of(settings, names, index)]
            for n, name in enumerate(order[1:], start=1):
                rows.append(((lane, n // 4), name, order[n - 1], rng.gauss(0, 0.02)))
        found = carry.estimate(rows)
        shown += found is not None and bool(found.shown)
    assert shown <= 20, f"{shown} of 1000"
