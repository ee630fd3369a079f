#!/usr/bin/python3
"""The performance study's measurements, each one command (see docs/performance.md):

  tools/study.py builds        every program tools/bench compares at -O2 and at -O3, in build/study/
  tools/study.py asm           each study build's assembly of the pass and the run
  tools/study.py compare ...   the comparison over all study builds (options go to compare.py)
  tools/study.py pairs         ratios between toolchains, widths and levels from that comparison
  tools/study.py scaling       each program at 12500 to 100000 passes: time per pass and the fit
  tools/study.py counts        instructions, loads, stores and branches per pass (callgrind)
  tools/study.py fill          the block fill's cost per pass with each build's C library
  tools/study.py placements    each build's time at 16 placements of its code, and the chart

It runs under the system interpreter, like tools/compare.py, whose runner it uses. Its
commands share the study's builds and the way each is run and timed; the placement
measurement, which adds its own drawing, is placement_study.py."""

import argparse
import dataclasses
import json
import re
import shlex
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from comparison import cli, designs  # noqa: E402
from comparison.deciding import stats  # noqa: E402
from comparison.deciding.rounds import Loop  # noqa: E402
import programs  # noqa: E402
from comparison.running import containment, cores, naming, runner, wine  # noqa: E402
from comparison.base.errors import ComparisonError  # noqa: E402
import placement_study  # noqa: E402
from comparison.base.settings import Settings  # noqa: E402

TOP = programs.TOP
STUDY = TOP / "build" / "study"
BUILDS = {entry.name: entry for entry in programs.compared()}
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
    """Builds a target of one variant of a program of the list into build/study/NAME;
    returns the variant's program. CMake runs in the project, where it finds its presets."""
    settings = {"BENCH_PROGRAM": preset, "BENCH_PROGRAM_NAME": name, "BENCH_TESTS": "OFF", "BENCH_MICROBENCH": "OFF",
                "BENCH_RUNNER_TESTS": "OFF", "BENCH_DIST_DIR": str(STUDY / "dist"), **defines}
    for command in (["cmake", "--preset", "program", "-B", str(STUDY / name), "--log-level=WARNING",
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
    """Each pair's ratio over the rounds both ran in, the median of the rounds' ratios with
    its sign-test interval, from the study comparison's results.json."""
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
        probes[preset] = naming.make_programs([probe], None)[0]
    times = {preset: [] for preset in PRESETS}
    with wine.session(TOP / "build" / "wineprefix") as env:
        for _ in range(args.rounds):
            for preset, probe in probes.items():
                done = subprocess.run(probe.command, capture_output=True, text=True, env=env, check=True)
                times[preset].append(float(done.stdout.split()[0]))
    print(f"µs per fill of the 50001-byte array, median of {args.rounds} runs of 50000 fills each")
    print("| build | C library | µs per fill |")
    print("|---|---|---:|")
    for preset in PRESETS:
        library = f"Wine's msvcrt.dll ({preset[-2:]}-bit)" if BUILDS[preset].windows else "glibc"
        print(f"| {preset} | {library} | {statistics.median(times[preset]):.2f} |")


def time_all(programs, rounds: int, seed: int, pin: int | str | None) -> list:
    """Every program once a round, in a shuffled order, after a warm-up round, in one lane
    through the comparison's own runner: pinned to `pin`, to the idlest processor no
    comparison holds ("auto", claimed as a comparison claims it), or unpinned (None). Every
    run, each said on standard error as it ends; a failed run stops the study."""
    claim = cores.choose(1, pin)
    cpu = claim.cpus[0]
    settings = Settings(seed=seed, warmup=1, rounds=rounds, min_rounds=rounds, max_rounds=rounds, precision=0.02,
                        max_time_s=None, order="shuffled", pin=cpu, timeout_s=1200, reference=None,
                        wine_prefix=str(TOP / "build" / "wineprefix"), unpinned=cpu is None)
    design = designs.rule_of(settings, programs)

    def progress(name, round_number, run):
        if run is not None:
            print(f"round {round_number}: {name}: {run.reported_ms if run.error is None else run.error}",
                  file=sys.stderr, flush=True)

    holder = containment.choose()
    try:
        loop = runner.run_all(Loop(design, lanes=len(claim.cpus)), holder,
                              on_run=progress, cpus=claim.cpus)
    finally:
        holder.release()
        claim.release()
    runs = loop.runs
    failed = [r for r in runs if r.error]
    if failed:
        raise StudyError("; ".join(f"{r.program}: {r.error}" for r in failed))
    return runs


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
            programs.extend(dataclasses.replace(p, passes=passes) for p in naming.make_programs([path], None))
    runs = time_all(programs, args.rounds, args.seed, None)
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
    pl = sub.add_parser("placements")
    pl.add_argument("--count", type=int, default=16, help="placements a build (default %(default)s)")
    pl.add_argument("--passes", type=int, default=10000, help="passes a run (default %(default)s)")
    pl.add_argument("--rounds", type=int, default=7)
    pl.add_argument("--seed", type=int, default=1)
    pl.add_argument("--chart", default=str(TOP / "docs" / "placements.png"), help="(default docs/placements.png)")
    pl.set_defaults(run=lambda args: placement_study.measure(sys.modules[__name__], args))
    s = sub.add_parser("scaling")
    s.add_argument("--rounds", type=int, default=3)
    s.add_argument("--seed", type=int, default=1)
    s.set_defaults(run=scaling)
    args, args.options = p.parse_known_args()
    if args.options and args.run is not compare:
        p.error(f"unrecognized arguments: {' '.join(args.options)}")
    try:
        return args.run(args) or 0
    except (StudyError, ComparisonError, subprocess.CalledProcessError) as error:
        print(f"study.py: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"study.py: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
