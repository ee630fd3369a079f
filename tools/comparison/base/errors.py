"""Every error the comparison can meet, and every notice it gives on the way, as data: one
class a kind, holding the fields its message needs. Each is raised (or, for a notice,
returned) where it is found; presenting/messages.py is the one place that turns any of them
into words, and an error into its exit status too, so that a test asserts a kind and its
fields, and a rewording changes one line there.

The exit statuses are EXIT_*, below; messages.STATUSES says what each means."""

import dataclasses
import signal
from pathlib import Path

EXIT_RUN_FAILED = 1
EXIT_SETUP = 2
EXIT_JOURNAL = 3
EXIT_UNDECIDED = 4
EXIT_GATE = 5


class ComparisonError(Exception):
    """An error that stops the comparison before it starts, or stops its runs. Its words
    are messages.text's; str(), for a traceback, gives its kind and fields (repr), since
    this layer knows nothing of words."""

    def __str__(self) -> str:
        return repr(self)


def kind(cls):
    """An error or notice class whose fields are its constructor's arguments. Not frozen:
    Python sets an exception's traceback on it as it is raised."""
    return dataclasses.dataclass(eq=False, repr=True)(cls)


# The options: each is one line, as argparse's own.
@kind
class BadOption(ComparisonError):
    text: str  # argparse's own words, or an option check's (messages.OPTION_WORDS)


@kind
class GivenAlone(ComparisonError):
    option: str  # --resume, --report or --merge, which take everything else from the folders
    allowed: tuple[str, ...] = ()  # what may go with it


@kind
class ResumeLanesHere(ComparisonError):
    """--lanes on resuming a comparison on this machine, which goes on in the lanes it had:
    its plan (the warm-up, a round each lane) is made for them."""


@kind
class RoundsTooFew(ComparisonError):
    asked: int
    least: int  # the fewest from which any ratio has an interval


@kind
class ProcessorHeld(ComparisonError):
    """The processor asked for is one another comparison on this machine holds."""
    cpu: int


@kind
class NoProcessorFree(ComparisonError):
    count: int  # the processors this process may use, none of which could be claimed
    refused: tuple = ()  # ClaimRefused: those whose claim file is not one; the rest are held


@kind
class ClaimRefused(ComparisonError):
    """What stands in the claims folder under a processor's name is not a claim file (any
    local user may put something there): the processor is passed over, or with --pin the
    comparison refused."""
    cpu: int
    path: Path
    why: str


@kind
class LanesWithPin(ComparisonError):
    lanes: int


@kind
class LaneFailed(ComparisonError):
    lane: int
    why: str


@kind
class LaneSilent(ComparisonError):
    """A lane said nothing for longer than its run could take: stopped (by the program it
    ran, say) or hung: the comparison ends there, with its runs kept, as a run failed."""
    lane: int
    cpu: int | None
    program: str
    round: int
    seconds: float


@kind
class PinNeedsLinux(ComparisonError):
    pass


@kind
class PinNotAllowed(ComparisonError):
    cpu: int


@kind
class LauncherEmpty(ComparisonError):
    pass


@kind
class LauncherUnsplittable(ComparisonError):
    launcher: str
    reason: str


# The programs.
@kind
class BadProgramList(ComparisonError):
    path: Path
    line: int | None
    why: str


@kind
class NoSuchProgram(ComparisonError):
    name: str
    path: Path
    in_the_list: bool = False  # a name of tools/programs.md that is not built yet


@kind
class TimedTwice(ComparisonError):
    pass


@kind
class StepWithoutScan(ComparisonError):
    pass


@kind
class BadScan(ComparisonError):
    name: str
    why: str


@kind
class ClusterLocalOnly(ComparisonError):
    """An option whose command or file is this machine's, with lanes on a cluster's."""
    option: str


@kind
class TimingsMixed(ComparisonError):
    """Some programs are the benchmark's, some not: each kind would be timed otherwise, and
    a ratio of two kinds of time measures nothing."""
    benchmark: tuple[str, ...]
    others: tuple[str, ...]


@kind
class StepFailed(ComparisonError):
    """A --setup command failed, for a program: no run of the comparison is made."""
    option: str
    program: str
    why: str


@kind
class ReferenceOutputFailed(ComparisonError):
    """The run of the reference made for its output (--same-output) failed."""
    name: str
    why: str


@kind
class BadCommand(ComparisonError):
    """A program given as a command that cannot be split into its words as a shell would."""
    name: str
    command: str
    why: str


@kind
class ParameterUnused(ComparisonError):
    """A parameter that no program's command names ({NAME})."""
    name: str


@kind
class NotInTheList(ComparisonError):
    """A name given to build that is not one of tools/programs.md."""
    name: str
    names: tuple[str, ...]
    close: str | None = None


