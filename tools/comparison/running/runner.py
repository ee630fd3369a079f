"""A comparison's plan run on real processes: the Wine session where a program needs it,
each run made by processes.run_once and held by the containment chosen for this machine,
and the lock told of each run in progress so that a runner killed mid-run leaves a note
of what to end. Before each run the program's file is checked to be the one compared: a
program rebuilt, or rewriting itself, mid-comparison would be two programs under one name."""

import contextlib
import dataclasses
from collections.abc import Callable, Iterable
from pathlib import Path

from .. import errors
from ..deciding import rounds
from ..records.model import Run
from . import builds, processes, wine


def run_all(design, analyze: Callable, holder, lock=None, done: Iterable[Run] = (),
            keep: Callable[[Run], None] = lambda run: None,
            on_run: Callable[[str, int, Run | None], None] = lambda *event: None,
            on_decided: Callable = lambda *event: None) -> list[Run]:
    """Every run of the comparison, as rounds.measure makes them."""
    programs, settings = design.programs, design.settings
    by_name = {p.name: p for p in programs}
    note = lock.note if lock is not None else (lambda record: None)
    with contextlib.ExitStack() as stack:
        env = None
        if any(p.uses_wine for p in programs):
            env = stack.enter_context(wine.session(Path(settings.wine_prefix), settings.pin))

        def run(name: str, index: int, round_number: int, position: int) -> Run:
            unchanged(by_name[name])
            try:
                made = processes.run_once(by_name[name], index, round_number, position, settings.timeout_s,
                                          settings.pin, env, holder.hold(index), note)
                return dataclasses.replace(made, held=holder.name)
            finally:
                note(None)

        return rounds.measure(design, run, analyze, done, keep, on_run, on_decided)


def unchanged(program):
    """Stops the comparison when the program's file is not the one it began with (a program
    never described by its checksum has none to hold it to)."""
    if program.sha256 is None:
        return
    try:
        now = builds.sha256(program.path)
    except OSError:
        now = None
    if now != program.sha256:
        raise errors.ProgramChanged(program.name, program.path, program.sha256, now, during=True)
