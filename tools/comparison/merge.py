"""--merge: one answer from several saved comparisons, each of its own machine. Each folder is
read as --report reads one (every field checked, nothing run, nothing in it written), its
figures made as its comparison made them; then the programs they share are matched, and
each program's verdicts put side by side (deciding/across.py)."""

import os
import sys
from pathlib import Path

from . import designs
from .base import errors
from .deciding import across, analysis as analysis_module, rounds
from .deciding.sampling import counted_rounds
from .presenting import escape, exports, merged as words, ui
from .presenting.exports import merged_files
from . import session
from .records import folder, journal


def member(out: Path, seen: dict) -> across.Member:
    """A saved comparison's own figures, read under a shared lock and left as it is; one
    that `seen` (identity to folder) already holds is refused."""
    lock, contents, machine, older_end = session.read_saved(out, "--merge")
    same = seen.setdefault(journal.identity(contents.settings.seed, contents.runs), out)
    if same != out:
        lock.close()
        raise errors.MergeSameComparison(same, out)
    lock.close()
    if machine is None:
        raise errors.MergeNoMachine(out)
    design = designs.rule_of(contents.settings, contents.programs)
    loop = rounds.Loop(design, done=contents.runs, lost=contents.lost)
    counted = loop.counted()
    found = analysis_module.analyze(design, counted, loop.final_at, contents.runs, final=True)
    incomplete = None if loop.stopped else f"stopped after {len(contents.runs)} runs"
    return across.Member(str(out), machine, found, tuple(contents.programs),
                         session.ended_at(contents.runs) or older_end, incomplete, counted_rounds(counted))


def merge(folders: list[Path], out: Path | None, overwrite: bool = False) -> int:
    if len(folders) < 2:
        raise errors.MergeTooFew(len(folders))
    seen = set()
    for given in folders:
        if given.resolve() in seen:
            raise errors.MergeSameFolder(given)
        seen.add(given.resolve())
    if out is not None:
        # Inside an input, a merge would write among the comparison it reads.
        if os.path.lexists(out / journal.NAME) or any(out.resolve().is_relative_to(s) for s in seen):
            raise errors.MergeOutHoldsComparison(out)
        if out.is_dir():
            folder.check_ours(out, [], overwrite)
    identities: dict = {}
    merged = across.merged([member(f, identities) for f in folders])
    width = ui.width_of(sys.stdout)
    for line in words.lines(merged, width, ui.PROSE_WIDTH):
        print(escape.terminal(line))
    if out is None:
        ui.show_line("nothing written: --out DIR writes its results.json, summary.csv, report.md and verdicts.png")
        return 0
    try:
        out.mkdir(parents=True, exist_ok=True)
        folder.mark(out)
        written, unwritten = exports.write_files(out, merged_files.files(merged), merged_files.NAMES)
    except OSError as error:
        raise errors.os_problem(error) from None
    if unwritten:
        raise unwritten[0]
    ui.show_line(f"wrote {', '.join(written)} to {out}")
    return 0
