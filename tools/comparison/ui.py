"""The terminal: a live progress display and the table with rich where it is installed and
the stream is a terminal, plain lines otherwise."""

import sys

from . import report
from .model import Run
from .progress import State, minutes
from .analysis import Analysis


def rich_console(stream):
    if not stream.isatty():
        return None
    try:
        from rich.console import Console
    except ImportError:
        return None
    return Console(file=stream)


def describe(name: str, round_number: int) -> str:
    return f"warm-up: {name}" if round_number == 0 else f"round {round_number}: {name}"


def reached_text(state: State, precision: float) -> str:
    """Each program's half-width so far against the one asked, and which are settled."""
    if not state.reached:
        return ""
    cells = [f"{name} {'-' if h is None else f'±{h * 100:.1f}'}{' settled' if done else ''}"
             for name, (h, done) in state.reached.items()]
    return f"half-width reached (±{precision * 100:g} % asked): " + ", ".join(cells)


def outcome(run: Run) -> str:
    return f"{run.reported_ms} ms" if run.error is None else f"FAILED: {run.error}"


class PlainProgress:
    """A line saying what will run, then a line per finished run, for logs and pipes."""

    def __init__(self, stream, precision: float):
        self.stream, self.precision = stream, precision

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def intro(self, text: str):
        print(text, file=self.stream, flush=True)

    def started(self, name: str, round_number: int):
        pass

    def ended(self, run: Run, state: State):
        print(f"[{state.done}/{state.total}] {describe(run.program, run.round)}: {outcome(run)}; "
              f"about {minutes(state.seconds_left)} left", file=self.stream, flush=True)

    def precision_reached(self, state: State):
        text = reached_text(state, self.precision)
        if text:
            print(text, file=self.stream, flush=True)


class RichProgress:
    """A bar with the run in progress, an estimate of the time left, and each program's
    half-width so far."""

    def __init__(self, console, precision: float):
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn
        self.precision = precision
        # The time left is the comparison's own estimate: the total moves as programs are
        # dropped and as the ratios narrow, which a rate-based estimate cannot follow.
        self.progress = Progress(TextColumn("{task.description:<28}"), BarColumn(), MofNCompleteColumn(),
                                 TextColumn("about {task.fields[left]} left"), TextColumn("{task.fields[reached]}"),
                                 console=console)
        self.task = self.progress.add_task("starting", total=None, reached="", left="?")

    def __enter__(self):
        self.progress.__enter__()
        return self

    def __exit__(self, *exc):
        return self.progress.__exit__(*exc)

    def intro(self, text: str):
        self.progress.console.print(text)

    def started(self, name: str, round_number: int):
        self.progress.update(self.task, description=describe(name, round_number))

    def ended(self, run: Run, state: State):
        if run.error is not None:
            self.progress.console.print(f"[red]{run.program} failed[/red]: {run.error}")
        self.progress.update(self.task, completed=state.done, total=state.total, left=minutes(state.seconds_left))

    def precision_reached(self, state: State):
        self.progress.update(self.task, reached=reached_text(state, self.precision))


def progress(precision: float, stream=None):
    stream = stream or sys.stderr
    console = rich_console(stream)
    return RichProgress(console, precision) if console else PlainProgress(stream, precision)


def show_table(analysis: Analysis, stream=None):
    stream = stream or sys.stdout
    console = rich_console(stream)
    if console is None:
        stream.write(report.plain_table(analysis))
        for line in report.footer_lines(analysis):
            print(line, file=stream)
        return
    from rich.table import Table
    table = Table(title="Reported time for 50000 passes, by median")
    for column in report.COLUMNS:
        table.add_column(column, justify="right" if column in report.NUMERIC else "left",
                         overflow="fold", style="bold" if column == "verdict" else None)
    for result, row in zip(analysis.results, report.table_rows(analysis)):
        table.add_row(*row, style="yellow" if result.warnings or result.failures else None)
    console.print(table)
    for line in report.footer_lines(analysis):
        console.print(line, markup=False, highlight=False)
