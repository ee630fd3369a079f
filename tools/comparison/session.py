"""A comparison's folder, lock, journal and programs: a new one made, an interrupted one
taken up again, each with its checks before any run."""

import contextlib
import dataclasses
import datetime
import json
import os
import random
import shlex
from pathlib import Path

from programs import TOP  # tools/programs.py

from . import errors
from . import settings as defaults
from . import designs
from .deciding import analysis as analysis_module, rounds
from .designs.plain import Plain
from .presenting import exports, messages
from .running import builds, cores, machine, naming
from .settings import Settings
from .records import fields, folder
from .records.journal import Journal
from .records.lock import NAME as LOCK_NAME, Lock
from .records.model import Machine, Program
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
    design: Plain
    done: list
    machine: Machine  # the one its runs are made on
    older_end: str | None = None  # when an older journal's runs ended, as its last results.json said
    claim: cores.Claim | None = None  # the processors its lanes hold, while it runs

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
    design = designs.of(contents.settings, contents.programs)
    return not rounds.remaining(design, lambda runs: analysis_module.analyze(design, runs), contents.runs)


def check_rounds(settings: Settings, ratios: int):
    """--rounds N gives no interval below the design's fewest: refused, naming that number."""
    if settings.rounds is not None and ratios > 0:
        least = designs.of(settings, []).least_rounds(ratios)
        if settings.rounds < least:
            raise errors.RoundsTooFew(settings.rounds, least)


def settings_of(args, lanes: int = 1) -> Settings:
    """A new comparison's settings, from its options and the lanes it has."""
    return Settings(
        seed=args.seed if args.seed is not None else random.SystemRandom().randrange(2**32),
        warmup=args.warmup, rounds=args.rounds, min_rounds=defaults.MIN_ROUNDS, max_rounds=defaults.MAX_ROUNDS,
        precision=args.precision / 100, max_time_s=args.max_time * 60, order=args.order,
        pin=args.pin if isinstance(args.pin, int) else None, timeout_s=args.timeout, reference=args.reference,
        wine_prefix=str(args.wine_prefix.resolve()), family=args.family, placements=args.placements or 0,
        lanes=lanes, unpinned=args.pin is None,
        fail_slower=None if args.fail_slower is None else args.fail_slower / 100,
        fail_faster=None if args.fail_faster is None else args.fail_faster / 100)


def claim_for(wanted: int | None, pin) -> cores.Claim:
    """The processors of the lanes, said where fewer than asked were free."""
    claim = cores.choose(wanted, pin)
    if claim.unclaimed:
        messages.say(claim.unclaimed)
    for refused in claim.refused:
        messages.say(refused)
    if wanted is not None and len(claim.cpus) < wanted:
        messages.say(errors.FewerLanes(wanted, len(claim.cpus), claim.allowed))
    elif wanted is None and pin == "auto" and (claim.allowed == 1 or len(claim.cpus) < claim.allowed - 1):
        messages.say(errors.LanesTaken(len(claim.cpus), claim.allowed, claim.held, claim.busy))
    return claim


def new(args) -> Underway:
    launcher = shlex.split(args.launcher) if args.launcher is not None else None
    given = naming.make_programs(args.programs or naming.default_specs(TOP), launcher)
    given = [builds.described(prog, TOP) for prog in given]
    names = [prog.name for prog in given]
    if args.reference is not None and args.reference not in names:
        raise errors.NoSuchReference(args.reference, tuple(names), naming.close_name(args.reference, names))
    settings = settings_of(args)
    check_rounds(settings, len(given) - 1)
    programs = designs.programs_for(settings, given, TOP)
    every = [prog.name for prog in programs]
    if len(set(every)) != len(every):
        raise errors.NamesShared(tuple(sorted({n for n in every if every.count(n) > 1})))
    made = args.out is None or not os.path.lexists(args.out)
    out = folder.prepare(args.out) if args.out is not None else default_out()
    try:
        folder.check_names(out, own_names())
        lock = Lock(out)
    except BaseException:
        unmake(out, made)
        raise
    claim = None
    try:
        if os.path.lexists(out / journal.NAME):
            if not args.overwrite:
                raise errors.FolderHoldsComparison(out, journal.line_count(out) - 1, holds_finished(out))
            exports.remove_all(out)
            (out / journal.NAME).unlink()
        else:
            folder.check_ours(out, [LOCK_NAME], args.overwrite)
        claim = claim_for(args.lanes, args.pin)
        settings = settings.in_lanes(len(claim.cpus))
        here = machine.describe(any(p.uses_wine for p in programs))
        return Underway(out, lock, Journal(out, settings, programs, here), designs.of(settings, programs), [], here,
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


def rederived(programs: list[Program], settings: Settings, args) -> list[Program]:
    """Nothing to run is taken from a folder: each program's launcher, and the Wine prefix,
    are worked out again from the command line as a first run would, and a journal that
    says otherwise is refused."""
    launcher = shlex.split(args.launcher) if args.launcher is not None else None
    for program in programs:
        derived = naming.launcher_for(program.name, program.path, launcher)
        if tuple(derived) != program.launcher:
            raise errors.LauncherDiffers(program.name, program.launcher, tuple(derived))
    prefix = str(args.wine_prefix.resolve())
    if any(p.uses_wine for p in programs) and settings.wine_prefix != prefix:
        raise errors.WinePrefixDiffers(Path(settings.wine_prefix), Path(prefix))
    return programs


def resumed(out: Path, args) -> tuple[Underway, errors.Notice | None]:
    """The comparison in the folder, with what its journal's repair did. The journal is read
    and checked whole before anything in the folder is changed."""
    folder.check_names(out, own_names())
    if not os.path.lexists(out / journal.NAME):
        raise errors.NoJournal("--resume", out, "No such file or directory")
    lock = Lock(out, option="--resume")
    try:
        contents = journal.read(out)
        settings, programs = contents.settings, rederived(contents.programs, contents.settings, args)
        here = machine.describe(any(p.uses_wine for p in programs))
        if contents.machine is not None and contents.machine.identity() != here.identity():
            raise errors.ResumedElsewhere(out, contents.machine, here)
        for prog in programs:
            if not prog.path.is_file():
                raise errors.ProgramGone(prog.name, prog.path)
            now = builds.sha256(prog.path)
            if now != prog.sha256:
                raise errors.ProgramChanged(prog.name, prog.path, prog.sha256, now)
        pin = settings.pin if settings.pin is not None else (None if settings.unpinned else "auto")
        if getattr(args, "pin_given", False):
            # Moved, for the runs still to make: a processor of its own is held now, say.
            if settings.lanes > 1:
                raise errors.ResumeLanesPin(settings.lanes)
            pin = args.pin
            settings = dataclasses.replace(settings, pin=pin if isinstance(pin, int) else None, unpinned=pin is None)
        allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        if settings.pin is not None and allowed is not None and settings.pin not in allowed:
            raise errors.ResumePin(settings.pin, tuple(sorted(allowed)))
        repaired = journal.repair(out)
        claim = claim_for(settings.lanes, pin)
        return Underway(out, lock, Journal(out), designs.of(settings, programs), contents.runs,
                          contents.machine or here, claim=claim), repaired
    except BaseException:
        lock.close()
        raise


def analyzer(comparison: Underway):
    return lambda runs: analysis_module.analyze(comparison.design, runs)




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
