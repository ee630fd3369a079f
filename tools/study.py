#!/usr/bin/python3
"""The performance study's measurements, each one command (see docs/performance.md):

  tools/study.py builds        every preset at -O2 and at -O3, in build/study/
  tools/study.py asm           each study build's assembly of the pass and the run
  tools/study.py compare ...   the comparison over all study builds (options go to compare.py)
  tools/study.py pairs         ratios between toolchains, widths and levels from that comparison
  tools/study.py scaling       each program at 12500 to 100000 passes: time per pass and the fit
  tools/study.py counts        instructions, loads, stores and branches per pass (callgrind)
  tools/study.py fill          the block fill's cost per pass with each build's C library
  tools/study.py noise         interval methods, stopping rules and pinning, on recorded real run times

It runs under the system interpreter, like tools/compare.py, whose runner it uses."""

import argparse
import dataclasses
import itertools
import json
import math
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from comparison import cli, programs, runner, stats  # noqa: E402  (needs the path above)

TOP = programs.TOP
STUDY = TOP / "build" / "study"
BUILDS = {build.name: build for build in programs.builds()}
PRESETS = tuple(BUILDS)
LEVELS = ("-O2", "-O3")
SCALING_PASSES = (12500, 25000, 50000, 100000)


class StudyError(Exception):
    pass


def executable(preset: str, stem: str) -> str:
    return BUILDS[preset].executable(stem)


def program_file(preset: str, name: str) -> Path:
    return STUDY / name / executable(preset, name)


def build(preset: str, name: str, target: str = "bench", **defines) -> Path:
    """Builds a target of one variant of a preset into build/study/NAME; returns the
    variant's program. CMake runs in the project, where it finds the presets."""
    settings = {"BENCH_PROGRAM_NAME": name, "BENCH_TESTS": "OFF", "BENCH_MICROBENCH": "OFF",
                "BENCH_RUNNER_TESTS": "OFF", "BENCH_DIST_DIR": str(STUDY / "dist"), **defines}
    for command in (["cmake", "--preset", preset, "-B", str(STUDY / name), "--log-level=WARNING",
                     *(f"-D{k}={v}" for k, v in settings.items())],
                    ["cmake", "--build", str(STUDY / name), "--target", target]):
        try:
            done = subprocess.run(command, capture_output=True, text=True, cwd=TOP)
        except OSError as error:
            raise StudyError(f"cannot run {command[0]}: {error.strerror} (tools/build installs it)") from None
        if done.returncode != 0:
            raise StudyError(f"{shlex.join(command)} failed:\n{done.stdout}{done.stderr}")
    return program_file(preset, name)


def level_name(preset: str, level: str) -> str:
    return f"{preset}{level}"


def builds(_args):
    for preset in PRESETS:
        for level in LEVELS:
            print(build(preset, level_name(preset, level), CMAKE_CXX_FLAGS_RELEASE=f"{level} -DNDEBUG"))


def assembly(_args):
    """Reruns each study build's own compile command for the pass and the run with -S,
    so that the listing is exactly what that build compiled."""
    out = STUDY / "asm"
    out.mkdir(parents=True, exist_ok=True)
    for preset in PRESETS:
        for level in LEVELS:
            name = level_name(preset, level)
            entries = json.loads((STUDY / name / "compile_commands.json").read_text())
            for entry in entries:
                source = Path(entry["file"])
                if source.name not in ("sieve.cpp", "main.cpp"):
                    continue
                words = shlex.split(entry["command"])
                at = words.index("-o")
                target = out / f"{name}.{source.stem}.s"
                words[at:at + 2] = ["-S", "-fno-asynchronous-unwind-tables", "-o", str(target)]
                subprocess.run(words, cwd=entry["directory"], check=True)
                print(target)


def compare(args):
    programs = [str(program_file(p, level_name(p, level))) for p in PRESETS for level in LEVELS]
    return cli.main([*programs, "--out", str(STUDY / "comparison"), *args.options])


# (numerator, denominator): the other toolchain at the same width, the other width with the
# same toolchain, and each build at -O3 against itself at -O2.
PAIRS = ([("native-clang", "native-gcc"), ("scree64", "tarn64"), ("scree32", "tarn32"),
          ("tarn32", "tarn64"), ("scree32", "scree64")],
         [(f"{p}-O3", f"{p}-O2") for p in PRESETS])