@kind
class IsADirectory(ComparisonError):
    name: str
    path: Path


@kind
class NotExecutable(ComparisonError):
    name: str
    path: Path


@kind
class NeedsWine(ComparisonError):
    name: str
    path: Path


@kind
class BadName(ComparisonError):
    name: str
    why: str


@kind
class NamesShared(ComparisonError):
    names: tuple[str, ...]


@kind
class NoSuchReference(ComparisonError):
    reference: str
    names: tuple[str, ...]
    close: str | None = None


@kind
class NoPlacements(ComparisonError):
    name: str
    found: int
    wanted: int


@kind
class ProgramGone(ComparisonError):
    name: str
    path: Path


@kind
class ProgramChanged(ComparisonError):
    name: str
    path: Path
    was: str  # SHA-256 as the comparison began
    now: str | None  # None: it cannot be read
    during: bool = False  # found before one of its runs, rather than as it was resumed


@kind
class WinePrefixDiffers(ComparisonError):
    recorded: Path
    derived: Path


# Wine.
@kind
class WineMissing(ComparisonError):
    pass


@kind
class WineDidNotStart(ComparisonError):
    prefix: Path
    reason: str


@kind
class WineUsersHeld(ComparisonError):
    """Something holds the prefix's users file alone for longer than a shutdown takes."""
    path: Path
    holder: str | None  # the process, as procfs.label names it, where /proc/locks says
    seconds: float


# The output folder and its journal.
@kind
class OutIsAFile(ComparisonError):
    folder: Path


@kind
class OutInsideAFile(ComparisonError):
    folder: Path


@kind
class OutHoldsOthers(ComparisonError):
    """The folder holds files this runner did not write: a user's own, which it would replace."""
    folder: Path
    names: tuple[str, ...]  # the first few, sorted
    count: int


@kind
class OutEmpty(ComparisonError):
    pass


@kind
class OutUnwritable(ComparisonError):
    folder: Path
    reason: str


@kind
class NoJournal(ComparisonError):
    option: str  # --resume or --report
    folder: Path
    reason: str


@kind
class FolderInUse(ComparisonError):
    folder: Path
    pid: int | None
    option: str = "--out"  # the option that named the folder


@kind
class FolderHoldsComparison(ComparisonError):
    folder: Path
    runs: int
    finished: bool  # nothing left to run: only --report can show it again


@kind
class BadJournal(ComparisonError):
    """A journal that cannot be read as one: the line and what is wrong with it."""
    path: Path
    line: int | None
    problem: str  # one of BAD_JOURNAL's keys
    detail: str = ""


# What BadJournal's problem may be.
NOT_A_LINE, NOT_A_JOURNAL, OTHER_FORMAT, SETTINGS_INCOMPLETE, RUN_INCOMPLETE = (
    "not a line", "not a journal", "another format", "settings incomplete", "run incomplete")
NOT_COMPARED, NOT_PLANNED, SECOND_RUN, BAD_FIELD = "not compared", "not planned", "second run", "bad field"


@kind
class StrangeFile(ComparisonError):
    """A file of a comparison's folder that is not a regular file of its own: the runner
    never writes through it, nor reads it as its own."""
    path: Path
    kind: str  # "a symlink", "a FIFO", ...


@kind
class OutDanglingLink(ComparisonError):
    folder: Path
    target: str


@kind
class OutNotForFiles(ComparisonError):
    folder: Path
    kind: str  # the file system's type


@kind
class JournalGone(ComparisonError):
    path: Path


@kind
class LauncherDiffers(ComparisonError):
    """A journal whose launcher for a program is not the one this runner would use."""
    name: str
    recorded: tuple[str, ...]
    derived: tuple[str, ...]


@kind
class ResumePin(ComparisonError):
    cpu: int
    allowed: tuple[int, ...]  # the processors this process may use


@kind
class ResumeLanesPin(ComparisonError):
    """--pin on resuming a comparison made in lanes: its budget and words are its lanes'."""
    lanes: int


@kind
class ResumedElsewhere(ComparisonError):
    folder: Path
    began: object  # the Machine it began on
    here: object  # this one


class JournalUnwritable(Exception):
    """A run's line could not be written to the journal, so the run does not count. Not a
    ComparisonError: the command turns it into JournalStopped, with the runs it keeps."""

    def __init__(self, path: Path, reason: str, free: int | None):
        super().__init__(path, reason, free)
        self.path, self.reason, self.free = path, reason, free


@kind
class JournalStopped(ComparisonError):
    path: Path
    reason: str
    free: int | None
    runs: int
    folder: Path


@kind
class OutputUnwritable(ComparisonError):
    stream: str  # "standard output"
    reason: str


