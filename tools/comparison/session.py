"""A comparison's folder, lock, journal and programs: a new one made, an interrupted one
taken up again, each with its checks before any run."""

import contextlib
import dataclasses
import datetime
import json
import os
import shutil
from pathlib import Path

from programs import TOP  # tools/programs.py

from .base import errors, timing
from . import designs
from .deciding import analysis as analysis_module, rounds
from .presenting.design_words import Design
from .history import against, record as history_record
from .options import Launching, NewComparison, Resuming
from .presenting import design_words, exports, messages
from .running import builds, cores, machine, naming, processes, remote
from .system import files
from .base.settings import Settings
from .base import fields
from .records import folder
from .records.journal import Journal
from .records.lock import NAME as LOCK_NAME, Lock
from .base.model import SHELL, Machine, Program, Stopped
from .records import journal

COMPARISONS = TOP / "build" / "comparisons"
# An older comparison's results.json is read for its machine alone: more than this is no
# such file.
SAVED_RESULTS_BYTES = 64 << 20


@dataclasses.dataclass
class Underway:
    """A comparison under way: its folder, held by its lock, and its journal."""
    out: Path
    lock: Lock
    log: Journal
    design: Design
    done: list
    machine: Machine  # the one its runs are made on
    older_end: str | None = None  # when an older journal's runs ended, as its last results.json said
    claim: cores.Claim | None = None  # the processors its lanes hold, while it runs
    stopped: list[Stopped] = dataclasses.field(default_factory=list)  # runs stopped unfinished, so far
    # The one loop of its rounds, made on the runs done: it decides as the lanes run, and
    # what it counts in the end is what the figures are made of.
    loop: rounds.Loop = dataclasses.field(init=False)

    def __post_init__(self):
        lanes = len(self.claim.cpus) if self.claim is not None else 1
        self.loop = rounds.Loop(self.design.rule, done=self.done, lanes=lanes,
                                lost=journal.lost_rounds(self.stopped))

    @property
    def programs(self) -> tuple[Program, ...]:
        return self.design.programs

    @property
    def settings(self) -> Settings:
        return self.design.settings


def default_out() -> Path:
    """A folder of its own for each comparison, named for when it began, and a link
    "latest" to the newest."""
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    folder.prepare(COMPARISONS)
    out, n = COMPARISONS / stamp, 1
    # Made, not looked for, so that two comparisons begun in one second never share one.
    while True:
        try:
            out.mkdir()
            break
        except FileExistsError:
            n += 1
            out = COMPARISONS / f"{stamp}-{n}"
        except OSError as error:
            raise errors.OutUnwritable(out, error.strerror) from None
    latest = COMPARISONS / "latest"
    try:
        (COMPARISONS / ".latest").unlink(missing_ok=True)
        (COMPARISONS / ".latest").symlink_to(out.name)
        os.replace(COMPARISONS / ".latest", latest)
    except OSError:
        pass  # only a convenience
    return out


def own_names() -> list[str]:
    """Every name the runner writes in a comparison's folder."""
    return [journal.NAME, LOCK_NAME, *exports.names_written()]


def holds_finished(out: Path) -> bool:
    """Whether the folder's journal is of a comparison with nothing left to run."""
    try:
        contents = journal.read(out, "--out")
    except errors.ComparisonError:
        return False
    return rounds.Loop(designs.rule_of(contents.settings, contents.programs), done=contents.runs,
                       lost=contents.lost).stopped


def check_rounds(settings: Settings, ratios: int):
    """--rounds N gives no interval below the design's fewest: refused, naming that number."""
    if settings.rounds is not None and ratios > 0:
        least = designs.rule_of(settings, []).least_rounds(ratios)
        if settings.rounds < least:
            raise errors.RoundsTooFew(settings.rounds, least)


