"""The command line of the comparison: a new or resumed comparison set up in its folder,
its runs made with the progress shown, then the table and the exports. Every error it meets
ends here, where presenting/messages.py gives its words and its exit status.

From the first step to the last the stop signals raise Interrupted, and the steps that
must not be cut in two hold them back: a signal during the runs ends the running program
and goes on to the exports, which are written whole whatever arrives meanwhile."""

import contextlib
import dataclasses
import os
import sys
from pathlib import Path

from . import merge, options
from .base import errors, run_checks
from .deciding import gate
from .deciding.stats import Verdict
from .base.errors import (EXIT_GATE, EXIT_RUN_FAILED, EXIT_SETUP, EXIT_UNDECIDED, ComparisonError, Interrupted,
                          JournalUnwritable)
from .history import record as history_record, show as history_show
from .presenting import design_words, exports, messages, named, progress, report, ui
from .presenting.exports import summary_md
from . import session
from .records import folder, journal
from .running import containment, machine, naming, runner, signals, steps


STEP_SUMMARY = "GITHUB_STEP_SUMMARY"


def resuming_line(comparison: session.Underway) -> str:
    """What a resume says first; its lanes said as they are now, where a claim gave it
    another number of them than it ran in (its rounds and budget stay as they began)."""
    settings, now = comparison.settings, len(comparison.claim.cpus)
    words = comparison.design if now == settings.lanes else \
        design_words.of(dataclasses.replace(settings, lanes=now), comparison.programs)
    return report.resuming(len(comparison.done), now, settings.lanes, report.intro(words, comparison.machine))


def make_runs(comparison: session.Underway, holder, verbose: bool = False) -> tuple[int, str | None]:
    """Every run, shown as it goes and kept in the journal as it ends, made by the
    comparison's loop; the exit status so far and, when the runs were cut short, why."""
    design, loop = comparison.design, comparison.loop
    runs = loop.runs
    course = progress.Course(design.rule, len(comparison.claim.cpus))

    status, incomplete = 0, None
    try:
        with ui.progress(design.settings.precision, design.rule.reference({}), verbose=verbose) as display:
            display.say(report.intro(design, comparison.machine) if not comparison.done else resuming_line(comparison))
            if comparison.done:
                course.estimate(runs)

            def on_run(name, round_number, run):
                if run is None:
                    display.started(name, round_number)
                    return
                if course.ended(runs):
                    display.say(report.pace(course))
                display.ended(run, course.state(runs))

            def on_decided(round_number, decision):
                if decision.stop:
                    return
                analysis, change = course.after(loop.rests_on(round_number), round_number, decision, loop.analyze)
                if analysis is not None:
                    display.looked(report.look_lines(analysis, design, round_number))
                if change is not None:
                    display.say(report.change_text(change))

            def on_stopped(stopped):
                comparison.stopped.extend(stopped)
                for record in stopped:
                    # Only where the time went: a journal that takes no more loses nothing.
                    with contextlib.suppress(ComparisonError, JournalUnwritable):
                        comparison.log.add_stopped(record)

            loop.on_decided = on_decided
            runner.run_all(loop, holder, comparison.lock, keep=comparison.log.add, on_run=on_run,
                           claim=comparison.claim, say=lambda notice: display.say(messages.text(notice)),
                           on_stopped=on_stopped)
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
    return status, incomplete


def foreign_only(analysis) -> bool:
    """Whether nothing counted and every program failed as not one of the benchmark's."""
    failures = [run for r in analysis.results for run in r.failures]
    return bool(failures) and all(r.summary is None for r in analysis.results) and \
        all(run.error.startswith(run_checks.FOREIGN) for run in failures)