def pairs(_args):
    """Each pair's ratio of medians over the rounds both ran in, with the paired bootstrap
    interval, from the study comparison's results.json."""
    results = STUDY / "comparison" / "results.json"
    if not results.is_file():
        raise StudyError(f"no comparison to read in {results}: run tools/study.py compare first")
    record = json.loads(results.read_text())
    times = {}
    for run in record["runs"]:
        if run["counted"]:
            times.setdefault(run["program"], {})[run["round"]] = run["reported_ms"]
    print(f"seed {record['seed']}, {record['rounds']} rounds; median of the rounds' ratios, 95 % interval")
    print("| numerator | denominator | ratio | interval |")
    print("|---|---|---:|---:|")
    toolchain_pairs, level_pairs = PAIRS
    for level in LEVELS:
        for a, b in toolchain_pairs:
            show_ratio(times, a + level, b + level)
    for a, b in level_pairs:
        show_ratio(times, a, b)


def show_ratio(times, a, b):
    for name in (a, b):
        if name not in times:
            raise StudyError(f"the study comparison has no counted run of {name}")
    rounds = sorted(set(times[a]) & set(times[b]))
    ratio = stats.paired_ratio([(times[a][r], times[b][r]) for r in rounds])
    print(f"| {a} | {b} | {ratio.value:.3f} | {ratio.low:.3f}-{ratio.high:.3f} |")


COUNTED_PASSES = (100, 200)


def callgrind_self_cost(text: str, function: str) -> dict[str, int]:
    """The events spent in the function's own instructions, from a callgrind output file.

    "events:" names the columns; fn= and cfn= name functions, compressed to "(id) name"
    the first time and "(id)" after; a cost line is a position then the counts; the cost
    line after "calls=" is what a call cost inclusively, so it is not the caller's own."""
    events, totals, names = [], {}, {}
    inside = after_call = False
    for line in text.splitlines():
        if line.startswith("events:"):
            events = line.split()[1:]
            totals = dict.fromkeys(events, 0)
        elif line.startswith(("fn=", "cfn=")):
            match = re.fullmatch(r"c?fn=(?:\((\d+)\))? ?(.*)", line)
            ident, name = match.groups()
            if ident and name:
                names[ident] = name
            if line.startswith("fn="):
                inside = function in (names.get(ident, "") if ident else name)
        elif line.startswith("calls="):
            after_call = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            if inside and not after_call:
                for event, value in zip(events, line.split()[1:]):
                    totals[event] += int(value)
            after_call = False
    return totals


def counts(_args):
    """Counts, not times: exact and repeatable whatever the machine is doing. The pass's
    own events, so start-up and the block fill's library code are left out, at two pass
    counts: equal figures per pass show that every pass ran in full."""
    if shutil.which("valgrind") is None:
        raise StudyError("counting needs valgrind: install Debian's valgrind")
    names = {"Ir": "instructions", "Dr": "loads", "Dw": "stores", "Bc": "branches",
             "Bcm": "mispredicted (simulated)", "D1mw": "stores missing L1 (simulated)"}
    print("per pass of count_primes_pass, counted by callgrind")
    print("| build | passes | " + " | ".join(names.values()) + " |")
    print("|---|---:|" + "---:|" * len(names))
    for preset in ("native-gcc", "native-clang"):
        for passes in COUNTED_PASSES:
            program = build(preset, f"{preset}-p{passes}", BENCH_PASS_COUNT=passes)
            out = STUDY / f"{preset}-p{passes}.callgrind"
            subprocess.run(["valgrind", "--tool=callgrind", "--cache-sim=yes", "--branch-sim=yes",
                            f"--callgrind-out-file={out}", str(program)],
                           stdin=subprocess.DEVNULL, capture_output=True, check=True)
            totals = callgrind_self_cost(out.read_text(), "count_primes_pass")
            print(f"| {preset} | {passes} | " + " | ".join(f"{totals[e] / passes:,.0f}" for e in names) + " |")


