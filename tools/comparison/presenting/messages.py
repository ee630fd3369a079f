"""The one place where an error or a notice becomes words, a prefixed line and, for an error,
the exit status the command ends with. errors.py holds the kinds and their fields; every
sentence about them is here."""

import shlex
import shutil
import sys
import textwrap

from ..base import errors as e
from . import escape, history, report
from .report import plural
from ..base.program_output import as_text
from ..base.errors import EXIT_GATE, EXIT_JOURNAL, EXIT_RUN_FAILED, EXIT_SETUP, EXIT_UNDECIDED

PREFIX = "compare.py: "
HELP = "compare.py --help lists the options"

# What each exit status means, for --help.
STATUSES = (
    (0, "every run passed its checks"),
    (EXIT_RUN_FAILED, "a run failed one (the table and the exports still show the rest)"),
    (EXIT_SETUP, "the comparison could not start, or an output could not be written"),
    (EXIT_JOURNAL, "the journal could not be written (a full disk, say): the runs stopped there, the table and "
                   "exports show what it holds, and --resume goes on"),
    (EXIT_UNDECIDED, "with --fail-undecided, a ratio was left undecided, and nothing failed or past a gate"),
    (EXIT_GATE, "with --fail-slower or --fail-faster, a ratio's whole interval lies past its threshold, and no run "
                "failed"),
    ("128 + N", "signal N (SIGINT, SIGTERM, SIGHUP) ended it; 141 (SIGPIPE's) when the progress could not be "
                "written, its reader gone"),
)


