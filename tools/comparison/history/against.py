"""--against-last: for each program named, the build of that name the history last ran,
added to the comparison as NAME@last, so that the step between yesterday's build and today's
is a ratio paired in one session, with its interval, not two numbers from two sessions."""

import dataclasses
from pathlib import Path

from ..base import errors
from ..base import fields
from ..records.history_store import Store, kept_file
from ..base.model import Program

LAST = "@last"


def last_name(name: str) -> str:
    return f"{name}{LAST}"


def keepable(program: Program) -> bool:
    """Whether the program is a file of its own the history can keep and run again: not a
    shell line, nor a placement variant (made from its build), and of a known checksum."""
    return program.shell is None and program.base is None and program.sha256 is not None


def step_pairs(names) -> list[tuple[str, str]]:
    """Each program run beside its earlier build: (its name, the earlier build's)."""
    given = set(names)
    return [(name, last_name(name)) for name in names if last_name(name) in given]


def earlier(store: Store, program: Program) -> Program | errors.Notice:
    """The earlier build to run beside the program, or why there is none. What runs it is
    the program's own launcher, never a record's; the file is held to its checksum."""
    last = store.last_build(program.name)
    if last is None:
        return errors.NoBuildKept(program.name, store.path)
    if last.sha256 == program.sha256:
        return errors.BuildUnchanged(program.name, last.ended)
    path = kept_file(store.path, last.sha256, last.file)
    if path is None:
        return errors.KeptBuildGone(program.name, store.path.with_name(f"{store.path.name}.d") / last.sha256)
    try:
        was = Program.from_record(last.program)
    except (fields.BadField, errors.ComparisonError) as error:
        raise errors.HistoryUnreadable(store.path, f"the record of {program.name}'s build: {error}") from None
    # Its build as recorded, less where its tree was: that tree now holds the new build.
    build = {k: v for k, v in was.build.items() if k not in ("build_tree", "placements")} if was.build else None
    return dataclasses.replace(was, name=last_name(program.name), path=path, launcher=program.launcher, shell=None,
                               base=None, offset=None, parameters=(), build=build)


def added(path: Path, given: list[Program]) -> tuple[list[Program], list[errors.Notice]]:
    """The earlier builds to run beside the programs given, and a notice for each program
    that has none to run."""
    if not path.exists():
        return [], [errors.NoBuildKept(p.name, path) for p in filter(keepable, given)]
    made, said = [], []
    with Store(path) as store:
        for program in filter(keepable, given):
            found = earlier(store, program)
            (made if isinstance(found, Program) else said).append(found)
    return made, said