def fill(args):
    """Runs each build's fill probe in turn, round after round, and prints the median."""
    probes = {}
    for preset in PRESETS:
        name = f"{preset}-fill"
        build(preset, name, "fill_probe", BENCH_MICROBENCH="ON")
        probe = STUDY / name / "microbench" / executable(preset, "fill_probe")
        probes[preset] = runner.make_programs([probe], None)[0]
    times = {preset: [] for preset in PRESETS}
    with runner.wine_session(TOP / "build" / "wineprefix", None) as env:
        for _ in range(args.rounds):
            for preset, probe in probes.items():
                done = subprocess.run(probe.command, capture_output=True, text=True, env=env, check=True)
                times[preset].append(float(done.stdout.split()[0]))
    print(f"µs per fill of the 50001-byte array, median of {args.rounds} runs of 50000 fills each")
    print("| build | C library | µs per fill |")
    print("|---|---|---:|")
    for preset in PRESETS:
        library = "glibc" if BUILDS[preset].kind == "native" else f"Wine's msvcrt.dll ({preset[-2:]}-bit)"
        print(f"| {preset} | {library} | {statistics.median(times[preset]):.2f} |")


def fit_line(points):
    """Least squares t = a n + b over (n, t) points: the slope and the intercept."""
    ns, ts = zip(*points)
    n_mean, t_mean = statistics.mean(ns), statistics.mean(ts)
    slope = sum((n - n_mean) * (t - t_mean) for n, t in points) / sum((n - n_mean) ** 2 for n in ns)
    return slope, t_mean - slope * n_mean


def scaling(args):
    """Builds every preset at several pass counts, runs them interleaved, and prints the
    median time per pass at each count and the straight-line fit of time on passes."""
    programs = []
    for preset in PRESETS:
        for passes in SCALING_PASSES:
            path = build(preset, f"{preset}-p{passes}", BENCH_PASS_COUNT=passes)
            programs.extend(dataclasses.replace(p, passes=passes) for p in runner.make_programs([path], None))
    plan = runner.Plan(args.seed, 1, args.rounds, args.rounds)

    def progress(name, round_number, run):
        if run is not None:
            print(f"round {round_number}: {name}: {run.reported_ms if run.error is None else run.error}",
                  file=sys.stderr, flush=True)

    runs = runner.measure(programs, plan, 1200, None, TOP / "build" / "wineprefix", progress)
    failed = [r for r in runs if r.error]
    if failed:
        raise StudyError("; ".join(f"{r.program}: {r.error}" for r in failed))
    print(f"seed {args.seed}, {args.rounds} rounds; median reported ms, and µs per pass")
    print("| program | " + " | ".join(f"{n} passes" for n in SCALING_PASSES)
          + " | slope µs/pass | intercept ms | largest deviation from proportional |")
    print("|---|" + "---:|" * (len(SCALING_PASSES) + 3))
    for preset in PRESETS:
        medians = {n: statistics.median(r.reported_ms for r in runs if r.counted and r.program == f"{preset}-p{n}")
                   for n in SCALING_PASSES}
        slope, intercept = fit_line(list(medians.items()))
        per_pass = {n: medians[n] / n * 1000 for n in SCALING_PASSES}
        reference = per_pass[50000]
        deviation = max(abs(v / reference - 1) for v in per_pass.values())
        cells = [f"{medians[n]:g} ({per_pass[n]:.1f})" for n in SCALING_PASSES]
        print(f"| {preset} | " + " | ".join(cells)
              + f" | {slope * 1000:.2f} | {intercept:+.0f} | {deviation:.1%} |")


RECORDED = TOP / "tests" / "tools" / "recorded"
RECORDINGS = ("pinned-alternating-native.jsonl", "pinned-alternating-native-2.jsonl",
              "runner-aa-native.jsonl", "runner-aa-wine.jsonl")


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


def drawn(pool: list[float], shift: float, rng: random.Random):
    """Log ratios drawn in one block from the pool, from a random start (which keeps its
    drift and slow spells), each with its sign at random (which copy ran first is chance),
    plus `shift`."""
    start = rng.randrange(len(pool))
    for i in itertools.count():
        yield pool[(start + i) % len(pool)] * rng.choice((-1, 1)) + shift


