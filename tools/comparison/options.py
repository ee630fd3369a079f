"""The comparison's options: their parsing and checking, with the defaults and help text
taken from settings.py."""

import argparse
import math
import os
import shlex
from pathlib import Path

from . import settings as defaults
from . import errors
from .programs import TOP


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """One line for a bad option, as for every other error."""
        self.exit(errors.EXIT_SETUP, f"{self.prog}: {message} (compare.py --help lists the options)\n")


def count(minimum: int):
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(errors.must_be_at_least(minimum))
        return value
    parse.__name__ = "whole number"  # what argparse names in its error message
    return parse


def positive(text: str) -> float:
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(errors.MUST_BE_POSITIVE)
    return value


positive.__name__ = "number"


def percentage(text: str) -> float:
    value = positive(text)
    if value > 50:
        # A half-width beyond 50 % holds every ratio from half to one and a half: no answer.
        raise argparse.ArgumentTypeError(errors.PRECISION_RANGE)
    return value


percentage.__name__ = "number"


def pin(text: str) -> int | str | None:
    if text in ("none", "auto"):
        return None if text == "none" else text
    return count(0)(text)


pin.__name__ = "processor number, auto or none"


def auto_processor() -> int | None:
    """The processor runs are pinned to by default: the last one this process may use,
    which is the least likely to be the one that serves the machine's interrupts. None
    where processes cannot be pinned."""
    if not hasattr(os, "sched_getaffinity"):
        return None
    return max(os.sched_getaffinity(0))


def parser() -> argparse.ArgumentParser:
    p = Parser(
        prog="compare.py",
        description="Runs the benchmark programs round by round, in a shuffled order each round, checks every "
                    "run, and compares them by the time each reports: each program's ratio to the reference, "
                    "with a 95 % interval and a verdict (faster, slower, same, undecided). Without --rounds it "
                    "adds rounds until every ratio is settled (the same within --precision, or different with an "
                    "interval within it and a difference that shows at 99 % too) or --max-time is spent. "
                    "Each run is kept in DIR/journal.jsonl as it ends; --resume DIR goes on from there.")
    p.add_argument("programs", nargs="*", metavar="[NAME=]PROGRAM",
                   help="programs to compare: files, each named after itself unless NAME= is given, or names "
                        "of tools/programs.md (default: the deliverables and the default ones there)")
    p.add_argument("--precision", type=percentage, default=defaults.PRECISION_PCT, metavar="PCT",
                   help="the half-width asked of every ratio's interval, in per cent (default %(default)g)")
    p.add_argument("--max-time", type=positive, default=defaults.MAX_TIME_MIN, metavar="MINUTES",
                   help="the budget for counted runs, in minutes of their wall time (default %(default)g)")
    p.add_argument("--rounds", type=count(1), metavar="N",
                   help="exactly N counted rounds, whatever the precision reached")
    p.add_argument("--warmup", type=count(0), default=defaults.WARMUP_ROUNDS, metavar="N",
                   help="rounds not counted first (default %(default)s)")
    p.add_argument("--order", choices=defaults.ORDERS, default=defaults.ORDER,
                   help="each round's order: a fresh shuffle, or the programs in turn and then reversed "
                        "(default %(default)s)")
    p.add_argument("--seed", type=int, help="seed of the shuffled order (default: a new one, recorded)")
    p.add_argument("--pin", type=pin, default="auto", metavar="CPU",
                   help="run every program on this processor only; auto: the last one this process may use; "
                        "none: wherever the system puts it (default %(default)s)")
    p.add_argument("--reference", metavar="NAME",
                   help="program the ratios refer to (default: the fastest of those that never failed)")
    p.add_argument("--launcher", metavar="COMMAND",
                   help="runs each .exe, split like a shell would (default: wine where the host is not Windows)")
    p.add_argument("--timeout", type=positive, default=defaults.TIMEOUT_S, metavar="SECONDS",
                   help="longest a run may take before its process group is ended and the run counted as "
                        "failed (default %(default)g)")
    p.add_argument("--out", type=Path, metavar="DIR",
                   help="where the journal, results, report and charts go; a folder that holds a comparison "
                        "already is refused (default: a new folder in build/comparisons/, named for when it "
                        "began, with build/comparisons/latest pointing to it)")
    p.add_argument("--overwrite", action="store_true",
                   help="start afresh in an --out folder that holds a comparison, replacing it")
    p.add_argument("--wine-prefix", type=Path, default=TOP / "build" / "wineprefix", metavar="DIR",
                   help="the Wine prefix of the comparison's own (default build/wineprefix)")
    p.add_argument("--resume", type=Path, metavar="DIR",
                   help="go on with the interrupted comparison whose journal is in DIR: the same programs, "
                        "settings and order; no other option goes with it")
    return p


def processors_text(cpus) -> str:
    """Processor numbers as a reader writes them: 0-3, 8, 10-11."""
    cpus, spans = sorted(cpus), []
    for cpu in cpus:
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ", ".join(f"{a}" if a == b else f"{a}-{b}" for a, b in spans)


def check(p: argparse.ArgumentParser, args, argv: list[str]):
    """Checks what argparse cannot, and works out the processor to pin to."""
    if args.resume is not None:
        others = [a for a in argv if a.startswith("--") and a.split("=")[0] not in ("--resume",)]
        if args.programs or others:
            p.error(errors.RESUME_ALONE)
    if args.pin == "auto":
        args.pin = auto_processor()
    elif args.pin is not None:
        if not hasattr(os, "sched_setaffinity"):
            p.error(errors.PIN_NEEDS_LINUX)
        if args.pin not in os.sched_getaffinity(0):
            p.error(errors.pin_not_allowed(args.pin))
    if args.launcher is not None:
        try:
            if not shlex.split(args.launcher):
                p.error(errors.LAUNCHER_EMPTY)
        except ValueError as error:
            p.error(errors.launcher_unsplittable(args.launcher, error))


def parse(argv: list[str]):
    p = parser()
    args = p.parse_args(argv)
    check(p, args, argv)
    return p, args
