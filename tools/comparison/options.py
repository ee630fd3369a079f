"""The comparison's options: their parsing and checking, with the defaults and help text
taken from settings.py, and what they ask turned into the requests the rest of the runner
takes (Settings, NewComparison, Resuming), so that nothing below the command line reads
an option."""

import argparse
import dataclasses
import math
import os
import random
import re
import shlex
import textwrap
from pathlib import Path

from programs import TOP  # tools/programs.py

from .base import errors
from .base.errors import EXIT_GATE
from .base import settings as defaults
from .base.settings import Settings
from .base.model import SHELL
from .presenting import exports, messages, named
from .base import program_output, timing
from .running.remote import INSECURE, Remote


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """A bad option is an error like any other: the command words it and ends."""
        raise errors.BadOption(message)


def count(minimum: int, most: int | None = None):
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum or (most is not None and value > most):
            raise argparse.ArgumentTypeError(messages.must_be_at_least(minimum, most))
        return value
    parse.__name__ = "whole number"  # what argparse names in its error message
    return parse


def positive(text: str) -> float:
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(messages.MUST_BE_POSITIVE)
    return value


positive.__name__ = "number"


def percentage(text: str) -> float:
    value = positive(text)
    if value > 50:
        # A half-width beyond 50 % holds every ratio from half to one and a half: no answer.
        raise argparse.ArgumentTypeError(messages.PRECISION_RANGE)
    return value


percentage.__name__ = "number"


def at_most(most: float):
    """A positive number no greater than `most`: a bound the journal's reader holds too."""
    def parse(text: str) -> float:
        value = positive(text)
        if value > most:
            raise argparse.ArgumentTypeError(messages.must_be_at_most(most))
        return value
    parse.__name__ = "number"
    return parse


def hosts(text: str) -> tuple[str, ...]:
    names = tuple(name.strip() for name in text.split(","))
    if not all(names) or any(name.startswith("-") or any(c.isspace() for c in name) for name in names):
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of host names, split by commas")
    return names


def pattern(timed: bool):
    def parse(text: str) -> str:
        why = timing.problem(text, timed)
        if why is not None:
            raise argparse.ArgumentTypeError(f"{text!r}: {why}")
        return text
    parse.__name__ = "pattern"
    return parse


def exit_status(text: str) -> int | None:
    if text == "any":
        return None
    return count(0, 255)(text)


exit_status.__name__ = "exit status (0 to 255) or any"


def values(text: str) -> tuple[str, ...]:
    found = tuple(text.split(","))
    if not all(found):
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of values, split by commas")
    return found


def input_file(text: str) -> str:
    path = Path(text)
    if not path.is_file():
        raise argparse.ArgumentTypeError(f"{text!r} is no file to read")
    return str(path.resolve())


def out_folder(text: str) -> Path:
    if not text:
        # Path("") is the current folder: a variable left empty would write there.
        raise errors.OutEmpty()
    return Path(text)


def pin(text: str) -> defaults.Pin:
    if text in ("none", defaults.AUTO):
        return None if text == "none" else defaults.AUTO
    return count(0)(text)


pin.__name__ = "processor number, auto or none"