def sampled(pool: list[float], shift: float, rng: random.Random, stop, afforded: int,
            first: int = cli.MIN_ROUNDS, precision: float = 0.02) -> tuple[str, int]:
    """One comparison sampled as the runner samples, on log ratios drawn from the pool:
    at the planned looks from `first` rounds on, until stop(pairs, precision) or the
    rounds afforded are spent. The verdict and the rounds."""
    pairs = []
    for log in drawn(pool, shift, rng):
        pairs.append((math.exp(log), 1.0))
        if len(pairs) >= afforded or (stats.is_look(len(pairs), first) and stop(pairs, precision)):
            return stats.verdict(stats.paired_ratio(pairs), precision), len(pairs)


STOPPING_RULES = {
    "settled (the runner's): same, or as narrow as asked and different at 99 %": stats.settled,
    "settled, but different at 95 % is enough": lambda pairs, p: stats.settled(pairs, p, stats.CONFIDENCE),
    "interval as narrow as asked": lambda pairs, p: stats.paired_ratio(pairs).half_width <= p,
    "first verdict other than undecided": lambda pairs, p: stats.verdict(stats.paired_ratio(pairs), p) != "undecided",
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
        low, high = method(list(itertools.islice(drawn(pool, shift, rng), rounds)))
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


def noise(args):
    """How the interval methods keep their promise on the recorded noise, what each stopping
    rule calls in a budget of runs, and what pinning buys, as A/A half-width reached in it."""
    conditions = recorded_pairs()
    pool = [pair for pairs in conditions.values() for pair in pairs]
    logs = log_ratios(pool)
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
    print(f"| stopping rule, ±2 % asked, at most {afforded} rounds | A/A called different | A/A called same | "
          f"5 % slower found | rounds, A/A | rounds, 5 % slower |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, rule in STOPPING_RULES.items():
        same = [sampled(logs, 0.0, rng, rule, afforded) for _ in range(args.trials)]
        slower = [sampled(logs, math.log(1.05), rng, rule, afforded) for _ in range(args.trials)]
        print(f"| {name} | {sum(v in ('faster', 'slower') for v, _ in same) / args.trials:.1%} | "
              f"{sum(v == 'same' for v, _ in same) / args.trials:.1%} | "
              f"{sum(v == 'slower' for v, _ in slower) / args.trials:.1%} | "
              f"{statistics.mean(n for _, n in same):.0f} | {statistics.mean(n for _, n in slower):.0f} |")
    print()
    quiet, busy = (log_ratios(conditions["pinned to processor 3" + suffix])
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
        own = log_ratios(pairs)
        rounds = rounds_in(args.minutes, pairs)
        _, width = simulated(own, rounds, 0.0, method, rng, args.trials)
        print(f"| {condition} | {len(pairs)} | {statistics.stdev(own):.1%} | ±{width:.1%} ({rounds} rounds) |")


def main():
    p = argparse.ArgumentParser(prog="study.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="step", required=True)
    sub.add_parser("builds").set_defaults(run=builds)
    sub.add_parser("asm").set_defaults(run=assembly)
    sub.add_parser("pairs").set_defaults(run=pairs)
    sub.add_parser("counts").set_defaults(run=counts)
    # Everything after "compare" is compare.py's.
    sub.add_parser("compare", add_help=False).set_defaults(run=compare)
    f = sub.add_parser("fill")
    f.add_argument("--rounds", type=int, default=9)
    f.set_defaults(run=fill)
    n = sub.add_parser("noise")
    n.add_argument("--trials", type=int, default=1000)
    n.add_argument("--minutes", type=float, default=8)
    n.add_argument("--seed", type=int, default=1)
    n.set_defaults(run=noise)
    s = sub.add_parser("scaling")
    s.add_argument("--rounds", type=int, default=3)
    s.add_argument("--seed", type=int, default=1)
    s.set_defaults(run=scaling)
    args, args.options = p.parse_known_args()
    if args.options and args.run is not compare:
        p.error(f"unrecognized arguments: {' '.join(args.options)}")
    try:
        return args.run(args) or 0
    except (StudyError, runner.SetupError, subprocess.CalledProcessError) as error:
        print(f"study.py: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"study.py: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