def claim_for(wanted: int | None, pin, every_thread: bool = False) -> cores.Claim:
    """The processors of the lanes, said where fewer than asked were free."""
    claim = cores.choose(wanted, pin, every_thread)
    if claim.unclaimed:
        messages.say(claim.unclaimed)
    for refused in claim.refused:
        messages.say(refused)
    by_core = claim.units if claim.one_a_core else None
    if wanted is not None and len(claim.cpus) < wanted:
        messages.say(errors.FewerLanes(wanted, len(claim.cpus), claim.allowed, by_core))
    elif wanted is None and pin == "auto" and (claim.allowed == 1 or len(claim.cpus) < claim.units - 1):
        messages.say(errors.LanesTaken(len(claim.cpus), claim.allowed, claim.held, claim.busy, by_core))
    return claim


def on_cluster(where: remote.Remote, lanes: int | None, programs, settings: Settings) -> remote.Cluster:
    """The lanes on a Dask cluster's workers, each machine's programs checked there."""
    cluster = remote.connect(where)
    try:
        cluster.offer(lanes, programs, any(p.uses_wine for p in programs), settings.timeout_s, messages.say)
    except BaseException:
        cluster.release()
        raise
    return cluster


def timed(settings: Settings, programs: list[Program]) -> Settings:
    """The settings with how the runs are timed decided, where the user left it to the
    programs: this benchmark's by the time each reports, any other by the wall clock; a
    mix of the two refused, since a ratio of two kinds of time would measure nothing."""
    if settings.timing.by != timing.AUTO:
        return settings
    listed = {entry.name for entry in naming.listed(TOP)}
    ours = [p.name for p in programs if builds.is_benchmark(p, listed)]
    others = [p.name for p in programs if p.name not in ours]
    if ours and others:
        raise errors.TimingsMixed(tuple(ours), tuple(others))
    by = timing.BENCHMARK if ours else timing.WALL
    return dataclasses.replace(settings, timing=dataclasses.replace(settings.timing, by=by))


def start_cost(settings: Settings, programs: list[Program], cpu: int | None) -> float | None:
    """What starting a process takes here, where the runs are timed by the wall clock and
    an empty command stands for their start: the shell's, where the programs are shell
    lines; none under a launcher (Wine), whose empty program there is none of."""
    if settings.timing.by != timing.WALL or any(p.launcher for p in programs):
        return None
    empty = [SHELL, "-c", ""] if any(p.shell is not None for p in programs) else [shutil.which("true") or "true"]
    return processes.start_cost(empty, cpu)


def same_files(programs) -> list[errors.SameFile]:
    """Each program that is another's file, run the same way, said before any run: its
    ratio can only be the machine's noise, which is what an A/A comparison asks, and a
    surprise where two builds were meant to differ."""
    first: dict[tuple, str] = {}
    found = []
    for prog in programs:
        if prog.sha256 is None or prog.base is not None:
            continue
        same = first.setdefault((prog.sha256, prog.launcher, prog.args, prog.shell), prog.name)
        if same != prog.name:
            found.append(errors.SameFile(prog.name, same, prog.sha256))
    return found


def new(asked: NewComparison) -> Underway:
    given = naming.make_programs(asked.specs or naming.default_specs(TOP), asked.launching.launcher, TOP,
                                 asked.shell, asked.parameters)
    given = [builds.described(prog, TOP) for prog in given]
    if asked.against_last:
        earlier, said = against.added(asked.history, given)
        for notice in said:
            messages.say(notice)
        given += earlier
    settings = timed(asked.settings, given)
    names = [prog.name for prog in given]
    if settings.reference is not None and settings.reference not in names:
        raise errors.NoSuchReference(settings.reference, tuple(names), naming.close_name(settings.reference, names))
    check_rounds(settings, len(given) - 1)
    programs = designs.programs_for(settings, given, TOP)
    every = [prog.name for prog in programs]
    if len(set(every)) != len(every):
        raise errors.NamesShared(tuple(sorted({n for n in every if every.count(n) > 1})))
    for notice in same_files(programs):
        messages.say(notice)
    made = asked.out is None or not os.path.lexists(asked.out)
    out = folder.prepare(asked.out) if asked.out is not None else default_out()
    try:
        folder.check_names(out, own_names())
        lock = Lock(out)
    except BaseException:
        unmake(out, made)
        raise
    claim = None
    try:
        if os.path.lexists(out / journal.NAME):
            if not asked.overwrite:
                raise errors.FolderHoldsComparison(out, journal.line_count(out) - 1, holds_finished(out))
            exports.remove_all(out)
            (out / journal.NAME).unlink()
        else:
            folder.check_ours(out, [LOCK_NAME], asked.overwrite)
        if asked.remote is not None:
            claim = on_cluster(asked.remote, asked.lanes, programs, settings)
            here = claim.machine
        else:
            claim = claim_for(asked.lanes, settings.pinning, settings.every_thread)
            here = dataclasses.replace(machine.describe(any(p.uses_wine for p in programs)),
                                       start_ms=start_cost(settings, programs, claim.cpus[0]))
        settings = settings.in_lanes(len(claim.cpus))
        return Underway(out, lock, Journal(out, settings, programs, here), design_words.of(settings, programs), [], here,
                        claim=claim)
    except BaseException:
        lock.close()
        if claim is not None:
            claim.release()
        unmake(out, made)
        raise


