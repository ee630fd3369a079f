"""The performance study's placement measurement (tools/study.py placements): each build's
time at each of its placement variants, where its crossing-out loop then falls in the
cache line, and what an alignment option does to the spread, beside each compiler's plain
sieve (microbench/plain_sieve.cpp); a table on standard output and a chart in a file.

It is a module of its own because it builds, times and draws on top of study.py's
helpers, which pass it as `study`."""

import dataclasses
import json
import statistics
from pathlib import Path

from comparison.running import naming
from studies import disassembly

# The builds measured: each program tools/bench compares, and a few with an alignment
# option added, which tells whether aligning the loops removes what placement does.
ALIGNED = (("native-clang", "-falign-loops=32"), ("native-clang", "-falign-loops=64"),
           ("scree64", "-falign-loops=32"), ("native-gcc", "-falign-loops=64"))
CACHE_LINE = 64


@dataclasses.dataclass(frozen=True)
class Studied:
    preset: str
    flags: str
    name: str  # the study build's, and its variants' stem


def studied(presets) -> list[Studied]:
    found = [Studied(p, "", f"{p}-placements") for p in presets]
    return found + [Studied(p, f, f"{p}{f.replace('-falign-loops=', '-align')}-placements") for p, f in ALIGNED]


def objdump_for(study, preset: str) -> str:
    entry = study.BUILDS[preset]
    if not entry.windows:
        return "objdump"
    return f"{'x86_64' if entry.runs_on == 'windows64' else 'i686'}-w64-mingw32-objdump"


def build_all(study, args) -> dict[str, tuple[Studied, list[dict], Path | None]]:
    """Every studied build with its variants, and each compiler's plain sieve."""
    built = {}
    for s in studied(study.PRESETS):
        flags = f"-O2 -DNDEBUG {s.flags}".strip()
        study.build(s.preset, s.name, "all", BENCH_PLACEMENTS=args.count, BENCH_PASS_COUNT=args.passes,
                    BENCH_MICROBENCH="ON" if not s.flags else "OFF", CMAKE_CXX_FLAGS_RELEASE=flags)
        tree = study.STUDY / s.name
        variants = json.loads((tree / "build-info.json").read_text())["placements"]
        plain = tree / "microbench" / study.executable(s.preset, "plain_sieve") if not s.flags else None
        built[s.name] = (s, [{**v, "path": tree / v["program"]} for v in variants], plain)
    return built


def measure(study, args):
    """Builds, times and reports; the chart goes to --chart."""
    built = build_all(study, args)
    programs, loops = [], {}
    for name, (s, variants, plain) in built.items():
        objdump = objdump_for(study, s.preset)
        for v in variants:
            program = naming.make_programs([f"{name}@{v['offset']}={v['path']}"], None)[0]
            programs.append(dataclasses.replace(program, passes=args.passes))
            found = disassembly.hot_pass(objdump, v["path"])
            loops[program.name] = found.loop
        if plain is not None:
            programs.append(dataclasses.replace(naming.make_programs([f"{s.preset}-plain={plain}"], None)[0],
                                                passes=args.passes))
    runs = study.time_all(programs, args.rounds, args.seed, "auto")
    medians = {p.name: statistics.median(r.reported_ms for r in runs if r.counted and r.program == p.name)
               for p in programs}
    report(built, medians, loops, args)
    chart(built, medians, loops, Path(args.chart))


def report(built, medians, loops, args):
    print(f"{args.passes} passes a run, {args.rounds} rounds after a warm-up, every variant and plain sieve once a "
          f"round in a shuffled order, pinned; seed {args.seed}. Time relative to the build's fastest placement; "
          f"the loop: where its first instruction falls in the {CACHE_LINE}-byte line, and whether it crosses "
          f"into the next.")
    print("| build | fastest (ms) | slowest / fastest | median / fastest | plain sieve / median | "
          "fastest at (loop's place) | slowest at (loop's place) |")
    print("|---|---:|---:|---:|---:|---|---|")
    for name, (s, variants, plain) in built.items():
        times = {v["offset"]: medians[f"{name}@{v['offset']}"] for v in variants}
        fastest, slowest = min(times, key=times.get), max(times, key=times.get)
        middle = statistics.median(times.values())
        plain_cell = f"{medians[f'{s.preset}-plain'] / middle:.3f}" if plain is not None else "-"
        print(f"| {s.preset} {s.flags} | {times[fastest]:g} | {times[slowest] / times[fastest]:.3f} | "
              f"{middle / times[fastest]:.3f} | {plain_cell} | {fastest} bytes ({place(loops[f'{name}@{fastest}'])}) | "
              f"{slowest} bytes ({place(loops[f'{name}@{slowest}'])}) |")
    print()
    print("| build | " + " | ".join(f"+{v['offset']}" for v in next(iter(built.values()))[1]) + " |")
    print("|---|" + "---:|" * len(next(iter(built.values()))[1]))
    for name, (s, variants, _) in built.items():
        times = [medians[f"{name}@{v['offset']}"] for v in variants]
        print(f"| {s.preset} {s.flags} | " + " | ".join(f"{t / min(times):.2f}" for t in times) + " |")


def place(loop: tuple[int, int]) -> str:
    start, end = loop
    crossing = (end - 1) // CACHE_LINE != start // CACHE_LINE
    return f"{start % CACHE_LINE}{', crosses' if crossing else ''}"


def chart(built, medians, loops, path: Path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (by_offset, by_line) = plt.subplots(1, 2, figsize=(13, 5), dpi=110, sharey=True)
    for name, (s, variants, _) in built.items():
        times = [medians[f"{name}@{v['offset']}"] for v in variants]
        least = min(times)
        label = f"{s.preset} {s.flags}".strip()
        style = "--" if s.flags else "-"
        by_offset.plot([v["offset"] for v in variants], [t / least for t in times], style, marker="o", ms=3,
                       label=label)
        by_line.scatter([loops[f"{name}@{v['offset']}"][0] % CACHE_LINE for v in variants],
                        [t / least for t in times], s=14, label=label)
    by_offset.set_xlabel("bytes of padding before the code")
    by_offset.set_ylabel("time over the build's fastest placement")
    by_line.set_xlabel(f"where the crossing-out loop starts in its {CACHE_LINE}-byte line")
    by_offset.set_title("Each build at each placement", fontsize="medium")
    by_line.set_title("The same times by the loop's place", fontsize="medium")
    for ax in (by_offset, by_line):
        ax.grid(alpha=0.3)
    by_offset.legend(fontsize="x-small", ncol=2)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    print(f"\nchart: {path}")
