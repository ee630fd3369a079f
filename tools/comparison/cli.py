"""The command line of the comparison: a new or resumed comparison set up, its runs made
with the progress shown, then the table and the exports; the one place that turns errors
into a message and an exit status (errors.py lists them)."""

import random
import shlex
import sys
from pathlib import Path

from . import analysis as analysis_module, builds, errors, exports, journal, machine, naming, options
from . import progress, report, runner, settings as defaults, signals, ui
from .errors import EXIT_RUN_FAILED, EXIT_SETUP, Interrupted, SetupError
from .journal import Journal
from .model import Program
from .programs import TOP
from .settings import Settings


def new_comparison(p, args) -> tuple[list[Program], Settings, Journal]:
    launcher = shlex.split(args.launcher) if args.launcher is not None else None
    programs = naming.make_programs(args.programs or naming.default_paths(TOP), launcher)
    programs = [builds.described(prog, TOP) for prog in programs]
    names = [prog.name for prog in programs]
    if args.reference is not None and args.reference not in names:
        p.error(errors.no_such_reference(args.reference, names))
    settings = Settings(
        seed=args.seed if args.seed is not None else random.SystemRandom().randrange(2**32),
        warmup=args.warmup, rounds=args.rounds, min_rounds=defaults.MIN_ROUNDS, max_rounds=defaults.MAX_ROUNDS,
        precision=args.precision / 100, max_time_s=args.max_time * 60, order=args.order, pin=args.pin,
        timeout_s=args.timeout, reference=args.reference, wine_prefix=str(args.wine_prefix.resolve()))
    return programs, settings, Journal(args.out, settings, programs)


def resumed_comparison(folder: Path) -> tuple[list[Program], Settings, list]:
    settings, programs, done = journal.read(folder)
    for prog in programs:
        if not prog.path.is_file():
            raise errors.program_gone(prog.name, prog.path)
        if builds.sha256(prog.path) != prog.sha256:
            raise errors.program_changed(prog.name, prog.path)
    return programs, settings, done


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


def make_runs(programs, settings, log, done, out) -> tuple[list, int, str | None]:
    """Every run, shown as it goes and kept in the journal as it ends; the runs, the exit
    status so far and, when the runs were cut short, why."""
    names = [prog.name for prog in programs]
    runs = list(done)

    def analyze(of):
        return analysis_module.analyze(names, of, settings.reference, settings.precision)

    def keep(run):
        log.add(run)
        runs.append(run)

    status, incomplete = 0, None
    try:
        with signals.handled(), ui.progress(settings.precision) as display:
            display.intro(intro(programs, settings) if not done else
                          f"resuming: {len(done)} runs already made; " + intro(programs, settings))

            def on_run(name, round_number, run):
                if run is None:
                    display.started(name, round_number)
                    return
                state = progress.state(runs, names, settings, analyze(runs) if run.round > 0 else None)
                display.ended(run, state)
                if state.round_ended:
                    display.precision_reached(state)

            runner.measure(programs, settings, analyze, done=done, keep=keep, on_run=on_run)
    except Interrupted as stop:
        status = stop.status
        incomplete = (f"interrupted by {stop} after {len(runs)} runs; "
                      f"tools/compare.py --resume {out} goes on from there")
    except SetupError as error:
        print(f"compare.py: {error}", file=sys.stderr)
        status, incomplete = EXIT_SETUP, f"stopped: {error}"
    except OSError as error:
        # Writing the journal, or readying Wine's prefix: either stops the runs, not the exports.
        print(f"compare.py: {errors.os_error_text(error)}", file=sys.stderr)
        status, incomplete = EXIT_SETUP, f"stopped: {errors.os_error_text(error)}"
    finally:
        log.close()
    return runs, status, incomplete


def finish(programs, settings, runs, out, status, incomplete) -> int:
    """The exports, the table and the messages under it; the exit status."""
    names = [prog.name for prog in programs]
    analysis = analysis_module.analyze(names, runs, settings.reference, settings.precision)
    comparison = exports.Comparison(settings, tuple(programs), tuple(runs), analysis,
                                    machine.machine(any(p.uses_wine for p in programs)), incomplete)
    written, write_errors = exports.write_all(out, comparison)

    ui.show_table(analysis)
    failures = report.failure_lines(analysis)
    for line in failures:
        print(f"compare.py: {line}", file=sys.stderr)
    for line in write_errors:
        print(f"compare.py: could not write {line}", file=sys.stderr)
    if incomplete:
        print(f"compare.py: incomplete: {incomplete}", file=sys.stderr)
    print(f"seed {settings.seed}; wrote {', '.join(written) or 'nothing'} to {out}")
    if status:
        return status
    if write_errors:
        return EXIT_SETUP
    return EXIT_RUN_FAILED if failures or analysis.reference_problem else 0


def main(argv: list[str] | None = None) -> int:
    p, args = options.parse(sys.argv[1:] if argv is None else argv)
    try:
        if args.resume is not None:
            programs, settings, done = resumed_comparison(args.resume)
            out, log = args.resume, Journal(args.resume)
        else:
            programs, settings, log = new_comparison(p, args)
            out, done = args.out, []
    except SetupError as error:
        print(f"compare.py: {error}", file=sys.stderr)
        return EXIT_SETUP
    except OSError as error:
        print(f"compare.py: {errors.os_error_text(error)}", file=sys.stderr)
        return EXIT_SETUP
    runs, status, incomplete = make_runs(programs, settings, log, done, out)
    return finish(programs, settings, runs, out, status, incomplete)
