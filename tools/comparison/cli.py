"""Command line of the comparison: options, then the one place that turns errors into a
message and an exit status.

Exit status: 0 when every run passed its checks; 1 when a run failed one (the table and the
exports still show the rest); 2 when the comparison could not start or an export could not
be written; 128 + the signal's number when SIGINT or SIGTERM ended it."""

import argparse
import dataclasses
import json
import math
import os
import random
import shlex
import signal
import sys
from pathlib import Path

from . import chart, journal, metadata, progress, report, results as analysis_of, runner, stats, ui
from .journal import Journal, JournalError
from .model import Program, Settings
from .programs import TOP

EXIT_RUN_FAILED = 1
EXIT_SETUP = 2

# Counted rounds before the precision is first looked at: fewer leave the interval's own
# width too uncertain to stop on. And at the most, whatever the budget.
MIN_ROUNDS = 8
MAX_ROUNDS = 200


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """One line for a bad option, as for every other error."""
        self.exit(EXIT_SETUP, f"{self.prog}: {message} (compare.py --help lists the options)\n")


def count(minimum: int):
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}")
        return value
    parse.__name__ = "whole number"  # what argparse names in its error message
    return parse


def positive(text: str) -> float:
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("must be a finite number more than 0")
    return value


positive.__name__ = "number"


def pin(text: str) -> int | str | None:
    if text in ("none", "auto"):
        return None if text == "none" else text
    return count(0)(text)


pin.__name__ = "processor number, auto or none"


def auto_processor() -> int | None:
    """The processor runs are pinned to by default: the last one this process may use,
    which is the least likely to be the one that serves the machine's interrupts. None
    where processes cannot be pinned."""
    if not hasattr(os, "sched_getaffinity"):
        return None
    return max(os.sched_getaffinity(0))


def parser() -> argparse.ArgumentParser:
    p = Parser(
        prog="compare.py",
        description="Runs the benchmark programs round by round, in a shuffled order each round, checks every "
                    "run, and compares them by the time each reports: each program's ratio to the reference, "
                    "with a 95 %% interval and a verdict (faster, slower, same, undecided). Without --rounds it "
                    "adds rounds until every ratio is settled (the same within --precision, or different with an "
                    "interval within it and a difference that shows at 99 %% too) or --max-time is spent. "
                    "Each run is kept in DIR/journal.jsonl as it ends; --resume DIR goes on from there.")
    p.add_argument("programs", nargs="*", metavar="[NAME=]PROGRAM",
                   help="programs to compare, each named after its file unless NAME= is given "
                        "(default: the six the project builds)")
    p.add_argument("--precision", type=positive, default=2.0, metavar="PCT",
                   help="the half-width asked of every ratio's interval, in per cent (default 2)")
    p.add_argument("--max-time", type=positive, default=12.0, metavar="MINUTES",
                   help="the budget for counted runs, in minutes of their wall time (default 12)")
    p.add_argument("--rounds", type=count(1), metavar="N",
                   help="exactly N counted rounds, whatever the precision reached")
    p.add_argument("--warmup", type=count(0), default=1, metavar="N", help="rounds not counted first (default 1)")
    p.add_argument("--order", choices=("shuffled", "alternate"), default="shuffled",
                   help="each round's order: a fresh shuffle, or the programs in turn and then reversed "
                        "(default shuffled)")
    p.add_argument("--seed", type=int, help="seed of the shuffled order (default: a new one, recorded)")
    p.add_argument("--pin", type=pin, default="auto", metavar="CPU",
                   help="run every program on this processor only; auto: the last one this process may use; "
                        "none: wherever the system puts it (default auto)")
    p.add_argument("--reference", metavar="NAME",
                   help="program the ratios refer to (default: the fastest of those that never failed)")
    p.add_argument("--launcher", metavar="COMMAND",
                   help="runs each .exe, split like a shell would (default: wine where the host is not Windows)")
    p.add_argument("--timeout", type=positive, default=300, metavar="SECONDS",
                   help="longest a run may take before its process group is ended and the run counted as "
                        "failed (default 300)")
    p.add_argument("--out", type=Path, default=TOP / "build" / "comparison", metavar="DIR",
                   help="where the journal, results, report and charts go (default build/comparison)")
    p.add_argument("--wine-prefix", type=Path, default=TOP / "build" / "wineprefix", metavar="DIR",
                   help="the Wine prefix of the comparison's own (default build/wineprefix)")
    p.add_argument("--resume", type=Path, metavar="DIR",
                   help="go on with the interrupted comparison whose journal is in DIR: the same programs, "
                        "settings and order; no other option goes with it")
    return p