def step_summary(drawn: exports.Comparison, answer: list[str]) -> errors.Notice | None:
    """Where a CI job gives a summary file (GitHub Actions' GITHUB_STEP_SUMMARY), the answer
    and the short table appended to it, as the job's page shows them; a file that cannot be
    written is said, and fails nothing. Only a regular file is appended to, never through a
    link, and never waited on: whoever set the variable may have named a FIFO."""
    path = os.environ.get(STEP_SUMMARY)
    if not path:
        return None
    text = summary_md.text(drawn, answer)
    where = f"{STEP_SUMMARY} ({path})"
    try:
        fd = folder.open_regular(Path(path), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    except errors.StrangeFile as strange:
        return errors.OutputUnwritable(where, f"it is {strange.kind}, not a regular file: nothing appended")
    except OSError as error:
        return errors.OutputUnwritable(where, error.strerror)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as opened:
            opened.write(text)
    except OSError as error:
        return errors.OutputUnwritable(where, error.strerror)
    return None


def set_up(comparison: session.Underway):
    """--setup, once for each program, before any run (of a resumed comparison too: what it
    made may be gone since); one that fails stops the comparison."""
    settings = comparison.settings
    if settings.setup is None:
        return
    for program in comparison.programs:
        why = steps.run_step(steps.put_in(settings.setup, program.parameters), settings.timeout_s)
        if why is not None:
            raise errors.StepFailed(steps.SETUP, program.name, why)


def clean_up(comparison: session.Underway) -> list:
    """--cleanup, once for each program after the runs, however they ended; what failed."""
    settings, failed = comparison.settings, []
    if settings.cleanup is None:
        return failed
    for program in comparison.programs:
        try:
            why = steps.run_step(steps.put_in(settings.cleanup, program.parameters), settings.timeout_s)
        except Interrupted as stop:
            why = f"cut short by {stop}"
        if why is not None:
            failed.append(errors.CleanupFailed(steps.CLEANUP, program.name, why))
    return failed


def finish(comparison: session.Underway, status, incomplete, fail_undecided: bool = False,
           write: bool = True, asked: dict | None = None, said_before: list = (), history: Path | None = None) -> int:
    """The exports (unless `write` is false: a folder that cannot be written) and those the
    user named (`asked`: format module to file), the table and the messages under it, those
    of the steps around the runs first, and the comparison recorded in the `history` where
    one is named; the exit status. Signals wait until all of it is written."""
    with signals.deferred():
        # The figures are those of the runs the loop counts: the rounds up to its end, a
        # settled program's up to its look; what lanes made beyond is kept, not counted.
        drawn = session.drawn(comparison, incomplete)
        said_later = []
        analysis = drawn.analysis
        failures = report.failure_lines(analysis)
        if foreign_only(analysis):
            # Nothing of the benchmark's was measured: no exports to show for it.
            for line in failures:
                messages.say(line)
            return status or EXIT_RUN_FAILED
        written, write_errors = [], []
        if write:
            written, write_errors = exports.write_all(comparison.out, drawn)
        also, unwritten = named.write_all(asked or {}, drawn)
        write_errors += unwritten
        recorded = None
        if history is not None:
            try:
                recorded = history_record.record(history, comparison, drawn)
            except ComparisonError as error:
                # The folder holds everything: a history that cannot take it is said, and
                # --add records it later.
                said_later.append(error)
        said = [*failures, *said_before, *write_errors, *said_later]
        if signals.strays:
            said.append(errors.StraySignals(tuple(map(signals.name, signals.strays))))
        if signals.untold:
            said.append(errors.SignalsUntold(tuple(map(signals.name, signals.untold))))
        if incomplete:
            said.append(errors.Incomplete(incomplete, comparison.out))
        settings = comparison.settings
        gated = settings.fail_slower is not None or settings.fail_faster is not None
        findings = gate.judge(analysis, settings.fail_slower, settings.fail_faster) if gated else ()
        answer = report.gate_lines(findings, settings) if gated else []
        summary = step_summary(drawn, answer)
        if summary is not None:
            said.append(summary)
        try:
            ui.show_results(drawn)
            for line in answer:
                ui.show_line(line)
            if write:
                ui.show_line(f"seed {comparison.settings.seed}; wrote {', '.join(written) or 'nothing'} to "
                             f"{comparison.out}")
            if also:
                ui.show_line(f"also wrote {', '.join(also)}")
            if recorded:
                ui.show_line(recorded)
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
    if failures or analysis.reference_problem or said_before:
        return EXIT_RUN_FAILED
    if gate.failed(findings):
        return EXIT_GATE
    undecided = [r.name for r in analysis.results if r.verdict == Verdict.UNDECIDED]
    return EXIT_UNDECIDED if fail_undecided and undecided else 0


def start(args) -> session.Underway | None:
    """The comparison to run, its folder locked; what a killed runner left there ended.
    None for a resume of a comparison that is finished."""
    if args.resume is not None:
        comparison, repaired = session.resumed(options.resuming(args))
        if repaired:
            messages.say(repaired)
        if comparison.loop.stopped:
            comparison.log.close()
            comparison.lock.close()
            comparison.claim.release()
            return None
    else:
        comparison = session.new(options.new_comparison(args))
    left = comparison.lock.end_what_was_left(containment.end_left)
    if left:
        messages.say(left)
    return comparison


def main(argv: list[str] | None = None) -> int:
    """The command; when it is the process's own (no argv given), the stop signals are
    ignored once it has finished, so that a late Ctrl-C cannot turn its status into a
    traceback on the way out."""
    ui.ready_streams()
    with signals.handled(for_good=argv is None):
        try:
            return command(options.parse(sys.argv[1:] if argv is None else argv))
        except ComparisonError as error:
            messages.say(error)
            return messages.status(error)
        except Interrupted as stop:
            return stop.status


def redraw(out: Path, fail_undecided: bool, asked: dict | None = None, history: Path | None = None) -> int:
    """The table and the exports of a saved comparison drawn again from its journal, with
    nothing run: the machine and the end its journal recorded (or, for an older journal,
    its last results.json). A folder it cannot write is shown, and left as it is."""
    lock, contents, recorded, older_end = session.read_saved(out, "--report")
    try:
        here = recorded or machine.describe(any(p.uses_wine for p in contents.programs))
        comparison = session.Underway(out, lock, None, design_words.of(contents.settings, contents.programs),
                                      contents.runs, here, older_end, stopped=list(contents.stopped))
        incomplete = None
        if not comparison.loop.stopped:
            incomplete = f"stopped after {report.plural(len(contents.runs), 'run')}"
        write = folder.writable(out)
        if not write:
            messages.say(errors.ReadOnlyFolder(out))
        elif exports.stale(out):
            messages.say(errors.ExportsStale(out, tuple(exports.stale(out))))
        return finish(comparison, 0, incomplete, fail_undecided, write, asked, history=history)
    finally:
        lock.close()


def print_builds(args) -> int:
    """For tools/bench, once the options are found good: the programs of the list to build
    (every one named must be one), and their placement variants, a line each."""
    names = naming.build_names(args.programs)
    if args.reference is not None and args.reference not in names:
        raise errors.NoSuchReference(args.reference, tuple(names), naming.close_name(args.reference, names))
    session.check_rounds(options.settings_of(args), len(names) - 1)
    for name in names:
        print(f"name {name}")
    print(f"placements {args.placements or 0}")
    return 0


def command(args) -> int:
    if args.print_builds:
        return print_builds(args)
    asked = options.exports_of(args)
    if args.add is not None:
        for line in session.add_to_history(args.history, args.add):
            ui.show_line(line)
        return 0
    if args.shows_history:
        return history_show.show(args.history)
    if args.report is not None:
        return redraw(args.report, args.fail_undecided, asked, args.history)
    if args.merge is not None:
        return merge.merge(args.merge, args.out, args.overwrite)
    try:
        comparison = start(args)
    except OSError as error:
        raise errors.os_problem(error) from None
    if comparison is None:
        stale = exports.stale(args.resume)
        if stale or asked:
            return redraw(args.resume, args.fail_undecided, asked, args.history)
        messages.say(errors.Finished(args.resume, len(journal.read(args.resume).runs)))
        return 0
    holder = containment.choose()
    try:
        if holder.missing:
            messages.say(holder.missing)
        set_up(comparison)
        status, incomplete = make_runs(comparison, holder, args.verbose)
        cleaned = clean_up(comparison)
        # From the last run on, a signal waits for the exports.
        with signals.deferred():
            return finish(comparison, status, incomplete, args.fail_undecided, asked=asked, said_before=cleaned,
                          history=args.history)
    finally:
        with signals.deferred():
            comparison.log.close()
            holder.release()
            comparison.lock.close()
            comparison.claim.release()
