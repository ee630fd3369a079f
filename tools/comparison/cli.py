"""The command line of the comparison: a new or resumed comparison set up in its folder,
its runs made with the progress shown, then the table and the exports. Every error it meets
ends here, where presenting/messages.py gives its words and its exit status.

From the first step to the last the stop signals raise Interrupted, and the steps that
must not be cut in two hold them back: a signal during the runs ends the running program
and goes on to the exports, which are written whole whatever arrives meanwhile."""

import json
import sys
from pathlib import Path

from . import errors, options
from .deciding import analysis as analysis_module, rounds
from .deciding.stats import Verdict
from .errors import EXIT_RUN_FAILED, EXIT_SETUP, EXIT_UNDECIDED, ComparisonError, Interrupted, JournalUnwritable
from .presenting import exports, messages, progress, report, ui
from .records import journal, session
from .records.lock import Lock
from .records.model import Program
from .running import checks, containment, machine, runner, signals
from .settings import Settings


def intro(programs: list[Program], settings: Settings) -> str:
    """The first line: what will run, against what, and until when."""
    names = [p.name for p in programs if p.base is None]
    if len(names) == 1:
        what = f"timing {names[0]} alone: with no other program there is no ratio to give"
    else:
        reference = analysis_module.reference_of(names, settings.reference)
        why = "as asked" if settings.reference is not None else "the first named"
        what = f"comparing {report.plural(len(names), 'program')} against {reference} ({why})"
    warmup = report.plural(settings.warmup, "warm-up round")
    if settings.placements:
        until = (f"{report.plural(settings.rounds, 'counted round')}" if settings.rounds is not None else
                 f"whole cycles of {settings.placements} rounds until {settings.max_time_s / 60:g} min of counted "
                 f"runs are spent")
        return (f"{what}, as delivered and over {settings.placements} placements of each: {warmup}, then "
                f"{until}, each round every program and one of its placements in a shuffled order")
    if settings.rounds is not None:
        return f"{what}: {warmup}, then {report.plural(settings.rounds, 'counted round')} in a shuffled order"
    return (f"{what}: {warmup}, then rounds in a shuffled order until every ratio is settled at "
            f"±{settings.precision * 100:g} % or {settings.max_time_s / 60:g} min of counted runs are spent")


def pace(runs, programs: list[Program], settings: Settings) -> str:
    """Said once the warm-up has shown the pace: how long a round takes, and the most the
    comparison can take."""
    names = [p.name for p in programs]
    round_s = progress.round_seconds(runs, names, settings)
    return (f"a round takes about {progress.minutes(round_s)}: at most about "
            f"{progress.minutes(progress.bound_s(settings, names, runs))} in all")


def make_runs(comparison: session.Comparison, holder) -> tuple[list, int, str | None]:
    """Every run, shown as it goes and kept in the journal as it ends; the runs, the exit
    status so far and, when the runs were cut short, why."""
    names = [prog.name for prog in comparison.programs]
    settings, analyze = comparison.settings, session.analyzer(comparison)
    runs = list(comparison.done)

    def keep(run):
        comparison.log.add(run)
        runs.append(run)

    status, incomplete = 0, None
    reference = analysis_module.reference_of(names, settings.reference)
    told = {"pace": bool(comparison.done)}
    try:
        with ui.progress(settings.precision, reference) as display:
            display.say(intro(comparison.programs, settings) if not comparison.done else
                        f"resuming: {report.plural(len(comparison.done), 'run')} already made; "
                        + intro(comparison.programs, settings))

            def on_run(name, round_number, run):
                if run is None:
                    display.started(name, round_number)
                    return
                state = progress.state(runs, names, settings, analyze(runs) if run.round > 0 else None)
                display.ended(run, state)
                if state.round_ended or state.warmed_up:
                    if not told["pace"]:
                        display.say(pace(runs, comparison.programs, settings))
                        told["pace"] = True
                if state.round_ended and len(names) > 1:
                    display.round_ended(state)

            runner.measure(comparison.programs, settings, analyze, holder, comparison.lock,
                           done=comparison.done, keep=keep, on_run=on_run)
    except Interrupted as stop:
        status, incomplete = stop.status, f"interrupted by {stop} after {len(runs)} runs"
    except (JournalUnwritable, ComparisonError, OSError) as error:
        # Readying Wine's prefix can fail with an OSError: it stops the runs, not the exports.
        if isinstance(error, JournalUnwritable):
            error = errors.JournalStopped(error.path, error.reason, error.free, len(runs), comparison.out)
        elif isinstance(error, OSError):
            error = errors.os_problem(error)
        messages.say(error)
        status, incomplete = messages.status(error), messages.stopped_text(error)
    return runs, status, incomplete


