"""A comparison recorded in the history: when it ends (--history), and a saved one later
(--add DIR...), from the same figures its exports are made of, with its builds kept beside
the store by content. The comparison's folder is never the worse for it: the history is
written after its files, and a store that cannot take it is said, not fatal."""

import dataclasses
import datetime
from pathlib import Path

from .. import designs
from ..base import errors
from ..deciding import analysis as analysis_module
from ..deciding.stats import Verdict
from ..presenting import exports
from ..records import journal
from ..records.history_store import Store, keep_file
from ..base.kept import KeptComparison, KeptRatio
from .against import keepable, step_pairs

def kept_ratio(result, reference: str, sha: dict[str, str | None], step: bool = False) -> KeptRatio | None:
    """A program's ratio as the history keeps it: the one its verdict rests on, with the
    checksums (`sha`, by name) of the two files it is the ratio of."""
    ratio = result.judged or result.ratio
    if ratio is None:
        return None
    return KeptRatio(result.name, sha.get(result.name), reference, sha.get(reference), ratio.value,
                     ratio.low if ratio.bounded else None,
                     ratio.high if ratio.bounded else None, ratio.rounds,
                     None if result.verdict is None else str(result.verdict), step)


def steps(comparison, sha: dict[str, str | None]) -> list[KeptRatio]:
    """Each program's ratio over its earlier build run beside it, paired in the same rounds
    and judged by the same rule as every ratio, the earlier build taken for the reference.
    `comparison` is the session's (session.Underway, which calls this module)."""
    loop, found = comparison.loop, []
    for name, last in step_pairs([p.name for p in comparison.programs]):
        settings = dataclasses.replace(comparison.settings, reference=last)
        rule = designs.rule_of(settings, comparison.programs)
        analysis = analysis_module.analyze(rule, loop.counted(), loop.final_at, loop.runs, final=True)
        result = next((r for r in analysis.results if r.name == name), None)
        kept = result and analysis.reference_problem is None and kept_ratio(result, last, sha, step=True)
        if kept:
            found.append(kept)
    return found


def kept_of(comparison, drawn: exports.Comparison) -> KeptComparison:
    analysis = drawn.analysis
    sha = {p.name: p.sha256 for p in comparison.programs}
    earlier = {last for _, last in step_pairs(sha)}
    ratios = []
    if analysis.reference_problem is None:
        ratios = [kept_ratio(r, analysis.reference, sha) for r in analysis.results
                  if r.verdict != Verdict.REFERENCE and r.name not in earlier]
    ratios = [r for r in [*ratios, *steps(comparison, sha)] if r is not None]
    return KeptComparison(journal.identity(comparison.settings.seed, drawn.runs), str(comparison.out.resolve()),
                          drawn.ended, drawn.incomplete is None, drawn.machine, analysis.reference,
                          comparison.settings.precision,
                          tuple((p.name, p.sha256, p.build) for p in comparison.programs), tuple(ratios))


def record(path: Path, comparison, drawn: exports.Comparison) -> str:
    """Keeps the comparison and its builds in the store; the line that says so. Raises the
    store's errors (HistoryUnreadable, HistoryForeign, HistoryNewer, HistoryUnwritable)."""
    kept = kept_of(comparison, drawn)
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    with Store(path, create=True) as store:
        for program in filter(keepable, comparison.programs):
            try:
                keep_file(path, program.path, program.sha256)
            except OSError as error:
                raise errors.HistoryUnwritable(path, f"keeping {program.name}'s build: {error.strerror or error}") \
                    from None
            store.keep_build(program.sha256, program.name, program.path.name, now)
        new = store.record(kept, comparison.settings.to_record(), [p.to_record() for p in comparison.programs],
                           drawn.run_records(), now)
    return f"{'recorded in' if new else 'updated in'} the history {path}"
