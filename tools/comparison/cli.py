"""Command line of the comparison: options, then the one place that turns errors into a
message and an exit status."""

import argparse
import json
import os
import random
import shlex
import sys
from pathlib import Path

from . import chart, metadata, report, results as analysis, runner, ui

TOP = Path(__file__).resolve().parents[2]

EXIT_RUN_FAILED = 1
EXIT_SETUP = 2


def count(minimum: int):
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}")
        return value
    parse.__name__ = "whole number"  # what argparse names in its error message
    return parse


def seconds(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="compare.py",
        description="Runs the benchmark programs round-robin in a shuffled order each round, checks "
                    "every run, and compares them by the time each reports.")
    p.add_argument("programs", nargs="*", type=Path, metavar="PROGRAM",
                   help="programs to compare (default: every .exe in dist/ and the native builds)")
    p.add_argument("--warmup", type=count(0), default=1, metavar="N", help="rounds not counted first (default 1)")
    p.add_argument("--rounds", type=count(1), default=5, metavar="N", help="counted rounds (default 5)")
    p.add_argument("--seed", type=int, help="seed of the shuffled order (default: a new one, recorded)")
    p.add_argument("--pin", type=count(0), metavar="CPU", help="run every program on this processor only")
    p.add_argument("--reference", metavar="NAME", help="program the ratios refer to (default: the fastest)")
    p.add_argument("--launcher", metavar="COMMAND",
                   help="runs each .exe, split like a shell would (default: wine where the host is not Windows)")
    p.add_argument("--timeout", type=seconds, default=300, metavar="SECONDS",
                   help="longest a run may take before it is killed and counted as failed (default 300)")
    p.add_argument("--out", type=Path, default=TOP / "build" / "comparison", metavar="DIR",
                   help="where the results, report and chart go (default build/comparison)")
    p.add_argument("--wine-prefix", type=Path, default=TOP / "build" / "wineprefix", metavar="DIR",
                   help="the Wine prefix of the comparison's own (default build/wineprefix)")
    return p


def write_outputs(out: Path, record: dict, results, reference, runs) -> list[str]:
    """Writes every export; returns the names of the files written."""
    out.mkdir(parents=True, exist_ok=True)
    files = {
        "results.json": json.dumps(record, indent=2) + "\n",
        "summary.csv": report.summary_csv(results, reference),
        "runs.csv": report.runs_csv(runs),
        "report.md": report.markdown(results, reference, record),
    }
    for name, text in files.items():
        (out / name).write_text(text)
    title = (f"Reported time of each counted run\n{record['rounds']} rounds after {record['warmup']} "
             f"warm-up, seed {record['seed']}; red line: median")
    if chart.write_png(results, runs, out / "chart.png", title):
        files["chart.png"] = None
    else:
        (out / "chart.txt").write_text(chart.text_chart(results, runs))
        files["chart.txt (python3-matplotlib is missing)"] = None
    return list(files)


def main(argv: list[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.pin is not None:
        if not hasattr(os, "sched_setaffinity"):
            p.error("--pin needs a host that can pin processes (Linux)")
        if args.pin not in os.sched_getaffinity(0):
            p.error(f"--pin {args.pin}: this process may not run on CPU {args.pin}")
    launcher = shlex.split(args.launcher) if args.launcher is not None else None
    try:
        programs = runner.make_programs(args.programs or runner.default_paths(TOP), launcher)
        names = [prog.name for prog in programs]
        if args.reference is not None and args.reference not in names:
            p.error(f"--reference {args.reference}: not one of {', '.join(names)}")
        seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
        plan = runner.schedule(names, args.warmup, args.rounds, seed)
        with ui.progress(len(names) * len(plan), args.rounds) as on_run:
            runs = runner.measure(programs, plan, args.warmup, args.timeout, args.pin,
                                  args.wine_prefix.resolve(), on_run)
        results, reference = analysis.analyze(names, runs, args.reference, seed)
        record = {
            "seed": seed, "warmup": args.warmup, "rounds": args.rounds, "pin": args.pin,
            "timeout_s": args.timeout, "reference": reference, "order": plan,
            "metadata": metadata.machine(any(prog.uses_wine for prog in programs)),
            "programs": [metadata.program_record(prog, TOP) for prog in programs],
            "summary": [report.summary_record(r, reference) for r in results],
            "runs": [report.run_record(r) for r in runs],
        }
        written = write_outputs(args.out, record, results, reference, runs)
    except (runner.SetupError, analysis.UnusableReference) as error:
        print(f"compare.py: {error}", file=sys.stderr)
        return EXIT_SETUP
    except OSError as error:
        print(f"compare.py: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return EXIT_SETUP
    except KeyboardInterrupt:
        print("compare.py: interrupted", file=sys.stderr)
        return 130

    ui.show_table(results, reference)
    failures = report.failure_lines(results)
    for line in failures:
        print(f"compare.py: {line}", file=sys.stderr)
    print(f"seed {seed}; wrote {', '.join(written)} to {args.out}")
    return EXIT_RUN_FAILED if failures else 0
