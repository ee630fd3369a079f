"""The terminal: a live progress bar and the table with rich where it is installed and
the stream is a terminal, plain lines otherwise."""

import sys
from collections.abc import Sequence

from . import report
from .results import ProgramResult
from .runner import Run


def rich_console(stream):
    if not stream.isatty():
        return None
    try:
        from rich.console import Console
    except ImportError:
        return None
    return Console(file=stream)


def describe(name: str, round_number: int, rounds: int) -> str:
    return f"warm-up: {name}" if round_number == 0 else f"round {round_number}/{rounds}: {name}"


class PlainProgress:
    """A line per finished run, for logs and pipes."""

    def __init__(self, total: int, rounds: int, stream):
        self.total, self.rounds, self.stream, self.done = total, rounds, stream, 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __call__(self, name: str, round_number: int, run: Run | None):
        if run is None:
            return
        self.done += 1
        outcome = f"{run.reported_ms} ms" if run.error is None else f"FAILED: {run.error}"
        print(f"[{self.done}/{self.total}] {describe(name, round_number, self.rounds)}: {outcome}",
              file=self.stream, flush=True)


class RichProgress:
    """A bar with the run in progress, the round and an estimate of the time left."""

    def __init__(self, total: int, rounds: int, console):
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn
        self.rounds = rounds
        self.progress = Progress(TextColumn("{task.description:<28}"), BarColumn(), MofNCompleteColumn(),
                                 TextColumn("ETA"), TimeRemainingColumn(), console=console)
        self.task = self.progress.add_task("starting", total=total)

    def __enter__(self):
        self.progress.__enter__()
        return self

    def __exit__(self, *exc):
        return self.progress.__exit__(*exc)

    def __call__(self, name: str, round_number: int, run: Run | None):
        if run is None:
            self.progress.update(self.task, description=describe(name, round_number, self.rounds))
            return
        if run.error is not None:
            self.progress.console.print(f"[red]{name} failed[/red]: {run.error}")
        self.progress.advance(self.task)


def progress(total: int, rounds: int, stream=None):
    stream = stream or sys.stderr
    console = rich_console(stream)
    return RichProgress(total, rounds, console) if console else PlainProgress(total, rounds, stream)


def show_table(results: Sequence[ProgramResult], reference: str | None, stream=None):
    stream = stream or sys.stdout
    console = rich_console(stream)
    if console is None:
        stream.write(report.plain_table(results, reference))
        return
    from rich.table import Table
    table = Table(title="Reported time for 50000 passes, by median")
    for i, column in enumerate(report.COLUMNS):
        numeric = 0 < i < len(report.COLUMNS) - 1
        table.add_column(column, justify="right" if numeric else "left",
                         overflow="fold", style="bold" if column == "median ms" else None)
    for result, row in zip(results, report.table_rows(results, reference)):
        table.add_row(*row, style="yellow" if result.warnings else None)
    console.print(table)