@kind
class ExportUnwritable(ComparisonError):
    path: Path
    reason: str


@kind
class OSProblem(ComparisonError):
    """An OSError met where no more particular kind applies: its file and what went wrong."""
    filename: str
    reason: str


def os_problem(error: OSError) -> OSProblem:
    return OSProblem(str(error.filename or ""), error.strerror or str(error))


# Notices: said on standard error, and the comparison goes on.
@kind
class Notice:
    pass


@kind
class CleanupFailed(Notice):
    """A --cleanup command failed, for a program: said, and the comparison ends with status 1."""
    option: str
    program: str
    why: str


@kind
class SignalsUntold(Notice):
    """Stop signals that came from processes which had ended before they could be told from
    a run's: none of them stopped the comparison."""
    names: tuple[str, ...]  # each signal's name, once for each time it came


@kind
class StraySignals(Notice):
    """Signals the runner takes no orders from arrived during the comparison, and were let
    pass: most likely sent by a program it ran."""
    names: tuple[str, ...]  # each signal's name, once for each time it came


@kind
class WineUsersWait(Notice):
    path: Path
    holder: str | None
    seconds: float  # the most it will wait


@kind
class TornLineCut(Notice):
    path: Path
    size: int


@kind
class NewlineCompleted(Notice):
    path: Path


@kind
class Finished(Notice):
    folder: Path
    runs: int


@kind
class LeftRunningEnded(Notice):
    count: int
    folder: Path


@kind
class LeftRunSetAside(Notice):
    """The lock names a run that a killed runner left, but cannot be shown to be this
    folder's: nothing is ended on its word."""
    folder: Path
    why: str


@kind
class ExportsStale(Notice):
    folder: Path
    names: tuple[str, ...]  # the files that do not belong to the journal, or are missing


@kind
class FewerLanes(Notice):
    """Fewer lanes than asked: fewer processors this process may use, or fewer not held."""
    wanted: int
    got: int
    allowed: int  # the processors this process may use
    cores: int | None = None  # the cores they are, where a lane takes a core


@kind
class LanesTaken(Notice):
    """Fewer lanes than the processors this process may use, but one, and why the rest
    were not taken; or one processor only, which the runner shares with its runs."""
    lanes: int
    allowed: int
    held: int  # quiet, and another comparison's (cores, where a lane takes a core)
    busy: int  # busy with other work
    cores: int | None = None  # the cores the processors are, where a lane takes a core


@kind
class LaneMoved(Notice):
    """A lane whose processor went to other work, run after run, moved between its rounds
    to a quiet processor that no comparison holds; `to` None where there was none."""
    lane: int
    cpu: int
    to: int | None
    runs: int  # its runs in a row on a busy processor


@kind
class SameFile(Notice):
    """Two programs of a comparison are one file, run the same way."""
    name: str
    same_as: str
    sha256: str


@kind
class Relaunched(Notice):
    """A run whose launcher did not start its program at the first start (Wine, once in a
    while), made again: the run counts as made the second time."""
    program: str
    round: int
    words: str  # the launcher's, the first time


@kind
class Unclaimed(Notice):
    """No claims on processors can be made: lanes chosen by idleness alone."""
    folder: Path | None  # the claims folder refused, or None where none could be made
    why: str | None


@kind
class ReadOnlyFolder(Notice):
    folder: Path


@kind
class HoldMissing(Notice):
    """No cgroup of its own and no subreaper: a program's daemon may outlive its run."""


@kind
class TableForeign(Notice):
    """/proc is another pid namespace's: runs are held by their cgroups alone."""
    held: str  # the holds that are left, containment.Holder.name


@kind
class Incomplete(Notice):
    why: str  # report.stop_text's words for why the runs stopped
    folder: Path


class RunFailure(Exception):
    """A run that failed one of the checks; the message, checks.py's, says which."""


class Interrupted(BaseException):
    """A signal asked the comparison to stop. A BaseException, like KeyboardInterrupt, so
    that no handler of ordinary errors swallows it on its way to the command line."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def status(self) -> int:
        return 128 + self.signum


# The history of comparisons (--history).
@kind
class HistoryUnreadable(ComparisonError):
    """The store cannot be read: no such file, not a regular file, not SQLite, damaged."""
    path: Path
    why: str


@kind
class HistoryForeign(ComparisonError):
    """An SQLite file of another program's, which the runner never writes into."""
    path: Path


@kind
class HistoryNewer(ComparisonError):
    """A store of a newer runner, whose schema this one does not know."""
    path: Path
    version: int
    known: int


@kind
class HistoryUnwritable(ComparisonError):
    """The store could not take the comparison (a full disk, say); its folder is as it was."""
    path: Path
    why: str


