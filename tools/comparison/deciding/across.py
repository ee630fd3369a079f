"""One answer across several machines' comparisons: which programs they share, and for each
what the machines' verdicts say together. Each machine's ratio stays its own, made from its
own rounds with its own interval; across machines the answer counts the verdicts and
gives the spread of the machines' ratios, and pools no runs: runs of two processors are
not one sample, since what a build's code costs moves with the processor."""

import dataclasses
import enum
from collections.abc import Sequence

from ..base import errors
from ..base.model import Program
from .stats import Ratio, Verdict

# What must agree for two files of one name to be one build, where their checksums differ
# (a native program built on each machine): the compiler, its flags, target and runtime.
BUILT_ALIKE = ("compiler_banner", "compiler_package", "build_type", "cxx_flags", "extra_flags", "compile_options",
               "link_flags", "link_options", "target", "thread_model", "cxx_runtime", "passes")


def same_program(a: Program, b: Program) -> bool:
    """One file, or one build of it: the same checksum, or the same build record."""
    if a.sha256 == b.sha256:
        return True
    if not a.build or not b.build:
        return False
    return all(a.build.get(key) == b.build.get(key) for key in BUILT_ALIKE)


def shared(folders: Sequence[str], programs: Sequence[Sequence[Program]], references: Sequence[str]
           ) -> tuple[list[str], list[str], list[dict[str, str]]]:
    """The programs that every comparison has, in the first one's order, those some lack,
    and for each comparison its own name of each (by the first one's); refused where the
    references differ, or a program of one name is not one build. A program is matched as
    one file or one build, so that one program under two names is one program, taken by
    the first comparison's name: the reference first, then a name the first comparison has
    and another lacks, matched to the one program of the other's that only it has."""
    by_name = [{p.name: p for p in found if p.base is None} for found in programs]
    own_names = [{name: name for name in found} for found in by_name]
    first = by_name[0].get(references[0])
    for found, reference, own_name in zip(by_name[1:], references[1:], own_names[1:]):
        own = found.get(reference)
        if first is None or own is None or not same_program(first, own) or \
                (reference != references[0] and references[0] in found):
            raise errors.MergeReferences(tuple(folders), tuple(references))
        found[references[0]] = found.pop(reference)
        own_name[references[0]] = own_name.pop(reference)
        for name, program in list(by_name[0].items()):
            if name in found:
                continue
            theirs = [other for other in found if other not in by_name[0] and same_program(program, found[other])]
            if len(theirs) == 1:
                found[name] = found.pop(theirs[0])
                own_name[name] = own_name.pop(theirs[0])
    names = [n for n in by_name[0] if all(n in other for other in by_name[1:])]
    every = dict.fromkeys(n for found in by_name for n in found)
    for name in names:
        first = by_name[0][name]
        for folder, other in zip(folders[1:], by_name[1:]):
            if not same_program(first, other[name]):
                raise errors.MergeProgramDiffers(name, folders[0], folder)
    if references[0] not in names:
        raise errors.MergeReferences(tuple(folders), tuple(references))
    if len(names) < 2:
        raise errors.MergeNothingShared(tuple(folders))
    return names, [n for n in every if n not in names], own_names


class Kind(enum.StrEnum):
    ALIKE = "alike"  # every machine gave the same verdict
    PARTLY = "partly"  # the machines that decided agree; others left it undecided
    DIFFERS = "differs"  # machines decided differently
    UNDECIDED = "undecided"  # no machine decided


@dataclasses.dataclass(frozen=True)
class Seen:
    """A program's verdict on one machine (the machine's number in the merge, from 1)."""
    machine: int
    verdict: Verdict | None  # None where that comparison gave it no ratio
    ratio: Ratio | None


@dataclasses.dataclass(frozen=True)
class Across:
    program: str
    kind: Kind
    verdict: Verdict | None  # the one the deciding machines share (ALIKE, PARTLY)
    agreeing: int  # how many machines gave it
    machines: int
    low: float | None  # the least and most of those machines' ratios
    high: float | None
    seen: tuple[Seen, ...]


DECIDED = (Verdict.FASTER, Verdict.SLOWER, Verdict.SAME)


def across(program: str, seen: Sequence[Seen]) -> Across:
    decided = [s for s in seen if s.verdict in DECIDED]
    verdicts = {s.verdict for s in decided}
    if not decided:
        kind = Kind.UNDECIDED
    elif len(verdicts) > 1:
        kind = Kind.DIFFERS
    else:
        kind = Kind.ALIKE if len(decided) == len(seen) else Kind.PARTLY
    verdict = next(iter(verdicts)) if len(verdicts) == 1 else None
    values = [s.ratio.value for s in decided] if verdict is not None else []
    return Across(program, kind, verdict, len(decided) if verdict is not None else 0, len(seen),
                  min(values, default=None), max(values, default=None), tuple(seen))


@dataclasses.dataclass(frozen=True)
class Member:
    """One saved comparison of a merge: its folder, its machine, its own figures."""
    folder: str
    machine: object  # base.model.Machine
    analysis: object  # analysis.Analysis, made as the comparison itself made it
    programs: tuple[Program, ...]
    ended: str | None
    incomplete: str | None
    rounds: int


@dataclasses.dataclass(frozen=True)
class Merged:
    members: tuple[Member, ...]
    reference: str
    names: tuple[str, ...]  # the programs every comparison has
    left_out: tuple[str, ...]  # those some lack
    answers: tuple[Across, ...]  # one a program but the reference


def merged(members: Sequence[Member]) -> Merged:
    names, left_out, own_names = shared([m.folder for m in members], [m.programs for m in members],
                                        [m.analysis.reference for m in members])
    answers = []
    for name in names:
        if name == members[0].analysis.reference:
            continue
        seen = []
        for number, member in enumerate(members, start=1):
            result = next(r for r in member.analysis.results if r.name == own_names[number - 1][name])
            ratio = result.judged or result.ratio
            seen.append(Seen(number, result.verdict if ratio is not None else None, ratio))
        answers.append(across(name, seen))
    return Merged(tuple(members), members[0].analysis.reference, tuple(names), tuple(left_out), tuple(answers))