def size_text(size: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{size} bytes"


def processors_text(cpus) -> str:
    """Processor numbers as a reader writes them: 0-3, 8, 10-11."""
    cpus, spans = sorted(cpus), []
    for cpu in cpus:
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ", ".join(f"{a}" if a == b else f"{a}-{b}" for a, b in spans)


def close_text(close: str | None) -> str:
    return f"; did you mean {close}?" if close else ""


def no_such_program(error: e.NoSuchProgram) -> str:
    hint = f" (tools/build {error.name} builds it)" if error.in_the_list else ""
    return f"{error.name}: no such program: {error.path}{hint}"


def folder_holds(error: e.FolderHoldsComparison) -> str:
    runs = f"{plural(error.runs, 'run')} in its journal"
    if error.finished:
        return (f"--out {error.folder}: already holds a finished comparison ({runs}); show it again: "
                f"tools/compare.py --report {error.folder}; or replace it: add --overwrite")
    return (f"--out {error.folder}: already holds a comparison ({runs}); go on with it: tools/compare.py --resume "
            f"{error.folder}; or replace it: add --overwrite")


BAD_JOURNAL = {
    e.NOT_A_LINE: "not a journal line",
    e.NOT_A_JOURNAL: "not a comparison's journal",
    e.OTHER_FORMAT: "a journal of format {detail}, written by another version of the runner, which decided its "
                    "ratios otherwise; start a new comparison",
    e.SETTINGS_INCOMPLETE: "its settings are incomplete ({detail})",
    e.RUN_INCOMPLETE: "a run's record is incomplete ({detail})",
    e.NOT_COMPARED: "a run of {detail}, which it does not compare; the journal does not fit its own settings",
    e.NOT_PLANNED: "a run in {detail}, which its plan does not hold; the journal does not fit its own settings",
    e.SECOND_RUN: "a second run of {detail} in the same round; the journal does not fit its own settings",
    e.BAD_FIELD: "{detail}",
}


def bad_journal(error: e.BadJournal) -> str:
    where = f"{error.path}:{error.line}" if error.line is not None else f"{error.path}"
    return f"{where}: {BAD_JOURNAL[error.problem].format(detail=error.detail)}"


# The checks of option values inside argparse, which words them as "argument --NAME: ...".
MUST_BE_POSITIVE = "must be a finite number more than 0"
PRECISION_RANGE = "must be more than 0 and at most 50 (per cent)"


def must_be_at_least(minimum: int, most: int | None = None) -> str:
    return f"must be at least {minimum}" + ("" if most is None else f" and at most {most}")


def must_be_at_most(most: float) -> str:
    return f"must be a finite number more than 0 and at most {most:g}"


GIVEN_ALONE = {"--resume": "--resume takes the programs and every setting from the journal",
               "--report": "--report draws a saved comparison from its journal",
               "--merge": "--merge reads saved comparisons and runs nothing"}


def given_alone(x) -> str:
    allowed = "" if not x.allowed else f", or with {', '.join(x.allowed[:-1])}{' or ' if len(x.allowed) > 1 else ''}" \
        f"{x.allowed[-1]}"
    return f"{GIVEN_ALONE[x.option]}; give it alone{allowed} ({HELP})"


def holder_text(holder: str | None) -> str:
    return "another process" if holder is None else f"process {holder}"


def no_processor_free(x) -> str:
    every = (f"every one of the {x.count} processors this process may use" if x.count != 1 else
             "the one processor this process may use")
    if not x.refused:
        return f"{every} is held by another comparison on this machine; wait for {'one' if x.count != 1 else 'it'} to end"
    held = x.count - len(x.refused)
    which = (f"none of the {x.count} processors this process may use could be claimed" if x.count != 1 else
             "the one processor this process may use could not be claimed")
    return (f"{which}: {held} held by another comparison on this machine, "
            f"{len(x.refused)} with a claim file that is not one ({', '.join(str(r.path) for r in x.refused)})")


WORDS = {
    e.BadOption: lambda x: f"{x.text} ({HELP})",
    e.GivenAlone: given_alone,
    e.ResumeLanesHere: lambda x: ("--resume with --lanes: on this machine a comparison goes on in the lanes it had, "
                                  f"since its plan is made for them; --lanes goes with --cluster or --hosts ({HELP})"),
    e.MergeTooFew: lambda x: f"--merge: {x.given} folder given; a merge is of two comparisons or more ({HELP})",
    e.MergeSameFolder: lambda x: f"--merge: {x.folder} is given twice; each comparison counts once",
    e.MergeSameComparison: lambda x: (f"--merge: {x.first} and {x.other} hold one comparison (the same seed and the "
                                      f"same runs: one is a copy of the other); each comparison counts once"),
    e.MergeReferences: lambda x: ("--merge: the comparisons are not against one reference ("
                                  + ", ".join(f"{r} in {f}" for f, r in zip(x.folders, x.references))
                                  + ": neither one file nor one build); compare again with --reference naming one "
                                    "program that each comparison has"),
    e.MergeProgramDiffers: lambda x: (f"--merge: {x.name} is not one program in {x.first} and {x.other}: neither its "
                                      f"file's checksum nor its build record (compiler, flags, target, runtime) agree; "
                                      f"name one of them otherwise (NAME=PROGRAM) to compare both"),
    e.MergeNothingShared: lambda x: (f"--merge: {', '.join(x.folders)} have no program but the reference in common; "
                                     f"there is nothing to merge"),
    e.MergeNoMachine: lambda x: f"--merge: {x.folder} names no machine its runs were made on, so it cannot be merged",
    e.MergeOutHoldsComparison: lambda x: (f"--out {x.folder}: it is, or is inside, a comparison's folder; a merge "
                                          f"goes to a folder of its own"),
    e.RoundsTooFew: lambda x: (f"--rounds {x.asked}: too few for any interval; {x.least} rounds are the fewest that "
                               f"can give one ({HELP})"),
    e.ProcessorHeld: lambda x: (f"--pin {x.cpu}: another comparison on this machine holds processor {x.cpu}; wait "
                                f"for it, or give another"),
    e.NoProcessorFree: no_processor_free,
    e.ClaimRefused: lambda x: (f"{x.path}: {x.why}; processor {x.cpu} is not taken (anyone on this machine may put "
                               f"files in that folder)"),
    e.LanesWithPin: lambda x: f"--lanes {x.lanes} with --pin: --pin runs one lane, on that processor ({HELP})",
    e.LaneFailed: lambda x: f"lane {x.lane} failed: {x.why}",
    e.ClusterNeedsDask: lambda x: (f"{x.option} needs Debian's {' and '.join(x.packages)}, which "
                                   f"/usr/bin/python3 cannot import: apt-get install {' '.join(x.packages)} (tools/bench "
                                   f"installs them when given {x.option})"),
    e.ClusterTwice: lambda x: f"--cluster and --hosts: give one of the two ({HELP})",
    e.ClusterWithPin: lambda x: (f"--pin with --cluster or --hosts: the lanes are on the workers' machines, each "
                                 f"claimed there ({HELP})"),
    e.ClusterInsecure: lambda x: (f"{escape.terminal(x.option)}: a scheduler without TLS authenticates no one: "
                                  f"anyone who can reach it could join a worker that makes up runs, or run any code "
                                  f"as you on its workers; give a tls:// address, with your TLS credentials in Dask's "
                                  f"configuration (the README says how), or {x.accept} to accept that"),
    e.ClusterNeedsCredentials: lambda x: (f"{escape.terminal(x.option)}: Dask's configuration names no "
                                          f"{' and no '.join(x.missing)}: the runner takes a scheduler, and its "
                                          f"workers, only as your own TLS credentials authenticate them (the README "
                                          f"says how to give them)"),
    e.ClusterInsecureUnasked: lambda x: f"{x.accept} is for --cluster with a tcp:// address ({HELP})",
    e.ClusterUnreachable: lambda x: f"{x.option}: no Dask scheduler answered: {escape.terminal(x.why)}",
    e.ClusterNoLanes: lambda x: (f"{x.option}: no worker gave a lane: " + "; ".join(
        f"{escape.terminal(host)}: {escape.terminal(why)}" for host, why in x.machines) if x.machines else
        f"{x.option}: the scheduler has no workers"),
    e.SchedulerLost: lambda x: (f"the Dask scheduler at {escape.terminal(x.address)} went away: "
                                f"{escape.terminal(x.why)}; the comparison stops here with its runs kept (--resume "
                                f"with --cluster goes on on the workers there then)"),
    e.AllLanesLost: lambda x: (f"every one of the {x.lanes} lanes was lost with its machine; the comparison stops "
                               f"here with its runs kept"),
    e.MachineRefused: lambda x: f"{escape.terminal(x.host)} is left out: {escape.terminal(x.why)}",
    e.ProgramDiffersThere: lambda x: (f"{escape.terminal(x.host)} is left out: its file of {escape.terminal(x.program)} "
                                      f"is not the one compared (SHA-256 {x.sha256[:12]}…, there "
                                      f"{'none' if x.found is None else x.found[:12] + '…'})"),
    e.KindsApart: lambda x: (f"the workers' processors are of more than one kind: the lanes are on "
                             f"{', '.join(map(escape.terminal, x.hosts))} ({escape.terminal(report.processor_text(x.kind))}); left "
                             f"out, to compare apart and --merge: " + "; ".join(
                                 f"{escape.terminal(h)} ({escape.terminal(report.processor_text(m))})"
                                 for h, m in x.apart)),
    e.MachineLost: lambda x: (f"{escape.terminal(x.host or 'a machine')} is lost ({escape.terminal(x.why)}): "
                              f"{plural(len(x.lanes), 'lane')} retired ({', '.join(map(str, x.lanes))}), the rounds "
                              f"they had in hand not counted; the comparison goes on in {plural(x.left, 'lane')}"),
    e.LaneSilent: lambda x: (f"lane {x.lane}{'' if x.cpu is None else f' (processor {x.cpu})'} said nothing for "
                             f"{x.seconds:g} s while running {escape.terminal(x.program)} in round {x.round}, longer "
                             f"than the run's timeout allows: stopped (a program can stop its lane) or hung; the "
                             f"comparison stops here, with the runs so far kept"),
    e.LanesTaken: lambda x: lanes_taken(x),  # defined below, with the other worded helpers
    e.LaneMoved: lambda x: (f"lane {x.lane}: other work took processor {x.cpu} during {x.runs} of its runs in a row; "
                            + (f"its rounds go on on processor {x.to}, which was quiet" if x.to is not None else
                               "no quiet processor is free to move it to, and it goes on there")),
    e.SameFile: lambda x: (f"{escape.terminal(x.name)} is the same file as {escape.terminal(x.same_as)} (SHA-256 "
                           f"{x.sha256[:12]}), run the same way: its ratio can only be the machine's own noise, and "
                           f"\"same\" the answer; give another build where two were meant to differ"),
    e.Relaunched: lambda x: (f"{escape.terminal(x.program)} in round {x.round}: its launcher did not start it "
                             f"({as_text(x.words)}); made again, once"),
    e.PinNeedsLinux: lambda x: f"--pin needs a host that can pin processes (Linux) ({HELP})",
    e.PinNotAllowed: lambda x: f"--pin {x.cpu}: this process may not run on processor {x.cpu} ({HELP})",
    e.LauncherEmpty: lambda x: f"--launcher: names no command ({HELP})",
    e.LauncherUnsplittable: lambda x: f"--launcher {x.launcher!r}: {x.reason} ({HELP})",
    e.BadProgramList: lambda x: f"{x.path}{'' if x.line is None else f':{x.line}'}: {x.why}",
    e.NoSuchProgram: no_such_program,
    e.TimedTwice: lambda x: f"--time-from and --wall-clock: a run is timed by one of the two ({HELP})",
    e.StepWithoutScan: lambda x: f"--parameter-step-size is the step of --parameter-scan, which is not given ({HELP})",
    e.BadScan: lambda x: f"the parameter {escape.terminal(x.name)}: {x.why} ({HELP})",
    e.ClusterLocalOnly: lambda x: (f"{x.option} with --cluster or --hosts: what it names is this machine's, and the "
                                   f"lanes are on others; compare here, or give the workers programs that need none"),
    e.TimingsMixed: lambda x: (f"{', '.join(map(escape.terminal, x.benchmark))} print this benchmark's lines and "
                               f"would be timed by the time they report, {', '.join(map(escape.terminal, x.others))} "
                               f"by the wall clock: a ratio of the two measures nothing; give --wall-clock to time "
                               f"all of them by the wall clock, or --time-from REGEX by a time they all print"),
    e.StepFailed: lambda x: f"{x.option} for {escape.terminal(x.program)} failed: {escape.terminal(x.why)}; no run was made",
    e.CleanupFailed: lambda x: f"{x.option} for {escape.terminal(x.program)} failed: {escape.terminal(x.why)}",
    e.ReferenceOutputFailed: lambda x: (f"--same-output: the run of {escape.terminal(x.name)} made for the output the "
                                        f"others must print failed: {escape.terminal(x.why)}"),
    e.BadCommand: lambda x: (f"{escape.terminal(x.name)}: {escape.terminal(x.command)!r} is no command: {x.why} "
                             f"(--shell runs it as a shell command line)"),
    e.ParameterUnused: lambda x: (f"the parameter {escape.terminal(x.name)} is in no program's command: put "
                                  f"{{{escape.terminal(x.name)}}} where its value goes ({HELP})"),
    e.NotInTheList: lambda x: (f"{x.name}: no program of that name in tools/programs.md{close_text(x.close)} "
                               f"(it lists: {', '.join(x.names)})"),
    e.IsADirectory: lambda x: f"{x.name}: is a directory, not a program: {x.path}",
    e.NotExecutable: lambda x: f"{x.name}: not executable: {x.path}",
    e.NeedsWine: lambda x: f"{x.name}: Wine is needed to run {x.path} (Debian's wine, wine64, wine32:i386)",
    e.BadName: lambda x: f"{escape.cut(x.name)!r}: cannot name a program: {x.why} (name it: NAME=PATH)",
    e.NamesShared: lambda x: f"two programs share a name: {', '.join(x.names)} (name them: NAME=PATH)",
    e.NoSuchReference: lambda x: (f"--reference {x.reference}: not one of {', '.join(x.names)}{close_text(x.close)} "
                                  f"({HELP})"),
    e.NoPlacements: lambda x: (f"{x.name}: its build has {x.found} placement variants, {x.wanted} asked; "
                               f"tools/build --placements {x.wanted} {x.name} builds them"),
    e.ProgramGone: lambda x: f"{x.name}: no such program any more: {x.path}",
    e.ProgramChanged: lambda x: (f"{x.name}: {x.path} has changed since the comparison began (SHA-256 {x.was}, now "
                                 f"{x.now or 'unreadable'}); "
                                 + ("the runs so far are kept; a comparison is of one file each" if x.during else
                                    "start a new comparison")),
    e.StrangeFile: lambda x: (f"{x.path}: is {x.kind}, not a file of the comparison's own; the runner neither "
                              f"follows nor writes it (move it away, or give another folder)"),
    e.OutDanglingLink: lambda x: f"--out {x.folder}: is a symlink to {x.target}, which does not exist",
    e.OutNotForFiles: lambda x: f"--out {x.folder}: is in the kernel's {x.kind} file system, which holds no files",
    e.JournalGone: lambda x: (f"{x.path}: is gone from its folder (the folder removed or moved?); the runs stop, "
                              f"since nothing written to it now would be kept"),
    e.LauncherDiffers: lambda x: (f"{x.name}: the journal runs it with {shlex.join(x.recorded) or 'nothing'}, where this "
                                  f"runner would use {shlex.join(x.derived) or 'nothing'}; nothing to run is taken "
                                  f"from a comparison's folder: give the launcher as it began (--launcher) to resume"),
    e.WinePrefixDiffers: lambda x: (f"--resume: the journal runs Wine in the prefix {x.recorded}, where this runner "
                                    f"would use {x.derived}; give --wine-prefix {x.recorded} to resume with it"),
    e.WineMissing: lambda x: "Wine is needed to run the .exe programs (Debian's wine, wine64, wine32:i386)",
    e.WineDidNotStart: lambda x: f"Wine did not start in {x.prefix}: {x.reason}",
    e.WineUsersHeld: lambda x: (f"{x.path}: held alone by {holder_text(x.holder)} for {x.seconds:g} s, longer than "
                                f"a Wine server takes to shut down; end it, or give another --wine-prefix"),
    e.WineUsersWait: lambda x: (f"{x.path}: held alone by {holder_text(x.holder)}; waiting up to {x.seconds:g} s for "
                                f"it (a Wine server of this prefix shutting down)"),
    e.OutIsAFile: lambda x: f"--out {x.folder}: is a file, not a folder",
    e.OutHoldsOthers: lambda x: (f"--out {x.folder}: holds files this runner did not write ("
                                 + ", ".join(escape.terminal(n) for n in x.names)
                                 + (f" and {x.count - len(x.names)} more" if x.count > len(x.names) else "")
                                 + "); give an empty or new folder, or --overwrite to write there all the same"),
    e.OutEmpty: lambda x: f"--out: an empty name is no folder; give one (--out . for this one) ({HELP})",
    e.OutInsideAFile: lambda x: f"--out {x.folder}: a part of it is a file, not a folder",
    e.OutUnwritable: lambda x: f"--out {x.folder}: cannot write there: {x.reason}",
    e.NoJournal: lambda x: f"{x.option} {x.folder}: no journal to {x.option.strip('-')}: {x.reason}",
    e.FolderInUse: lambda x: (f"{x.option} {x.folder}: another comparison is running there"
                              f"{f' (process {x.pid})' if x.pid else ''}; wait for it to end"
                              + (", or give another --out" if x.option == "--out" else "")),
    e.FolderHoldsComparison: folder_holds,
    e.BadJournal: bad_journal,
    e.ResumePin: lambda x: (f"--resume: the comparison runs pinned to processor {x.cpu}, which this process may not "
                            f"use (it may use {processors_text(x.allowed)}); resume it with --pin on another, or start a "
                            f"new comparison"),
    e.ResumeLanesPin: lambda x: (f"--resume with --pin: the comparison runs in {x.lanes} lanes, and resumes in lanes; "
                                 f"--pin moves one made in one lane"),
    e.ResumedElsewhere: lambda x: (f"--resume {x.folder}: the comparison began on another machine "
                                   f"({report.machine_text(x.began)}; this one: {report.machine_text(x.here)}), and "
                                   f"one comparison's runs are one machine's; start a new comparison here"),
    e.JournalStopped: lambda x: (f"{x.path}: {x.reason}{'' if x.free is None else f' ({size_text(x.free)} free on its disk)'}; "
                                 f"the runs stop here, and the {x.runs} already in the journal are safe; with room on "
                                 f"that disk, tools/compare.py --resume {x.folder} goes on"),
    e.OutputUnwritable: lambda x: f"{x.stream}: {x.reason}",
    e.ExportUnwritable: lambda x: f"could not write {x.path}: {x.reason}",
    e.OSProblem: lambda x: f"{x.filename}: {x.reason}",
    e.HistoryUnreadable: lambda x: f"--history {x.path}: not a history this runner can read: {x.why}",
    e.HistoryForeign: lambda x: (f"--history {x.path}: an SQLite file of another program's, not a history of "
                                 f"comparisons; it is left as it is"),
    e.HistoryNewer: lambda x: (f"--history {x.path}: a history of version {x.version}, made by a newer runner (this "
                               f"one reads up to version {x.known}); it is left as it is"),
    e.HistoryUnwritable: lambda x: (f"--history {x.path}: could not record the comparison: {x.why}; its folder is as "
                                    f"it was, and --history {x.path} --add DIR records it later"),
    e.HistoryName: lambda x: (f"--history {x.path}: a history's file name ends in {', '.join(x.suffixes[:-1])} or "
                              f"{x.suffixes[-1]} (a program given straight after --history is taken for its file: "
                              f"put the programs first)"),
    e.HistoryNeedsStore: lambda x: f"{x.option} works on a history: give --history FILE with it",
    e.AgainstLastWithPlacements: lambda _: ("--against-last runs an earlier build as it was kept, without placement "
                                            "variants of its own: it does not go with --placements"),
    e.HistoryAddsFolders: lambda _: ("--add records saved comparisons' folders: give it with --history FILE alone "
                                     "(--add DIR...), no programs and no other option"),
    e.HistoryNoMachine: lambda x: (f"--add {x.folder}: it names no machine its runs were made on, and a series is of "
                                   f"one machine's comparisons; not recorded"),
    e.HistoryEmpty: lambda x: f"--history {x.path}: no comparison is recorded in it yet",
    e.BuildUnchanged: lambda x: (f"--against-last: {x.name} is the build the history last ran"
                                 + (f" (on {history.day(x.ended)})" if x.ended else "") + ", unchanged; not run twice"),
    e.NoBuildKept: lambda x: f"--against-last: no earlier build of {x.name} is kept in {x.path}",
    e.KeptBuildGone: lambda x: (f"--against-last: the kept build of {x.name}, {x.path}, is missing or no longer "
                                f"holds the bytes it was kept for; not run"),
    # Notices.
    e.TornLineCut: lambda x: (f"{x.path}: cut off its last {x.size} bytes, a run's line cut short as it was written; "
                              f"that run is made again"),
    e.NewlineCompleted: lambda x: f"{x.path}: its last line lacked only its newline, which is now added",
    e.Finished: lambda x: (f"--resume {x.folder}: that comparison is finished ({x.runs} runs), nothing is left to run; "
                           f"its exports stand as they were written"),
    e.LeftRunningEnded: lambda x: (f"ended {plural(x.count, 'process', 'processes')} left running by a comparison "
                                   f"that was killed in {x.folder}"),
    e.HoldMissing: lambda x: ("neither a cgroup v2 of its own nor a child subreaper is allowed here, so a process "
                              "that a program starts in a session of its own can outlive its run"),
    e.TableForeign: lambda x: (f"/proc shows another pid namespace than this runner's, so runs are held by {x.held} "
                               f"alone: a process that a program starts outside it can outlive its run"),
    e.LeftRunSetAside: lambda x: (f"{x.folder}: its lock names a run left by a killed comparison, but {x.why}; "
                                  f"nothing was ended on its word"),
    e.ExportsStale: lambda x: (f"{x.folder}: {', '.join(x.names)} did not belong to its journal (a comparison killed as "
                               f"they were written?); written again"),
    e.FewerLanes: lambda x: f"{plural(x.got, 'lane')} where {x.wanted} were asked: {fewer_lanes(x)}",
    e.StraySignals: lambda x: (f"the runner was sent {', '.join(sorted(set(x.names)))} ({len(x.names)} "
                               f"time{'s' * (len(x.names) != 1)}) and went on: it takes no orders by them, and a "
                               f"program it ran may have sent them"),
    e.SignalsUntold: lambda x: (f"the runner was sent {', '.join(sorted(set(x.names)))} ({len(x.names)} "
                                f"time{'s' * (len(x.names) != 1)}) by a process that had ended before it could be told "
                                f"from a run's, and went on: a stop from the terminal, or from a process still there, "
                                f"stops it"),
    e.Unclaimed: lambda x: ((f"{x.folder}: cannot hold claims on processors: {x.why}" if x.folder else
                             "no folder could hold claims on processors (/run/lock, /tmp)")
                            + "; the lanes are chosen by idleness alone, and another comparison may choose the same"),
    e.ReadOnlyFolder: lambda x: f"{x.folder}: cannot be written; the table only, and no file written",
    e.Incomplete: lambda x: f"incomplete: {x.why}; tools/compare.py --resume {x.folder} goes on from there",
}

# The status each error ends the command with; EXIT_SETUP for any other.
STATUS = {e.JournalStopped: EXIT_JOURNAL, e.LaneSilent: EXIT_RUN_FAILED, e.SchedulerLost: EXIT_RUN_FAILED,
          e.StepFailed: EXIT_RUN_FAILED, e.ReferenceOutputFailed: EXIT_RUN_FAILED,
          e.AllLanesLost: EXIT_RUN_FAILED}


def fewer_lanes(x) -> str:
    units = x.cores or x.allowed
    if x.wanted <= units:
        return "no more processors were free of other comparisons"
    if x.cores:
        return (f"the {x.allowed} processors this process may use are {plural(x.cores, 'core')}, and a lane takes a "
                f"core, its other threads left quiet (--every-thread puts a lane on each thread)")
    return f"this process may use {plural(x.allowed, 'processor')}"


def lanes_taken(x) -> str:
    if x.allowed == 1:
        return "one processor is all this process may use: the runner shares it with the runs"
    units = x.cores or x.allowed
    why = [f"{x.held} held by other comparisons" if x.held else "", f"{x.busy} busy with other work" if x.busy else "",
           "1 left to the runner" if x.lanes + x.held + x.busy < units else ""]
    of = f"the {x.cores} cores ({x.allowed} processors)" if x.cores else f"the {x.allowed} processors"
    return f"{plural(x.lanes, 'lane')} of {of} this process may use" + (f": {', '.join(filter(None, why))}"
                                                                         if any(why) else "")


def text(said) -> str:
    """The words of an error or a notice."""
    return WORDS[type(said)](said)


def status(error: e.ComparisonError) -> int:
    return STATUS.get(type(error), EXIT_SETUP)


def stopped_text(error: e.ComparisonError) -> str:
    """Why the runs stopped, for the incomplete comparison's exports."""
    if isinstance(error, e.JournalStopped):
        room = "" if error.free is None else f" ({size_text(error.free)} free on its disk)"
        return f"stopped: {error.path}: {error.reason}{room}"
    return f"stopped: {text(error)}"


def line(said) -> str:
    """What goes on standard error: the words, after the command's name."""
    return PREFIX + (said if isinstance(said, str) else text(said))


def say(said, stream=None):
    """An error, a notice or a line of words, on standard error: one line for a pipe (what
    a script greps), and for a person at a terminal wrapped between words to its width,
    never inside a path or an option, so that a command in it can be copied whole."""
    stream = stream or sys.stderr
    try:
        text = escape.terminal(line(said))
        if stream.isatty():
            from . import table
            width = shutil.get_terminal_size((table.PIPED_WIDTH, 24)).columns
            text = "\n".join(table.wrap(text, width, break_long_words=False, subsequent_indent="  ")) or text
        print(text, file=stream, flush=True)
    except (OSError, ValueError, AttributeError):
        pass  # standard error closed or gone: there is nowhere left to say it


def statuses_text() -> str:
    """The exit statuses, as --help lists them."""
    lines = []
    for code, meaning in STATUSES:
        head = f"  {code}  "
        lines += textwrap.wrap(meaning, 80, initial_indent=head, subsequent_indent=" " * len(head))
    return "\n".join(lines)