@kind
class HistoryName(ComparisonError):
    path: Path
    suffixes: tuple[str, ...]


@kind
class HistoryNeedsStore(ComparisonError):
    option: str  # --add or --against-last, which work on a store


@kind
class AgainstLastWithPlacements(ComparisonError):
    """--against-last with --placements: an earlier build's placement variants are not kept
    with it, and its build tree now holds the new build's."""


@kind
class HistoryAddsFolders(ComparisonError):
    """--add with programs, or with a comparison's own options: it records saved folders."""


@kind
class HistoryNoMachine(ComparisonError):
    """A saved comparison of a journal that names no machine, and no results.json that does:
    a series is of one machine kind."""
    folder: Path


@kind
class HistoryEmpty(Notice):
    path: Path


@kind
class BuildUnchanged(Notice):
    """--against-last: the program is the build the store kept last, so it is not run twice."""
    name: str
    ended: str | None


@kind
class NoBuildKept(Notice):
    name: str
    path: Path


@kind
class KeptBuildGone(Notice):
    """The kept build is missing, or no longer holds the bytes it was kept for."""
    name: str
    path: Path


# A merge of saved comparisons.
@kind
class MergeTooFew(ComparisonError):
    given: int


@kind
class MergeSameComparison(ComparisonError):
    """Two folders hold one comparison: the same seed and the same runs (one copied)."""
    first: Path
    other: Path


@kind
class MergeSameFolder(ComparisonError):
    folder: Path


@kind
class MergeReferences(ComparisonError):
    folders: tuple[str, ...]
    references: tuple[str, ...]


@kind
class MergeProgramDiffers(ComparisonError):
    name: str
    first: str  # the folders whose programs of that name differ
    other: str


@kind
class MergeNothingShared(ComparisonError):
    folders: tuple[str, ...]


@kind
class MergeNoMachine(ComparisonError):
    folder: Path


@kind
class MergeOutHoldsComparison(ComparisonError):
    folder: Path


# Lanes on other machines, through a Dask scheduler (--cluster, --hosts).
@kind
class ClusterNeedsDask(ComparisonError):
    """The option needs Debian's Dask packages, which this interpreter cannot import."""
    option: str
    packages: tuple[str, ...]


@kind
class ClusterTwice(ComparisonError):
    pass


@kind
class ClusterWithPin(ComparisonError):
    pass


@kind
class ClusterInsecure(ComparisonError):
    """A scheduler named by an address with no TLS: it authenticates no one, so anyone who
    can reach it could join a worker, or run code on its workers. Refused unless accepted."""
    option: str
    accept: str  # the option that accepts it


@kind
class ClusterNeedsCredentials(ComparisonError):
    """A tls:// scheduler, and no credentials in the user's Dask configuration to hold it
    and its workers to."""
    option: str
    missing: tuple[str, ...]  # the settings not given


@kind
class ClusterInsecureUnasked(ComparisonError):
    """--insecure-plain-tcp without a --cluster of plain tcp to accept."""
    accept: str


@kind
class ClusterUnreachable(ComparisonError):
    option: str  # as given: --cluster ADDRESS or --hosts HOSTS
    why: str


@kind
class ClusterNoLanes(ComparisonError):
    """No worker of the cluster gave a lane: each is named with why (refused, or no quiet
    processor left)."""
    option: str
    machines: tuple[tuple[str, str], ...]  # (host, why)


@kind
class SchedulerLost(ComparisonError):
    """The scheduler went away mid-comparison: the comparison stops with its runs kept,
    and a resume takes it up on what is there then."""
    address: str
    why: str


@kind
class AllLanesLost(ComparisonError):
    lanes: int


@kind
class MachineRefused(Notice):
    """A worker's machine is left out before any run: a program's file there is not the
    one compared, or the lane code could not set up there."""
    host: str
    why: str


@kind
class ProgramDiffersThere(Notice):
    """A program's file, as it reached a worker's machine (or was found there), is not the
    one compared: that machine is left out by name."""
    host: str
    program: str
    sha256: str
    found: str | None


@kind
class KindsApart(Notice):
    """The workers' processors are of more than one kind: the comparison runs on one kind
    (the one with the most lanes), since a ratio pooled across kinds would measure the
    kinds; the others are named, to be compared apart and merged."""
    kind: object  # the Machine of the kind kept
    hosts: tuple[str, ...]
    apart: tuple[tuple[str, object], ...]  # (host, its Machine)


@kind
class MachineLost(Notice):
    """A machine went away mid-round (its worker killed, the network cut): its lanes are
    retired, the rounds they had in hand not counted, and the comparison goes on in the
    others."""
    host: str | None
    why: str
    lanes: tuple[int, ...]
    left: int  # lanes still running