def unmake(out: Path, made: bool):
    """A comparison refused before its first run leaves no folder it made: an empty one
    would only be taken for one of a comparison."""
    if made:
        with contextlib.suppress(OSError):
            out.rmdir()  # only if empty: nothing was written there


def rederived(programs: list[Program], settings: Settings, launching: Launching) -> list[Program]:
    """Nothing to run is taken from a folder: each program's launcher, and the Wine prefix,
    are worked out again from the command line as a first run would, and a journal that
    says otherwise is refused."""
    for program in programs:
        derived = naming.launcher_for(program.name, program.path, launching.launcher)
        if tuple(derived) != program.launcher:
            raise errors.LauncherDiffers(program.name, program.launcher, tuple(derived))
    if any(p.uses_wine for p in programs) and settings.wine_prefix != launching.wine_prefix:
        raise errors.WinePrefixDiffers(Path(settings.wine_prefix), Path(launching.wine_prefix))
    return programs


def resumed(asked: Resuming) -> tuple[Underway, errors.Notice | None]:
    """The comparison in the folder, with what its journal's repair did. The journal is read
    and checked whole before anything in the folder is changed."""
    out = asked.out
    folder.check_names(out, own_names())
    if not os.path.lexists(out / journal.NAME):
        raise errors.NoJournal("--resume", out, "No such file or directory")
    lock = Lock(out, option="--resume")
    claim = None
    try:
        contents = journal.read(out)
        settings, programs = contents.settings, rederived(contents.programs, contents.settings, asked.launching)
        if asked.remote is not None:
            # The workers there now, of the comparison's processor kind: a ratio is made
            # within one processor's round, so a kind, not a machine, is what must agree.
            claim = on_cluster(asked.remote, asked.lanes, programs, settings)
            here = claim.machine
            if contents.machine is not None and remote.kind_of(contents.machine) != remote.kind_of(here):
                raise errors.ResumedElsewhere(out, contents.machine, here)
        else:
            here = machine.describe(any(p.uses_wine for p in programs))
            if contents.machine is not None and contents.machine.identity() != here.identity():
                raise errors.ResumedElsewhere(out, contents.machine, here)
        for prog in programs:
            if not prog.path.is_file():
                raise errors.ProgramGone(prog.name, prog.path)
            now = files.sha256(prog.path)
            if now != prog.sha256:
                raise errors.ProgramChanged(prog.name, prog.path, prog.sha256, now)
        if asked.pin_given:
            # Moved, for the runs still to make: a processor of its own is held now, say.
            if settings.lanes > 1:
                raise errors.ResumeLanesPin(settings.lanes)
            settings = settings.pinned(asked.pin)
        allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        if settings.pin is not None and allowed is not None and settings.pin not in allowed:
            raise errors.ResumePin(settings.pin, tuple(sorted(allowed)))
        repaired = journal.repair(out)
        claim = claim or claim_for(settings.lanes, settings.pinning, settings.every_thread)
        return Underway(out, lock, Journal(out), design_words.of(settings, programs), contents.runs,
                        contents.machine or here, claim=claim, stopped=list(contents.stopped)), repaired
    except BaseException:
        lock.close()
        if claim is not None:
            claim.release()
        raise


