"""The terminal: a progress display while the runs go, then the table, the answer and the
notes. On a terminal the progress is a bar drawn with rich where it is installed; in a pipe
or a log it is a line a run. The table is plain text fitted to the terminal's width, or to
80 columns in a pipe."""

import os
import shutil
import signal
import sys

from ..base.errors import Interrupted
from ..base.model import Run
from .progress import State, minutes
from . import escape, report, table


def width_of(stream) -> int:
    if stream.isatty():
        return shutil.get_terminal_size((table.PIPED_WIDTH, 24)).columns
    return table.PIPED_WIDTH


def rich_console(stream):
    if not stream.isatty():
        return None
    try:
        from rich.console import Console
    except ImportError:
        return None
    return Console(file=stream, highlight=False)


def describe(name: str, round_number: int) -> str:
    return f"warm-up: {name}" if round_number == 0 else f"round {round_number}: {name}"


def outcome(run: Run) -> str:
    return f"{report.ms(run.reported_ms)} ms" if run.error is None else f"FAILED: {run.error}"


def counts(state: State) -> str:
    """Where the comparison is: before its pace is known (its first round's runs), only the
    run; after, the rounds and runs of those expected, never fewer expected than done (an
    estimate the lanes ran past is the one to say again, not a count below what was made)."""
    if state.warmup:
        return f"warm-up, run {state.done}"
    lanes = f" in {state.lanes} lanes" if state.lanes > 1 else ""
    if not state.rounds:
        return f"round 1{lanes}, run {state.done}"
    return (f"{state.rounds_done} of {max(state.rounds, state.rounds_done)} rounds{lanes}, run {state.done} of "
            f"{max(state.total, state.done)}, about {minutes(state.seconds_left)} left")


class PlainProgress:
    """For logs and pipes: a line saying what will run, then a line at each look (where the
    comparison is, and what the look found) and for each run that failed; with `verbose`,
    a line for every run."""

    def __init__(self, stream, precision: float, reference: str, verbose: bool = False):
        self.stream, self.precision, self.reference, self.verbose = stream, precision, reference, verbose
        self.state: State | None = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def say(self, text: str):
        try:
            for line in table.wrap(escape.terminal(text), width_of(self.stream), subsequent_indent="  ",
                                   break_long_words=False):
                print(line, file=self.stream, flush=True)
        except OSError:
            # The reader gone (or the device failing): the comparison stops as a reader
            # leaving a pipe stops any command, with its exports written for --resume.
            let_go(self.stream)
            raise Interrupted(signal.SIGPIPE) from None

    def started(self, name: str, round_number: int):
        pass

    def ended(self, run: Run, state: State):
        self.state = state
        if self.verbose or run.error is not None:
            self.say(f"[{counts(state)}] {run.program}: {outcome(run)}")

    def looked(self, lines: list[str]):
        where = f"[{counts(self.state)}] " if self.state is not None and not self.verbose else ""
        for n, line in enumerate(lines):
            self.say(where + line if n == 0 else line)


class RichProgress:
    """A bar whose count and time left keep their place at any width, the run under way
    after it, cut to fit; above it, each ratio's half-width so far, redrawn in place as
    each round ends."""

    def __init__(self, console, precision: float, reference: str):
        from rich.progress import BarColumn, Progress, TextColumn
        from rich.table import Column
        from rich.text import Text

        class WithReached(Progress):
            reached = ""

            def get_renderables(self):
                if self.reached:
                    yield Text(self.reached)
                # Two columns short of the terminal's width: the terminal echoes a Ctrl-C as
                # "^C" after the bar, which on a full line would wrap to one more line than
                # the display knows of, and its last redraw would leave a line behind.
                bar = self.make_tasks_table(self.tasks)
                bar.width = max(console.width - 2, 20)
                yield bar

        self.console, self.precision, self.reference = console, precision, reference
        self.progress = WithReached(
            TextColumn("{task.fields[counts]}", table_column=Column(no_wrap=True)),
            BarColumn(bar_width=None, table_column=Column(ratio=1, min_width=10)),
            TextColumn("{task.description}", table_column=Column(no_wrap=True, overflow="ellipsis", ratio=1)),
            console=console, expand=True, transient=True)
        self.task = self.progress.add_task("starting", total=None, counts="starting")

    def __enter__(self):
        self.progress.__enter__()
        return self

    def __exit__(self, *exc):
        return self.progress.__exit__(*exc)

    def say(self, text: str):
        self.progress.console.print(escape.terminal(text), markup=False)

    def started(self, name: str, round_number: int):
        self.progress.update(self.task, description=escape.terminal(describe(name, round_number)))

    def ended(self, run: Run, state: State):
        if run.error is not None:
            self.say(f"{run.program} failed: {run.error}")
        self.progress.update(self.task, completed=state.done, total=state.total, counts=counts(state))

    def looked(self, lines: list[str]):
        """What a look at the ratios found, redrawn in place above the bar."""
        wrapped = [part for line in lines for part in table.wrap(escape.terminal(line), max(self.console.width - 1, 40),
                                                                 subsequent_indent="  ")]
        self.progress.reached = "\n".join(wrapped)
        self.progress.refresh()


def ready_streams():
    """Standard input, output and error, each open: a command started with one closed goes
    on (its runs, its exports, its status as they would be) and writes nowhere, where
    Python would leave the stream None and the first write a traceback, or let the first
    file opened take the closed descriptor's place."""
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        try:
            os.fstat(fd)
        except OSError:
            opened = os.open(os.devnull, os.O_RDWR)
            if opened != fd:
                os.dup2(opened, fd)
                os.close(opened)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, mode, closefd=False))


def let_go(stream):
    """A stream that cannot be written (a reader gone, a full device) is pointed at the
    null device, so that nothing tries to write it again on the way out."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def progress(precision: float, reference: str, stream=None, verbose: bool = False):
    stream = stream or sys.stderr
    console = rich_console(stream)
    return RichProgress(console, precision, reference) if console else \
        PlainProgress(stream, precision, reference, verbose)


# Prose is wrapped narrower than a wide terminal: long lines are hard to read.
PROSE_WIDTH = 100


def result_lines(comparison, width: int) -> list[str]:
    """What the terminal shows at the end: why it ended, the table with its notes, the
    answer in words, and what to know of the runs."""
    analysis, design = comparison.analysis, comparison.design
    prose = min(width, PROSE_WIDTH)

    def wrapped(lines, indent=""):
        return [line for text in lines for line in table.wrap(text, prose, subsequent_indent=indent)]
    out = wrapped([report.end_line(comparison)]) + [""] if report.end_line(comparison) else []
    out += wrapped([report.table_title(analysis, design)])
    rows = table.lines(analysis, design, width, report.builds_text(design.programs), prose)
    body, notes = (rows[:rows.index("")], rows[rows.index("") + 1:]) if "" in rows else (rows, [])
    out += body + [""] + wrapped(report.answer_lines(analysis, design), "  ")
    if notes:
        out += [""] + notes
    return out + [""] + wrapped(report.footer_lines(analysis, comparison.machine))


def show_results(comparison, stream=None):
    stream = stream or sys.stdout
    for line in result_lines(comparison, width_of(stream)):
        print(escape.terminal(line), file=stream)


def show_line(text: str, stream=None):
    """A line under the results, wrapped between words as they are; a path is never cut."""
    stream = stream or sys.stdout
    for line in table.wrap(text, min(width_of(stream), PROSE_WIDTH), break_long_words=False):
        print(escape.terminal(line), file=stream, flush=True)