def check_options(p: argparse.ArgumentParser, args, argv: list[str]):
    if args.resume is not None:
        others = [a for a in argv if a.startswith("--") and a.split("=")[0] not in ("--resume",)]
        if args.programs or others:
            p.error("--resume takes the programs and every setting from the journal; give it alone")
    if args.pin == "auto":
        args.pin = auto_processor()
    elif args.pin is not None:
        if not hasattr(os, "sched_setaffinity"):
            p.error("--pin needs a host that can pin processes (Linux)")
        if args.pin not in os.sched_getaffinity(0):
            p.error(f"--pin {args.pin}: this process may not run on processor {args.pin}")
    if args.launcher is not None:
        try:
            if not shlex.split(args.launcher):
                p.error("--launcher: names no command")
        except ValueError as error:
            p.error(f"--launcher {args.launcher!r}: {error}")


def new_comparison(p, args) -> tuple[list[Program], Settings, Journal, list[dict]]:
    launcher = shlex.split(args.launcher) if args.launcher is not None else None
    programs = runner.make_programs(args.programs or runner.default_paths(TOP), launcher)
    programs = [dataclasses.replace(prog, passes=metadata.expected_passes(prog, TOP) or prog.passes)
                for prog in programs]
    names = [prog.name for prog in programs]
    if args.reference is not None and args.reference not in names:
        p.error(f"--reference {args.reference}: not one of {', '.join(names)}")
    settings = Settings(
        seed=args.seed if args.seed is not None else random.SystemRandom().randrange(2**32),
        warmup=args.warmup, rounds=args.rounds, min_rounds=MIN_ROUNDS, max_rounds=MAX_ROUNDS,
        precision=args.precision / 100, max_time_s=args.max_time * 60, order=args.order, pin=args.pin,
        timeout_s=args.timeout, reference=args.reference, wine_prefix=str(args.wine_prefix.resolve()))
    records = [metadata.program_record(prog, TOP, metadata.sha256(prog.path)) for prog in programs]
    log = Journal(args.out, {"comparison": dataclasses.asdict(settings), "programs": records})
    return programs, settings, log, records


def resumed_comparison(folder: Path) -> tuple[list[Program], Settings, list, list[dict]]:
    recorded, done = journal.read(folder)
    try:
        settings = Settings(**recorded["comparison"])
        programs = [Program(p["name"], Path(p["path"]), tuple(p["launcher"]), p["passes"])
                    for p in recorded["programs"]]
    except (KeyError, TypeError) as error:
        raise JournalError(f"{folder / journal.NAME}: its settings are incomplete ({error})") from None
    for prog, record in zip(programs, recorded["programs"]):
        if not prog.path.is_file():
            raise runner.SetupError(f"{prog.name}: no such program any more: {prog.path}")
        if metadata.sha256(prog.path) != record["sha256"]:
            raise runner.SetupError(f"{prog.name}: {prog.path} has changed since the comparison began "
                                    f"(its SHA-256 differs); start a new comparison")
    return programs, settings, done, recorded["programs"]


def intro(programs: list[Program], settings: Settings) -> str:
    """The first line: what will run, and about how long it should take."""
    n = len(programs)
    if settings.rounds is not None:
        runs = n * (settings.warmup + settings.rounds)
        return (f"comparing {n} programs: {settings.warmup} warm-up and {settings.rounds} counted rounds, "
                f"{runs} runs, about {progress.minutes(runs * progress.ASSUMED_RUN_S)}")
    least = n * (settings.warmup + settings.min_rounds) * progress.ASSUMED_RUN_S
    return (f"comparing {n} programs: {settings.warmup} warm-up round, then rounds until every ratio is settled at "
            f"±{settings.precision * 100:g} %; at least {progress.minutes(least)}, at most about "
            f"{progress.minutes(settings.max_time_s + n * settings.warmup * progress.ASSUMED_RUN_S)}")