def drawn(comparison: Underway, incomplete: str | None) -> exports.Comparison:
    """What the exports are made from: the figures of the runs the loop counts, the rounds
    up to its end and a settled program's up to its look (what lanes made beyond is kept,
    not counted); `incomplete`, why it has not ended, where it has not."""
    loop = comparison.loop
    runs = loop.runs
    analysis = analysis_module.analyze(comparison.design.rule, loop.counted(), loop.final_at, runs, final=True,
                                       stopped=comparison.stopped)
    with_resume = incomplete and f"{incomplete}; tools/compare.py --resume {comparison.out} goes on from there"
    ending = None if incomplete else loop.ending
    return exports.Comparison(comparison.design, tuple(comparison.programs), tuple(runs), analysis,
                              comparison.machine, ended_at(runs) or comparison.older_end, held(runs), with_resume,
                              ending and ending.why, frozenset((r.index, r.program) for r in loop.counted() if r.counted),
                              tuple(comparison.stopped))


def ended_at(runs) -> str | None:
    """When the last of the runs ended, ISO 8601 in UTC to the minute; None where no run
    says when it started (none made, or all of a journal of format 2)."""
    ends = [r.started + r.wall_s for r in runs if r.started is not None]
    if not ends:
        return None
    return datetime.datetime.fromtimestamp(max(ends), datetime.timezone.utc).isoformat(timespec="minutes")


def read_saved(out: Path, option: str) -> tuple[Lock, journal.Contents, Machine | None, str | None]:
    """A saved comparison as --report and --merge read one, nothing in it trusted: its
    names checked, its journal read under a shared lock (the caller closes it), and the
    machine and end it recorded, or for an older journal its last results.json said."""
    if os.path.lexists(out) and not out.is_dir():
        raise errors.NoJournal(option, out, "Not a directory")
    folder.check_names(out, own_names())
    if not os.path.lexists(out / journal.NAME):
        raise errors.NoJournal(option, out, "No such file or directory")
    lock = Lock(out, shared=True, option=option)
    try:
        contents = journal.read(out, option)
    except BaseException:
        lock.close()
        raise
    older, older_end = saved(out) if contents.machine is None else (None, None)
    return lock, contents, contents.machine or older, older_end


def saved(out: Path) -> tuple[Machine | None, str | None]:
    """The machine and the end of an older comparison (journal format 2), as its last
    results.json said them: that comparison's journal did not keep them."""
    try:
        fd = folder.open_own(out / "results.json", os.O_RDONLY)
        with os.fdopen(fd, "rb") as opened:
            record = json.loads(opened.read(SAVED_RESULTS_BYTES))
        found = record.get("machine") or record["metadata"]
        return Machine.from_record(found), record.get("ended") or found.get("ended")
    except (OSError, ValueError, KeyError, TypeError, AttributeError, RecursionError, errors.ComparisonError,
            fields.BadField):
        return None, None


def held(runs) -> str | None:
    """How the runs' processes were held, each way once, in the order first used."""
    ways = list(dict.fromkeys(r.held for r in runs if r.held))
    return ", ".join(ways) or None


def add_to_history(path: Path, folders: list[Path]) -> list[str]:
    """Records saved comparisons in the history, each read as --report reads one (nothing
    in it trusted, nothing run, nothing in it written); a line for each."""
    said = []
    for out in folders:
        lock, contents, machine, older_end = read_saved(out, "--add")
        try:
            if machine is None:
                raise errors.HistoryNoMachine(out)
            comparison = Underway(out, lock, None, design_words.of(contents.settings, contents.programs), contents.runs,
                                  machine, older_end, stopped=list(contents.stopped))
            incomplete = None if comparison.loop.stopped else f"stopped after {len(contents.runs)} runs"
            said.append(f"{out}: {history_record.record(path, comparison, drawn(comparison, incomplete))}")
        finally:
            lock.close()
    return said