def version() -> str:
    """The project's version, as its build states it."""
    found = re.search(r"project\([^)]*VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text())
    return found[1] if found else "unknown"


def epilog() -> str:
    """Examples, what a program must print, the files written and the exit statuses, from
    the modules that define them."""
    statuses = messages.statuses_text()
    files = ", ".join(name for module in exports.formats() for name in module.NAMES[:1])
    files = "\n".join(textwrap.wrap(files, 78))
    return f"""examples:
  compare.py
      what tools/bench compares, to ±{defaults.PRECISION_PCT:g} % or {defaults.MAX_TIME_MIN:g} min of counted runs
  compare.py native-gcc native-clang16
      programs of tools/programs.md by name; the first is the reference
  compare.py a=build/x/prog b=/tmp/prog --rounds 20
      any two files, named as given, for exactly 20 counted rounds
  compare.py "gcc=./sort-gcc 1e6" "clang=./sort-clang 1e6" --time-from 'took ([0-9.]+) ms'
      two builds of your own program, each with its arguments, by the time it prints
  compare.py ./app-{{v}} --parameter-list v 1,2,3
      a program of each value, in one comparison
  compare.py --resume build/comparisons/latest
      go on with an interrupted comparison
  compare.py --report build/comparisons/latest
      its table and files again, with nothing run

what a run is timed by: one of this benchmark's programs (named as one of
tools/programs.md, built by this project, or a file that holds its lines) by
the time it reports, and it must read one character from standard input, print
exactly '{program_output.PASSES} iterations' then 'N primes in M ms.' ({program_output.PRIME_COUNT} primes) and nothing else,
and end with status 0; any other program by the wall clock of its whole
process, and it must end with status 0 (--exit-status); with --time-from, by
the time it prints. A .exe runs under Wine where the host is not Windows.

files written to the comparison's folder: journal.jsonl (each run as it
ends), {files}
(the charts as .txt where python3-matplotlib is missing)

exit statuses:
{statuses}"""


DESCRIPTION = (
    "Runs programs (this benchmark's, or any commands) round by round, each round on one processor (a lane, "
    "several at once), in a balanced order, checks every run, and compares them by the time each run is timed "
    "by (the time this benchmark's programs report, the wall clock of any other's whole process, or a time it "
    "prints): each program's ratio to the reference, with its interval and a verdict (faster, slower, the same, "
    "undecided). Without --rounds it adds rounds until every ratio is "
    "settled (the same within --precision, or different with an interval within it) or --max-time is "
    f"spent; the intervals hold at {(1 - defaults.ERROR) * 100:g} % whatever round it stopped at. Each run is kept in "
    "the folder's "
    "journal.jsonl as it ends; --resume goes on from there.")


def parser() -> argparse.ArgumentParser:
    # No abbreviations: the checks below go by an option's spelling, and an option added
    # later would change what an abbreviation means.
    p = Parser(
        prog="compare.py", allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=epilog(),
        description=textwrap.fill(DESCRIPTION, 78))
    p.add_argument("--version", action="version", version=f"%(prog)s (sieve-bench) {version()}")
    p.add_argument("programs", nargs="*", metavar="[NAME=]COMMAND",
                   help="programs to compare: files, commands with their arguments (quoted as one, split as a "
                        "shell would), or names of tools/programs.md (default: the deliverables and the default "
                        "ones there); each named after its file, or its command, unless NAME= is given")
    what = p.add_argument_group("what a program is, and what its runs are timed by")
    what.add_argument("--shell", action="store_true",
                      help=f"each program a shell command line, run by {SHELL} -c")
    what.add_argument("--time-from", type=pattern(True), metavar="REGEX",
                      help="time each run by what it prints: the first group of the first match of REGEX, in the "
                           "unit the pattern names after it (ms, s, us, ns, min) or a group named unit says "
                           "(default: a program of this benchmark's by the time it reports, any other by the wall "
                           "clock of its whole process)")
    what.add_argument("--wall-clock", action="store_true",
                      help="time every run by the wall clock of its whole process, whatever it prints")
    what.add_argument("--exit-status", type=exit_status, default=0, metavar="CODE",
                      help="the exit status each run must end with, or any (default %(default)s)")
    what.add_argument("--output-matches", type=pattern(False), metavar="REGEX",
                      help="each run's output must hold a match of REGEX, or the run fails by name")
    what.add_argument("--same-output", action="store_true",
                      help="each program's output must be the reference's (as it printed it in a run before the "
                           "rounds, its time aside), or the run fails by name")
    what.add_argument("--input", type=input_file, metavar="FILE",
                      help="what each run reads on standard input, from its start (default: one newline, which "
                           "this benchmark's programs wait for)")
    what.add_argument("--setup", metavar="CMD", help="a shell command run once for each program before its first run")
    what.add_argument("--prepare", metavar="CMD",
                      help="a shell command run before each run, on its processor, not timed (drop a cache, reset "
                           "a file)")
    what.add_argument("--cleanup", metavar="CMD", help="a shell command run once for each program after its last run")
    what.add_argument("--parameter-list", nargs=2, action="append", default=[], metavar=("NAME", "VALUES"),
                      help="a program of each value (split by commas) of each command, {NAME} in it replaced by the "
                           "value (and in --setup, --prepare and --cleanup); given again, every combination")
    what.add_argument("--parameter-scan", nargs=3, metavar=("NAME", "LOW", "HIGH"),
                      help="as --parameter-list, for the numbers from LOW to HIGH")
    what.add_argument("--parameter-step-size", type=positive, metavar="DELTA",
                      help="the step of --parameter-scan (default 1)")
    p.add_argument("--precision", type=percentage, default=defaults.PRECISION_PCT, metavar="PCT",
                   help="the half-width asked of every ratio's interval, in per cent (default %(default)g)")
    p.add_argument("--max-time", type=at_most(defaults.MOST_MINUTES), default=defaults.MAX_TIME_MIN, metavar="MINUTES",
                   help="the budget for counted runs, in the minutes they take: their wall time shared by "
                        "the lanes that run at once (default %(default)g), and never more than --max-rounds")
    p.add_argument("--max-rounds", type=count(defaults.MIN_ROUNDS, defaults.MOST_ROUNDS), default=defaults.MAX_ROUNDS,
                   metavar="N", help="the most counted rounds a comparison makes, however much of its budget is "
                                     "left (default %(default)s)")
    p.add_argument("--quick", action="store_true",
                   help="which is faster, and roughly by how much: stop once every ratio's interval leaves out 1 "
                        "or lies within ±the precision, however wide (with a gate, --fail-slower or --fail-faster, "
                        "the comparison stops once each interval lies wholly past or within its threshold, "
                        "quick or not)")
    p.add_argument("--rounds", type=count(1, defaults.MOST_ROUNDS), metavar="N",
                   help="exactly N counted rounds, whatever the precision reached")
    p.add_argument("--warmup", type=count(0, defaults.MOST_WARMUP), default=defaults.WARMUP_ROUNDS, metavar="N",
                   help="rounds not counted first, in each lane (default %(default)s: the table says when a "
                        "program's first runs were slower than the ones after them)")
    p.add_argument("--order", choices=defaults.ORDERS, default=defaults.ORDER,
                   help="each round's order: chained (balanced, and each lane's round begun with the program it "
                        "ran last, so that every program follows itself as often as any other and every round is "
                        "judged), balanced (every program after every other alike over a block of rounds, a "
                        "Williams square drawn at random, a ratio judged on the rounds whose two runs followed "
                        "alike), a fresh shuffle, or the programs in turn and then reversed (default %(default)s)")
    p.add_argument("--seed", type=int, help="seed of the rounds' order (default: a new one, recorded)")
    p.add_argument("--pin", type=pin, default=defaults.AUTO, metavar="CPU",
                   help="one lane, on this processor only; none: one lane, wherever the system puts it; auto: "
                        "lanes on the idlest processors no other comparison holds (default %(default)s)")
    p.add_argument("--lanes", type=count(1, defaults.MOST_LANES), metavar="N",
                   help="how many lanes run rounds at once, each on a processor of its own, every ratio made "
                        "within one lane's round (default: every quiet processor but one, at least one; 1: the "
                        "comparison in turn on one; with --cluster, on each machine)")
    p.add_argument("--every-thread", action="store_true",
                   help="a lane on every hardware thread; by default a lane takes a core, its other threads left "
                        "quiet, since two lanes on one core slow each other's runs")
    p.add_argument("--cluster", metavar="ADDRESS",
                   help="lanes on the workers of this running Dask scheduler (tls://HOST:8786, with the TLS "
                        "credentials Dask's configuration names), as many on each machine as it has quiet processors "
                        "no comparison holds, or --lanes N on each; machines of one processor kind pool their rounds")
    p.add_argument(INSECURE, action="store_true",
                   help="take a --cluster of plain tcp://, which authenticates no one: anyone who can reach it may "
                        "join a worker that makes up runs, or run code as you on its workers")
    p.add_argument("--hosts", type=hosts, metavar="HOST,...",
                   help="as --cluster, on a Dask scheduler and workers started over ssh on these hosts for the "
                        "comparison (the scheduler on the first) and ended with it")
    p.add_argument("--reference", metavar="NAME",
                   help="program the ratios refer to, fixed before any run (default: the first program)")
    # Below six units no interval reaches 95 %.
    p.add_argument("--placements", type=count(6, defaults.MOST_PLACEMENTS), metavar="K",
                   help="compare over K placements of each program's code as well as as delivered: each round "
                        "runs every program and one of its K placement variants (built by tools/build "
                        "--placements K), so that the verdict is about the compiler and not where its loops fell")
    p.add_argument("--family", action="store_true",
                   help="share the error among all the ratios, so that identical programs are called different "
                        f"in at most {defaults.ERROR * 100:g} %% of comparisons in all, instead of each ratio on its own")
    p.add_argument("--launcher", metavar="COMMAND",
                   help="runs each .exe, split like a shell would (default: wine where the host is not Windows)")
    p.add_argument("--timeout", type=positive, default=defaults.TIMEOUT_S, metavar="SECONDS",
                   help="longest a run may take before its process group is ended and the run counted as "
                        "failed (default %(default)g)")
    p.add_argument("--out", type=out_folder, metavar="DIR",
                   help="where the journal, results, report and charts go; a folder that holds a comparison "
                        "already is refused (default: a new folder in build/comparisons/, named for when it "
                        "began, with build/comparisons/latest pointing to it)")
    p.add_argument("--overwrite", action="store_true",
                   help="start afresh in an --out folder that holds a comparison, replacing it")
    p.add_argument("--wine-prefix", type=Path, default=TOP / defaults.WINE_PREFIX, metavar="DIR",
                   help="the Wine prefix of the comparison's own (default build/wineprefix)")
    p.add_argument("--resume", type=Path, metavar="DIR",
                   help="go on with the interrupted comparison whose journal is in DIR: the same programs, "
                        "settings and order; what runs them is never taken from the folder, so --launcher and "
                        "--wine-prefix go with it as the comparison began, and --fail-undecided; with --cluster or --hosts "
                        "(and --lanes) it goes on on the workers there then")
    p.add_argument("--report", type=Path, metavar="DIR",
                   help="draw the table and write the files of the comparison in DIR again from its journal, "
                        "running nothing")
    p.add_argument("--merge", type=Path, nargs="+", metavar="DIR",
                   help="one answer from several saved comparisons, one a machine (their folders, copied from "
                        "wherever they were made): each program's verdict on each machine and a line across "
                        "them; nothing is run, and the folders are only read; --out DIR writes its files")
    p.add_argument("--history", type=Path, nargs="?", const=TOP / defaults.HISTORY_FILE, metavar="FILE",
                   help="record the comparison, when it ends, in the history FILE (SQLite, named "
                        f"{', '.join(HISTORY_SUFFIXES[:-1])} or {HISTORY_SUFFIXES[-1]}; default "
                        f"{defaults.HISTORY_FILE}), its builds kept beside it in FILE.d/; with --resume or --report, "
                        "the comparison they end; given alone, with no programs and no other option, print each "
                        "series the history holds, and draw them in history.png beside it")
    p.add_argument("--add", type=Path, nargs="+", metavar="DIR",
                   help="with --history FILE alone: record saved comparisons' folders in it, running nothing")
    p.add_argument("--against-last", action="store_true",
                   help="with --history: run beside each program named the build of that name the history last "
                        "ran (as NAME@last, where its file changed since), so that the step between the two is "
                        "paired in one session, with its interval")
    # tools/bench asks which programs of the list to build, and how, before it builds any.
    p.add_argument("--print-builds", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--verbose", action="store_true",
                   help="where the progress goes to a pipe or a log, a line for every run (by default a line at "
                        "each look, and for each run that fails)")
    p.add_argument("--fail-undecided", action="store_true",
                   help="end with status 4 when a ratio is left undecided, for a CI job that wants an answer")
    p.add_argument("--fail-slower", type=at_most(defaults.MOST_SLOWER_PCT), metavar="PCT",
                   help=f"a CI job's gate: end with status {EXIT_GATE} when a program's whole interval lies above 1 + "
                        "PCT/100 against the reference (one that reaches below it does not fail, and is said); kept "
                        "by --resume")
    p.add_argument("--fail-faster", type=at_most(defaults.MOST_FASTER_PCT), metavar="PCT",
                   help=f"the same gate the other way: status {EXIT_GATE} when a whole interval lies below 1 - PCT/100")
    for module in named.formats():
        p.add_argument(module.OPTION, type=Path, metavar="FILE", dest=module.DEST, help=module.HELP)
    return p


# What a history's file is named by: a program's name or file after --history, taken for its
# FILE, is then refused rather than made a store.
HISTORY_SUFFIXES = (".sqlite", ".sqlite3", ".db")


def spelled(argv: list[str]) -> list[str]:
    """The options given, as spelt (abbreviations are off): --pin for --pin=3 too."""
    return [a.split("=")[0] for a in argv if a.startswith("--")]


def check(args, argv: list[str]):
    """Checks what argparse cannot."""
    # A resume takes everything from the journal but what is never taken from a folder: what
    # runs the programs, and where Wine keeps its prefix.
    # A comparison made in one lane may be moved to another processor (its own now held).
    exporting = tuple(module.OPTION for module in named.formats())
    allowed = {"--resume": ("--fail-undecided", "--verbose", "--launcher", "--wine-prefix", "--pin", "--cluster", "--hosts",
                            "--lanes", INSECURE, "--history", *exporting),
               "--report": ("--fail-undecided", "--history", *exporting),
               "--merge": ("--out", "--overwrite"), "--print-builds": ()}
    if args.history is not None and args.history.suffix not in HISTORY_SUFFIXES:
        raise errors.HistoryName(args.history, HISTORY_SUFFIXES)
    for option, given in (("--add", args.add), ("--against-last", args.against_last)):
        if given and args.history is None:
            raise errors.HistoryNeedsStore(option)
    if args.against_last and args.placements:
        raise errors.AgainstLastWithPlacements()
    if args.add is not None:
        if args.programs or set(spelled(argv)) - {"--add", "--history"}:
            raise errors.HistoryAddsFolders()
    alone = [(o, g) for o, g in (("--resume", args.resume), ("--report", args.report), ("--merge", args.merge))
             if g is not None]
    for option, given in alone:
        others = [a for a in spelled(argv) if a not in (option, *allowed[option])]
        if args.programs or others or len(alone) > 1:
            raise errors.GivenAlone(option, allowed[option])
    if args.pin != defaults.AUTO and args.lanes not in (None, 1):
        raise errors.LanesWithPin(args.lanes)
    if args.cluster is not None and args.hosts is not None:
        raise errors.ClusterTwice()
    if args.insecure_plain_tcp and args.cluster is None:
        raise errors.ClusterInsecureUnasked(INSECURE)
    if args.pin != defaults.AUTO and (args.cluster is not None or args.hosts is not None):
        raise errors.ClusterWithPin()
    if args.resume is not None and args.lanes is not None and args.cluster is None and args.hosts is None:
        raise errors.ResumeLanesHere()
    if isinstance(args.pin, int):
        if not hasattr(os, "sched_setaffinity"):
            raise errors.PinNeedsLinux()
        if args.pin not in os.sched_getaffinity(0):
            raise errors.PinNotAllowed(args.pin)
    if args.time_from is not None and args.wall_clock:
        raise errors.TimedTwice()
    if args.parameter_step_size is not None and args.parameter_scan is None:
        raise errors.StepWithoutScan()
    parameters_of(args)
    remote = args.cluster is not None or args.hosts is not None
    for option, given in (("--shell", args.shell), ("--setup", args.setup), ("--prepare", args.prepare),
                          ("--cleanup", args.cleanup), ("--input", args.input), ("--same-output", args.same_output)):
        if remote and given:
            raise errors.ClusterLocalOnly(option)
    if args.launcher is not None:
        try:
            if not shlex.split(args.launcher):
                raise errors.LauncherEmpty()
        except ValueError as error:
            raise errors.LauncherUnsplittable(args.launcher, str(error)) from None


def shows_history(args, argv: list[str]) -> bool:
    """--history alone: no programs, no other option; the series it holds are shown."""
    return args.history is not None and not args.programs and set(spelled(argv)) == {"--history"}


def parse(argv: list[str]):
    """The options given, checked; raises errors.ComparisonError for a bad one."""
    args = parser().parse_args(argv)
    check(args, argv)
    # Whether --pin was given, not left at its default: a resume keeps its own unless told.
    args.pin_given = "--pin" in spelled(argv)
    args.shows_history = shows_history(args, argv)
    return args


@dataclasses.dataclass(frozen=True)
class Launching:
    """What runs the programs: worked out again from the command line at every start, a
    resume's too, and never taken from a folder."""
    launcher: tuple[str, ...] | None  # --launcher split; None: each program's own way
    wine_prefix: str  # resolved


@dataclasses.dataclass(frozen=True)
class NewComparison:
    settings: Settings  # in one lane: the lanes claimed put it in theirs; its timing's `by` AUTO where not asked
    specs: tuple[str, ...]  # the programs as given; none: the list's defaults
    launching: Launching
    out: Path | None  # None: a folder of its own under build/comparisons
    overwrite: bool
    lanes: int | None  # as asked (on each machine of a cluster); None: every quiet processor but one
    remote: Remote | None = None  # lanes on a Dask cluster's workers instead of here
    shell: bool = False  # each program a shell command line
    parameters: tuple[tuple[str, tuple[str, ...]], ...] = ()  # (name, values): a program of each
    history: Path | None = None  # the store the comparison is recorded in, where one is named
    against_last: bool = False  # each program run beside the build of its name the store last ran


@dataclasses.dataclass(frozen=True)
class Resuming:
    out: Path
    launching: Launching
    pin: defaults.Pin  # where its one lane goes on, where pin_given; else where it was
    pin_given: bool
    remote: Remote | None = None
    lanes: int | None = None  # on each machine of the cluster


def launching(args) -> Launching:
    return Launching(tuple(shlex.split(args.launcher)) if args.launcher is not None else None,
                     str(args.wine_prefix.resolve()))


def settings_of(args) -> Settings:
    """A new comparison's settings, from its options, in one lane."""
    return Settings(
        seed=args.seed if args.seed is not None else random.SystemRandom().randrange(2**32),
        warmup=args.warmup, rounds=args.rounds, min_rounds=defaults.MIN_ROUNDS, max_rounds=args.max_rounds,
        precision=args.precision / 100, max_time_s=args.max_time * 60, order=args.order,
        alike=defaults.judged_alike(args.order), pin=None,
        timeout_s=args.timeout, reference=args.reference, wine_prefix=launching(args).wine_prefix,
        family=args.family, placements=args.placements or 0, every_thread=args.every_thread,
        fail_slower=None if args.fail_slower is None else args.fail_slower / 100, quick=args.quick,
        fail_faster=None if args.fail_faster is None else args.fail_faster / 100, timing=timing_of(args),
        input=args.input, setup=args.setup, prepare=args.prepare, cleanup=args.cleanup).pinned(args.pin)


def timing_of(args) -> timing.Timing:
    """How the runs are timed, as asked: AUTO where the programs decide (session.new)."""
    by = timing.PRINTED if args.time_from is not None else timing.WALL if args.wall_clock else timing.AUTO
    return timing.Timing(by, args.time_from, args.exit_status, args.output_matches, args.same_output)


def parameters_of(args) -> tuple[tuple[str, tuple[str, ...]], ...]:
    """Each parameter's name and values, in the order given: the lists, then the scan."""
    given = [(name, values(text)) for name, text in args.parameter_list]
    if args.parameter_scan is not None:
        name, low, high = args.parameter_scan
        try:
            low, high, step = float(low), float(high), args.parameter_step_size or 1.0
        except ValueError:
            raise errors.BadScan(name, "LOW and HIGH are numbers") from None
        if not (math.isfinite(low) and math.isfinite(high)) or high < low or (high - low) / step > 10**4:
            raise errors.BadScan(name, "LOW is at most HIGH, and the scan at most 10000 steps")
        count_ = int(round((high - low) / step + 1e-9)) + 1
        whole = all(float(v).is_integer() for v in (low, step))
        given.append((name, tuple(f"{low + n * step:.0f}" if whole else f"{low + n * step:g}"
                                  for n in range(count_))))
    names = [name for name, _ in given]
    if len(set(names)) != len(names) or not all(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", n) for n in names):
        raise errors.BadScan(",".join(names), "each parameter has a name of its own, of letters, digits and _")
    return tuple(given)


def remote_of(args) -> Remote | None:
    if args.cluster is not None:
        return Remote(f"--cluster {args.cluster}", address=args.cluster, insecure=args.insecure_plain_tcp)
    if args.hosts is not None:
        return Remote(f"--hosts {','.join(args.hosts)}", hosts=args.hosts)
    return None


def new_comparison(args) -> NewComparison:
    return NewComparison(settings_of(args), tuple(args.programs or ()), launching(args), args.out, args.overwrite,
                         args.lanes, remote_of(args), args.shell, parameters_of(args), args.history,
                         args.against_last)


def exports_of(args) -> dict:
    """The files the user named for each export format (--export-json FILE, ...)."""
    return {module: getattr(args, module.DEST) for module in named.formats() if getattr(args, module.DEST) is not None}


def resuming(args) -> Resuming:
    return Resuming(args.resume, launching(args), args.pin, args.pin_given, remote_of(args), args.lanes)