def write_exports(out: Path, record: dict, analysis, settings: Settings, runs, incomplete) -> tuple[list, list]:
    """Writes every export that can be written; returns the names written and the errors."""
    texts = {
        "results.json": lambda: json.dumps(record, indent=2) + "\n",
        "summary.csv": lambda: report.summary_csv(analysis),
        "runs.csv": lambda: report.runs_csv(runs),
        "report.md": lambda: report.markdown(analysis, settings, record["metadata"], record["programs"], incomplete),
    }
    written, errors = [], []
    for name, make in texts.items():
        try:
            (out / name).write_text(make())
            written.append(name)
        except OSError as error:
            errors.append(f"{out / name}: {error.strerror}")
    charts = [("chart", lambda path: chart.write_png(analysis, runs, path, f"Reported time of each counted run\n"
                                                      f"{report.sampling_text(settings)}; red line: median"),
               lambda: chart.text_chart(analysis, runs)),
              ("verdicts", lambda path: chart.write_verdicts_png(analysis, path, "Each program against the reference"),
               lambda: chart.text_verdicts(analysis))]
    for name, png, text in charts:
        try:
            if png(out / f"{name}.png"):
                written.append(f"{name}.png")
            else:
                (out / f"{name}.txt").write_text(text())
                written.append(f"{name}.txt (python3-matplotlib is missing)")
        except OSError as error:
            errors.append(f"{out / name}: {error.strerror}")
    return written, errors


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    p = parser()
    args = p.parse_args(argv)
    check_options(p, args, argv)
    try:
        if args.resume is not None:
            programs, settings, done, program_records = resumed_comparison(args.resume)
            out, log = args.resume, Journal(args.resume)
        else:
            programs, settings, log, program_records = new_comparison(p, args)
            out, done = args.out, []
    except (runner.SetupError, JournalError) as error:
        print(f"compare.py: {error}", file=sys.stderr)
        return EXIT_SETUP
    except OSError as error:
        print(f"compare.py: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return EXIT_SETUP

    names = [prog.name for prog in programs]
    plan = runner.Plan(settings.seed, settings.warmup, settings.rounds, settings.max_rounds, settings.order)
    runs = list(done)
    status, incomplete = 0, None

    def analyse(of):
        return analysis_of.analyze(names, of, settings.reference, settings.precision)

    def enough(so_far) -> bool:
        counted_rounds = len({r.round for r in so_far if r.round > 0})
        if counted_rounds < settings.min_rounds:
            return False
        spent = sum(r.wall_s for r in so_far if r.round > 0)
        if settings.max_time_s is not None and spent >= settings.max_time_s:
            return True
        return stats.is_look(counted_rounds, settings.min_rounds) and analysis_of.settled(analyse(so_far))

    runner.stop_signal = None
    previous = {signum: signal.signal(signum, runner.on_stop_signal) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        with ui.progress(settings.precision) as display:
            display.intro(intro(programs, settings) if not done else
                          f"resuming: {len(done)} runs already made; " + intro(programs, settings))

            def keep(run):
                log.add(run)
                runs.append(run)

            def on_run(name, round_number, run):
                if run is None:
                    display.started(name, round_number)
                    return
                state = progress.state(runs, names, settings, analyse(runs) if run.round > 0 else None)
                display.ended(run, state)
                if state.round_ended:
                    display.precision_reached(state)

            runner.measure(programs, plan, settings.timeout_s, settings.pin, Path(settings.wine_prefix),
                           on_run, done=done, keep=keep, enough=enough)
    except runner.Interrupted as stop:
        status = 128 + stop.signum
        incomplete = (f"interrupted by {stop} after {len(runs)} runs; "
                      f"tools/compare.py --resume {out} goes on from there")
    except runner.SetupError as error:
        print(f"compare.py: {error}", file=sys.stderr)
        status, incomplete = EXIT_SETUP, f"stopped: {error}"
    except OSError as error:
        # Writing the journal, or readying Wine's prefix: either stops the runs, not the exports.
        print(f"compare.py: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        status, incomplete = EXIT_SETUP, f"stopped: {error.filename or ''}: {error.strerror}"
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        log.close()

    analysis = analyse(runs)
    record = report.results_record(settings, analysis, runs, metadata.machine(any(p.uses_wine for p in programs)),
                                   program_records, incomplete)
    written, errors = write_exports(out, record, analysis, settings, runs, incomplete)

    ui.show_table(analysis)
    failures = report.failure_lines(analysis)
    for line in failures:
        print(f"compare.py: {line}", file=sys.stderr)
    for line in errors:
        print(f"compare.py: could not write {line}", file=sys.stderr)
    if incomplete:
        print(f"compare.py: incomplete: {incomplete}", file=sys.stderr)
    print(f"seed {settings.seed}; wrote {', '.join(written) or 'nothing'} to {out}")
    if status:
        return status
    if errors:
        return EXIT_SETUP
    return EXIT_RUN_FAILED if failures or analysis.reference_problem else 0