def foreign_only(analysis) -> bool:
    """Whether nothing counted and every program failed as not one of the benchmark's."""
    failures = [run for r in analysis.results for run in r.failures]
    return bool(failures) and all(r.summary is None for r in analysis.results) and \
        all(run.error.startswith(checks.FOREIGN) for run in failures)


def finish(comparison: session.Comparison, runs, status, incomplete, found: dict, fail_undecided: bool = False) -> int:
    """The exports, the table and the messages under it; the exit status. Signals wait
    until all of it is written."""
    with signals.deferred():
        analysis = session.analyzer(comparison)(runs)
        failures = report.failure_lines(analysis)
        if foreign_only(analysis):
            # Nothing of the benchmark's was measured: no exports to show for it.
            for line in failures:
                messages.say(line)
            return status or EXIT_RUN_FAILED
        with_resume = incomplete and f"{incomplete}; tools/compare.py --resume {comparison.out} goes on from there"
        written, write_errors = exports.write_all(comparison.out, exports.Comparison(
            comparison.settings, tuple(comparison.programs), tuple(runs), analysis, found, with_resume))
        said = [*failures, *write_errors]
        if incomplete:
            said.append(errors.Incomplete(incomplete, comparison.out))
        try:
            ui.show_results(analysis, comparison.programs, comparison.settings)
            ui.show_line(f"seed {comparison.settings.seed}; wrote {', '.join(written) or 'nothing'} to {comparison.out}")
        except OSError as error:
            said.append(errors.OutputUnwritable("standard output", error.strerror))
            write_errors.append(error)
            ui.let_go(sys.stdout)
        for line in said:
            messages.say(line)
    if status:
        return status
    if write_errors:
        return EXIT_SETUP
    if failures or analysis.reference_problem:
        return EXIT_RUN_FAILED
    undecided = [r.name for r in analysis.results if r.verdict == Verdict.UNDECIDED]
    return EXIT_UNDECIDED if fail_undecided and undecided else 0


def start(args) -> session.Comparison | None:
    """The comparison to run, its folder locked; what a killed runner left there ended.
    None for a resume of a comparison that is finished."""
    if args.resume is not None:
        comparison, repaired = session.resumed(args.resume)
        if repaired:
            messages.say(repaired)
        names = [prog.name for prog in comparison.programs]
        if not rounds.remaining(names, comparison.settings, session.analyzer(comparison), comparison.done):
            messages.say(errors.Finished(args.resume, len(comparison.done)))
            comparison.log.close()
            comparison.lock.close()
            return None
    else:
        comparison = session.new(args)
    ended = comparison.lock.end_what_was_left()
    if ended:
        messages.say(errors.LeftRunningEnded(ended, comparison.out))
    return comparison


def main(argv: list[str] | None = None) -> int:
    """The command; when it is the process's own (no argv given), the stop signals are
    ignored once it has finished, so that a late Ctrl-C cannot turn its status into a
    traceback on the way out."""
    with signals.handled(for_good=argv is None):
        try:
            return command(options.parse(sys.argv[1:] if argv is None else argv))
        except ComparisonError as error:
            messages.say(error)
            return messages.status(error)
        except Interrupted as stop:
            return stop.status


def redraw(folder: Path, fail_undecided: bool) -> int:
    """The table and the exports of a saved comparison drawn again from its journal, with
    nothing run; the machine is the one its results.json names, where it names one."""
    if not (folder / journal.NAME).is_file():
        raise errors.NoJournal("--report", folder, "No such file or directory")
    lock = Lock(folder)
    try:
        settings, programs, runs = journal.read(folder)
        comparison = session.Comparison(folder, lock, None, programs, settings, runs)
        names = [p.name for p in programs]
        incomplete = None
        if rounds.remaining(names, settings, session.analyzer(comparison), runs):
            incomplete = f"stopped after {report.plural(len(runs), 'run')}"
        try:
            found = json.loads((folder / "results.json").read_text())["metadata"]
        except (OSError, ValueError, KeyError):
            found = machine.machine(any(p.uses_wine for p in programs))
        return finish(comparison, runs, 0, incomplete, found, fail_undecided)
    finally:
        lock.close()


def command(args) -> int:
    if args.report is not None:
        return redraw(args.report, args.fail_undecided)
    try:
        comparison = start(args)
    except OSError as error:
        raise errors.os_problem(error) from None
    if comparison is None:
        return 0
    holder = containment.choose()
    try:
        if holder.missing:
            messages.say(holder.missing)
        runs, status, incomplete = make_runs(comparison, holder)
        # From the last run on, a signal waits for the exports: one that came while the
        # machine was looked at once ended the command with none written.
        with signals.deferred():
            found = machine.machine(any(p.uses_wine for p in comparison.programs))
            found["containment"] = holder.name
            return finish(comparison, runs, status, incomplete, found, args.fail_undecided)
    finally:
        with signals.deferred():
            comparison.log.close()
            holder.release()
            comparison.lock.close()
