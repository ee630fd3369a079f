"""The comparison in words, shared by the terminal and the exports: what will run, the
table's cells, the answer a sentence a program, the notes and lines under the table, the
failures and the method. The figures are the deciding layer's and the design's own words
are the design's; every function here returns text and prints nothing."""

import math
from collections.abc import Sequence

from ..deciding import analysis as analysis_module, carry, gate, sampling, stats
from ..deciding.analysis import Analysis, ProgramResult
from ..deciding.pairing import BUSY, QUIET_ROUNDS_NEEDED
from ..deciding.stats import Verdict
from ..base.model import START_RUNS, Machine, Program, Run
from ..base.program_output import PRIME_COUNT, shown
from ..base.settings import Settings
from ..base import timing


def pct(x: float) -> str:
    return f"{x * 100:.1f}"


def difference(ratio: stats.Ratio, verdict: Verdict) -> tuple[str, str, str]:
    """How much slower or faster a ratio says, and its interval's two ends, as per cents:
    the one place where a ratio becomes a difference, for every text that states one."""
    if verdict == Verdict.FASTER:
        return pct(1 - ratio.value), pct(1 - ratio.high), pct(1 - ratio.low)
    return pct(ratio.value - 1), pct(ratio.low - 1), pct(ratio.high - 1)


def plural(count: int, word: str, words: str | None = None) -> str:
    return f"{count} {word if count == 1 else words or word + 's'}"


def passes_text(analysis: Analysis) -> str:
    """The unit of every time shown: the passes the programs announced."""
    if len(analysis.passes) == 1:
        return f"{analysis.passes[0]} passes"
    return f"each program's own passes ({', '.join(map(str, analysis.passes))})"


def ms(value: float) -> str:
    """A time in milliseconds as the table and the lines show it: a benchmark's whole
    number as it reported it, a time of the wall clock or printed to four figures."""
    if float(value * 2).is_integer() and abs(value) < 1e7:
        return f"{value:g}"  # a benchmark's whole times, and their medians
    for least, digits in ((1000, 0), (100, 1), (10, 2), (1, 3)):
        if abs(value) >= least:
            return f"{value:.{digits}f}"
    return f"{value:.4g}"


def times_text(analysis: Analysis) -> str:
    """What the times shown are: each program's report of its passes, the wall clock of its
    whole process, or the time it printed."""
    by = analysis.timing.by
    if by == timing.WALL:
        return "Wall time of each run's whole process"
    if by == timing.PRINTED:
        return f"Time each run printed (--time-from {analysis.timing.pattern!r})"
    return f"Reported time of {passes_text(analysis)}"


def ratio_cell(ratio: stats.Ratio | None, verdict: Verdict | None) -> str:
    """A ratio with its interval, as the table shows it."""
    if verdict == Verdict.REFERENCE:
        return "1 (reference)"
    if ratio is None:
        return "-"
    if math.isinf(ratio.high):
        return f"{ratio.value:.3f} (no interval)"
    return f"{ratio.value:.3f} ({ratio.low:.3f}–{ratio.high:.3f})"


def ratio_text(result: ProgramResult) -> str:
    """The ratio paired in rounds."""
    return ratio_cell(result.ratio, result.verdict)


FAILED = "failed"


def verdict_word(result: ProgramResult) -> str:
    """A program that failed says so whatever its rounds before the failure gave."""
    if result.failures:
        return FAILED
    return "-" if result.verdict is None else str(result.verdict)


def when_text(run) -> str:
    return "warm-up round" if run.round == 0 else f"round {run.round}"


def verdict_text(result: ProgramResult, analysis: Analysis) -> str:
    """The verdict in a few words, with the figure of the ratio it rests on."""
    if result.verdict == Verdict.REFERENCE:
        return "reference"
    if result.judged is None:
        return "-"
    if result.verdict == Verdict.BY_PROCESSOR and result.apart is not None:
        return f"by processor: {result.apart.low:.3f} to {result.apart.high:.3f}"
    return phrase(result.judged, result.verdict, analysis.precision)


def answer(result: ProgramResult, analysis: Analysis) -> str | None:
    """The verdict on one program in a sentence, with its figure and interval."""
    ratio, reference, asked = result.ratio, analysis.reference, f"±{analysis.precision * 100:g} %"
    if result.failures and result.name != reference:
        return f"{result.name} failed in {when_text(result.failures[0])} (below), so it has no verdict"
    if ratio is None or result.verdict == Verdict.REFERENCE:
        return None
    if result.verdict == Verdict.BY_PROCESSOR and result.apart is not None:
        apart = result.apart
        return (f"{result.name} differs between processors: {apart.low:.3f} to {apart.high:.3f} times "
                f"{reference}'s time on its {apart.processors} processors; no one ratio holds for them all, and "
                f"{ratio.value:.3f}, the ratio over them, is only their average")
    spread = "" if result.apart is None else \
        (f"; by more on some of its {result.apart.processors} processors than on others ({result.apart.low:.3f} to "
         f"{result.apart.high:.3f} times {reference}'s time)")
    spread += moved_text(result)
    if result.verdict in (Verdict.SLOWER, Verdict.FASTER):
        by, low, high = difference(ratio, result.verdict)
        return f"{result.name} is {result.verdict} than {reference} by {by} % ({low}–{high} %){spread}"
    if result.verdict == Verdict.SAME:
        return (f"{result.name} takes the same time as {reference} within {asked} "
                f"({pct(ratio.low - 1)} to +{pct(ratio.high - 1)} %){moved_text(result)}")
    if math.isinf(ratio.high):
        return f"{result.name}: too few rounds yet for an interval at the confidence asked ({ratio.rounds})"
    if ratio.half_width > analysis.precision:
        busy = " on a busy machine" if result.busy_runs else ""
        more = "in more lanes (it had one), " if analysis.lanes == 1 else ""
        return (f"{result.name}: too noisy to tell at {asked}: ±{pct(ratio.half_width)} % reached{busy}; "
                f"run {more}on a quiet machine, or with a longer --max-time")
    return (f"{result.name}: too close to call at {asked}: between {pct(ratio.low - 1)} and "
            f"+{pct(ratio.high - 1)} %; a longer --max-time would tell")


def phrase(ratio: stats.Ratio, verdict: Verdict, precision: float) -> str:
    """A verdict and its figure, in a few words."""
    if verdict in (Verdict.SLOWER, Verdict.FASTER):
        by, low, high = difference(ratio, verdict)
        return f"{verdict} by {by} % ({low}–{high} %)"
    if verdict == Verdict.SAME:
        return f"the same within ±{precision * 100:g} %"
    if math.isinf(ratio.high):
        return "undecided: no interval yet"
    if ratio.half_width > precision:
        return f"undecided: ±{pct(ratio.half_width)} % reached, ±{precision * 100:g} % asked"
    # As narrow as asked, but off centre: it holds 1 and reaches past one side of the band.
    return f"undecided: {pct(ratio.low - 1)} to +{pct(ratio.high - 1)} % reaches past ±{precision * 100:g} %"


def answer_lines(analysis: Analysis, design) -> list[str]:
    """The answer, a sentence a program, before anything else is said of it."""
    if len(analysis.results) == 1:
        return [f"{analysis.results[0].name} was timed alone: there is no other program to give a ratio to"]
    if analysis.reference_problem:
        return [f"no ratios: {reference_problem_text(analysis.reference_problem)}"]
    lines = [line for line in (design.words.answer(r, analysis) for r in analysis.results) if line]
    return lines + design.words.closing_lines() if lines else lines


REFERENCE_PROBLEMS = {
    analysis_module.NOT_COMPARED: "no program named {name!r} to compare against",
    analysis_module.FAILED: "the reference {name} failed a run, so no ratios are given",
    analysis_module.NO_RUNS: "the reference {name} has no counted runs yet, so no ratios are given",
}


def reference_problem_text(problem: analysis_module.ReferenceProblem) -> str:
    return REFERENCE_PROBLEMS[problem.kind].format(name=problem.name)


CAUTIONS = {
    stats.FEW_RUNS: lambda runs, needed: f"only {plural(runs, 'run')}, {needed} needed to trust a comparison",
    stats.NOISY: lambda cv, limit: f"noisy: CV {cv:.1%} > {limit:.0%}",
    stats.OUTLIERS: lambda *values: outliers_text(values),
    stats.FIRST_APART: lambda: "its first rounds' ratios stood apart from the ones after them: --warmup 1 leaves "
                               "them out",
    stats.NO_RUNS: lambda: "no counted runs",
}


# Up to this many outliers are each said; more, their count and their extremes.
OUTLIERS_LISTED = 5


def outliers_text(values) -> str:
    if len(values) <= OUTLIERS_LISTED:
        return "outliers: " + ", ".join(f"{ms(x)} ms" for x in values)
    return f"{len(values)} outliers, {ms(min(values))} to {ms(max(values))} ms"


def caution_text(caution: stats.Caution) -> str:
    return CAUTIONS[caution.kind](*caution.figures)


def cautions_text(result: ProgramResult) -> list[str]:
    return [caution_text(c) for c in result.cautions]


def processor_text(machine: Machine) -> str:
    """The machine's processor as exactly as /proc/cpuinfo names it."""
    cpu = dict(machine.cpu)
    model = cpu.get("model") or machine.cpu_model
    stepping = (f" (family {cpu['family']}, model {cpu.get('model_number')}, stepping {cpu.get('stepping')}, "
                f"microcode {cpu.get('microcode')})" if cpu.get("family") else "")
    return f"{model}{stepping}"


def machine_text(machine: Machine) -> str:
    """The machine in a line: its processor as exactly as /proc/cpuinfo names it, the
    kernel and Wine."""
    wine = f", {machine.wine}" if machine.wine else ""
    return f"{processor_text(machine)}, {machine.cpu_count} logical processors; {machine.os}{wine}"


def build_text(program: Program) -> str:
    """How a program was built, as its build recorded it; empty where it did not."""
    build = program.build or {}
    if not build.get("compiler_version"):
        return ""
    compiler = build.get("compiler_banner") or f"{build['compiler_id']} {build['compiler_version']}"
    parts = [compiler, f"for {build['target']}" if build.get("target") else "",
             f"{build['thread_model']} threads" if build.get("thread_model") else "",
             build.get("cxx_runtime", "")]
    flags = " ".join(filter(None, (build.get("cxx_flags"), build.get("extra_flags"))))
    return ", ".join(filter(None, parts)) + (f"; {flags}" if flags else "")


def builds_text(programs: Sequence[Program]) -> dict[str, str]:
    return {p.name: build_text(p) for p in programs if build_text(p)}


def medians_note(result: ProgramResult) -> str | None:
    """Where dividing the two medians gives what the ratio's interval leaves out, why."""
    ratio, medians = result.judged, result.medians_ratio
    if ratio is None or medians is None or not ratio.bounded or ratio.low <= medians <= ratio.high:
        return None
    return (f"its median over the reference's is {medians:.3f}, outside the ratio's interval: the ratio pairs "
            f"each round's runs, so that what the machine's speed did between rounds cancels")


def notes(result: ProgramResult, analysis: Analysis) -> str:
    found = cautions_text(result)
    found += [note for note in (medians_note(result),) if note]
    if result.busy_runs:
        found.append(f"{plural(result.busy_runs, 'run')} on a busy machine")
    if result.set_aside:
        found.append(f"{plural(result.set_aside, 'round')} set aside")
    found += [f"failed: {f.error}" for f in result.failures[:1]]
    if result.name == analysis.reference and analysis.reference_problem:
        found.append("reference: " + reference_problem_text(analysis.reference_problem))
    return "; ".join(found)


def table_title(analysis: Analysis, design) -> str:
    """What the table shows, and how to read its intervals."""
    title = f"{times_text(analysis)}, by median"
    if not any(r.ratio is not None for r in analysis.results):
        return title
    settings = design.settings
    together = "all together" if settings.family else "each"
    level = f"{(1 - settings.error) * 100:g} %"
    holds = (f"with its {level} interval" if not design.rule.has_looks else
             f"with an interval that holds it at {level} ({together}) whatever round the sampling stopped at")
    pairs = "from the rounds whose two runs followed alike" if analysis.judged_alike else "from every round's pair"
    return f"{title}; each ratio is the time over {analysis.reference}'s in the same round, {pairs}, {holds}"


def checks_text(checked: analysis_module.Checked, timed: timing.Timing) -> str:
    """What a good run did, as the checks asked it."""
    if timed.benchmark:
        what = [f"printed {' or '.join(map(str, checked.passes))} iterations and {PRIME_COUNT} primes, status 0"]
    else:
        what = ["ended with status " + ("any" if timed.status is None else str(timed.status))]
        if timed.by == timing.PRINTED:
            what.append("printed its time")
    if timed.matches is not None:
        what.append(f"printed what {timed.matches!r} matches")
    if timed.same:
        what.append("printed the reference's output")
    return ", ".join(what[:-1]) + (" and " if len(what) > 1 else "") + what[-1]


def checked_line(checked: analysis_module.Checked, timed: timing.Timing = timing.Timing()) -> str:
    """What the checks saw, so that a reader knows the programs worked, not only how fast."""
    if not checked.runs:
        return "no run was made"
    line = f"{plural(checked.runs, 'run')} checked: "
    what = checks_text(checked, timed)
    if checked.good == checked.runs:
        line += ("each " if checked.runs > 1 else "it ") + what
    else:
        line += f"{checked.good} {what}; {checked.runs - checked.good} failed (listed below)"
    if checked.uncounted:
        line += (f"; {checked.uncounted} of them made past the rounds the figures end at, kept in the journal "
                 f"and not counted")
    return line


def busy_line(busy: analysis_module.Busy) -> str:
    """The warning for runs on a busy machine, saying what became of them: set aside from
    the ratios, or kept in those that had too few rounds without them."""
    where = (f"over {BUSY:.0%} of a run's own processor went to other work" if busy.pinned else
             f"the other processors were over {BUSY:.0%} busy")
    line = f"busy machine: {where} during {busy.runs} of {busy.counted} counted runs"
    if busy.kept:
        return (line + f"; kept in the ratio{'s' * (len(busy.kept) != 1)} of {', '.join(busy.kept)}, which would have "
                f"rested on too few rounds without them (fewer than {QUIET_ROUNDS_NEEDED}, or than an interval at its "
                f"confidence needs): their times may be slow")
    if busy.set_aside:
        return line + "; the rounds they were in are set aside from the ratios"
    return line + "; their times may be slow"


def cost_line(cost: analysis_module.Cost) -> str:
    """Where the lanes' time went, so that a user sees what the machine gave and what of it
    the figures rest on."""
    from .progress import minutes
    share = (lambda seconds: f"{seconds / cost.total_s:.0%}") if cost.total_s > 0 else (lambda seconds: "0%")
    parts = [(cost.warmup_s, "warm-up"), (cost.past_s, "runs past the end"),
             (cost.failed_s, "failed runs"), (cost.stopped_s, "runs stopped unfinished"),
             (cost.between_s, "between runs")]
    lanes = ", then ".join(f"{plural(count, 'lane')} × {minutes(seconds)}" if len(cost.spans) > 1 or count > 1
                           else minutes(seconds) for count, seconds in cost.spans)
    return (f"time: {lanes}, of which {share(cost.counted_s)} went to the runs the figures count"
            + "".join(f", {share(seconds)} to {what}" for seconds, what in parts if seconds > 0.005 * cost.total_s))


def carried_text(carried: carry.Carried, others: str) -> str:
    if carried.ratio >= 1:
        return (f"a run after {carried.after} took {pct(carried.ratio - 1)} % longer ({pct(carried.low - 1)} to "
                f"{pct(carried.high - 1)} %) than after {others}")
    return (f"a run after {carried.after} took {pct(1 - carried.ratio)} % less time ({pct(1 - carried.high)} to "
            f"{pct(1 - carried.low)} %) than after {others}")


def moved_text(result: ProgramResult) -> str:
    """A verdict's words where what runs carried to the next ones moves it."""
    moved = result.moved
    if not result.moves_verdict:
        return ""
    return (f"; but what runs carried to the next ones moves this ratio by {signed_pct(moved.ratio - 1)} % "
            f"({signed_pct(moved.low - 1)} to {signed_pct(moved.high - 1)} %), enough to change its verdict: a carry "
            f"that falls on some programs more than others or lasts two runs, which no order cancels")


def signed_pct(share: float) -> str:
    return f"{'+' if share >= 0 else '−'}{pct(abs(share))}"


def carry_line(found: carry.Carry, judged_alike: bool, chained: bool = False) -> str:
    """What a run left to the next on its processor, where the runs could tell, and what
    the ratios were judged on for it."""
    if not found.shown:
        each = "each program's " if len(found.carried) > 1 else ""
        return f"carry-over from one run to the next: none shows ({each}within ±{pct(found.widest)} %)"
    judged = ("; so each ratio rests on the rounds whose two runs followed alike, which it does not move"
              if judged_alike else
              "; the order puts every program after each as often, itself too, so it moves no ratio where it falls "
              "on every program alike (a verdict it moves says so)" if chained else
              "; the ratios were judged on every round, and may be moved by it")
    # Of two programs, the one is set against the other; of more, against the typical one.
    others = found.carried[0].against if len(found.carried) == 1 else "the others"
    return "carry-over from one run to the next: " + "; ".join(carried_text(c, others) for c in found.shown) + judged


# A process's start is said to weigh on a program's time from this share of it on.
START_WEIGHS = 0.01


def start_line(analysis: Analysis, machine: Machine | None) -> str | None:
    """What starting a process takes, where the runs are timed by the wall clock, and how
    much of the fastest program's time it is: part of every time, it draws each ratio
    toward 1."""
    if analysis.timing.by != timing.WALL or machine is None:
        return None
    if machine.start_ms is None:
        return "starting a process is part of each time, and was not measured here (under a launcher)"
    line = f"starting a process takes {ms(machine.start_ms)} ms here (an empty command's median over {START_RUNS} runs)"
    medians = [r.summary.median for r in analysis.results if r.summary is not None]
    if not medians:
        return line
    fastest = min(analysis.results, key=lambda r: r.summary.median if r.summary else math.inf)
    share = machine.start_ms / fastest.summary.median
    if share < START_WEIGHS:
        return line + f": under {START_WEIGHS:.0%} of any program's time"
    return (line + f": part of each time, it is {pct(share)} % of {fastest.name}'s, and draws each ratio toward 1 "
            f"as much")


def ghz(khz: int | None) -> str:
    return "?" if khz is None else f"{khz / 1e6:.2g}"


def state_line(machine: Machine) -> str:
    """The processor's frequency policy as the comparison began, and advice where it makes
    timings move; the runner changes none of it."""
    state = machine.state
    if state is None:
        return "the processor's frequency policy is not given here (no cpufreq in /sys, as in many VMs)"
    boost = {True: "boost on", False: "boost off", None: "boost not said"}[state.boost]
    driver = f" ({state.driver})" if state.driver else ""
    limits = f", {ghz(state.min_khz)}–{ghz(state.max_khz)} GHz" if state.min_khz or state.max_khz else ""
    top = f" of {ghz(state.top_khz)}" if state.top_khz and state.top_khz != state.max_khz else ""
    line = f"frequency policy: governor {state.governor}{driver}, {boost}{limits}{top}"
    if not state.moves:
        return line
    why = ["the governor, which follows the load" if state.governor not in state.STEADY else "",
           "boost, which follows the temperature and the other cores' load" if state.boost else ""]
    return (f"{line}: timings move with {', and with '.join(filter(None, why))}, more than many compiler flags move "
            f"them; for steadier ones, the performance governor and boost off (cpupower frequency-set -g "
            f"performance), which the runner never sets itself")


def footer_lines(analysis: Analysis, machine: Machine | None = None) -> list[str]:
    """What goes under the table: what was checked, what the time went to, what starting a
    process weighs, the processor's frequency policy, and what to distrust."""
    start = start_line(analysis, machine)
    # A machine's record of before the state was read holds neither it nor the cores.
    read = machine is not None and (machine.state is not None or machine.cores is not None)
    return ([checked_line(analysis.checked, analysis.timing)] + ([cost_line(analysis.cost)] if analysis.cost else [])
            + ([start] if start else []) + ([state_line(machine)] if read else [])
            + ([carry_line(analysis.carry_over, analysis.judged_alike, analysis.chained)] if analysis.carry_over else [])
            + ([busy_line(analysis.busy)] if analysis.busy else []))


def failure_lines(analysis: Analysis) -> list[str]:
    """Each failed run with the program's name and what it actually printed, shortened;
    runs that failed alike (a program's warm-up in every lane at once) said once."""
    lines = []
    for r in analysis.results:
        alike: dict[tuple, list[Run]] = {}
        for run in r.failures:
            alike.setdefault((run.error, run.stdout.kept, run.stderr.kept), []).append(run)
        for runs in alike.values():
            run = runs[0]
            more = f" ({plural(len(runs) - 1, 'more run')} alike)" if len(runs) > 1 else ""
            lines.append(f"{r.name} failed in {when_text(run)}: {run.error}{more}; "
                         f"stdout {shown(run.stdout.kept, run.stdout.size)}, "
                         f"stderr {shown(run.stderr.kept, run.stderr.size)}")
    return lines


ORDER_WORDS = {"chained": "a chained order (balanced, and each lane's round begun with the program it ran last)",
               "balanced": "a balanced order (every program after every other alike, block by block)",
               "shuffled": "a shuffled order each round", "alternate": "the programs in turn, then reversed"}


def order_text(settings) -> str:
    return ORDER_WORDS.get(settings.order, f"a {settings.order} order")


THREADS = {2: "two threads", 3: "three threads", 4: "four threads"}


def lanes_text(settings, machine: Machine | None = None) -> str:
    """Where the runs were made: in lanes (one a core, where the machine's cores have
    threads more than one), on one processor, or wherever the system put them."""
    if settings.lanes > 1:
        cores, count = machine and machine.cores, machine and machine.cpu_count
        if not settings.every_thread and cores and count and count > cores:
            threads = f" of {THREADS.get(count // cores, f'{count // cores} threads')}" if count % cores == 0 else ""
            return f"in {settings.lanes} lanes, one a core: {count} processors are {cores} cores{threads}"
        return f"in {settings.lanes} lanes, each on a processor of its own"
    if isinstance(settings.pinning, int):
        return f"pinned to processor {settings.pinning}"
    return "not pinned" if settings.pinning is None else "in one lane, pinned to one processor"


def sampling_text(design) -> str:
    settings = design.settings
    warmup = f"after {plural(settings.warmup, 'warm-up round')}" if settings.warmup else "with no warm-up"
    return (f"{design.words.sampling_text()} {warmup}, in {order_text(settings)} (seed "
            f"{settings.seed}), {lanes_text(settings)}")


def family_line(settings: Settings, ratios: int) -> str | None:
    """What several verdicts mean together: the chance that identical programs get at least
    one false difference among them, at most the sum of the ratios' errors."""
    if ratios < 2:
        return None
    error = f"{settings.error * 100:g} %"
    if settings.family:
        return (f"The {ratios} ratios share the error (--family): identical programs get a false difference in at "
                f"most {error} of comparisons in all.")
    return (f"Each of the {ratios} ratios has its own {error}: identical programs get at least one false difference "
            f"in at most {min(ratios * settings.error, 1) * 100:g} % of comparisons; --family holds that to {error}.")


def method_lines(design, ratios: int = 1) -> list[str]:
    """How the comparison sampled and decided, a point a line; `ratios`, how many programs
    were compared with the reference."""
    settings = design.settings
    interval = ("the Hodges-Lehmann estimate of the rounds' log ratios with the signed-rank test's interval"
                if settings.interval == stats.SIGNED_RANK else "the median of the rounds' log ratios with the sign "
                "test's interval")
    level, error = f"{(1 - settings.error) * 100:g} %", f"{settings.error * 100:g} %"
    share = f"{error} for all the ratios together" if settings.family else f"{error} for each ratio"
    family = family_line(settings, ratios)
    return ([f"- Each round runs every program once, in {order_text(settings)}, on one processor (a lane); a ratio "
            f"is the program's time over the reference's in the same round, as {interval}: the programs' places drawn "
            f"at random make each round's sign a fair coin for programs that take the same time, whatever the noise's "
            f"shape.",
            f"- Faster or slower: the interval leaves out 1. The same: it lies within ±{settings.precision * 100:g} %. "
            f"Undecided: neither.",
            f"- {design.words.looks_text(level, share)}"] + ([f"- {family}"] if family else []) + alike_lines(settings)
            + design.words.method_lines())


def alike_lines(settings: Settings) -> list[str]:
    """What the order does with what a run leaves to the next on its processor."""
    if settings.order == "chained" and not settings.alike:
        return ["- Each lane's round begins with the program the lane ran last, so that every program follows each "
                "as often, itself too: what a run leaves to the next there (a warm cache, a clock) falls on every "
                "program alike and moves no ratio, and every round is judged; a carry that falls on some programs "
                "more than others, or lasts two runs, is said on the verdicts it moves."]
    if not settings.alike:
        return []
    return ["- A ratio rests on the rounds whose two runs followed alike on their processor (the same program, or "
            "neither of the two), so that what a run leaves to the next there (a warm cache, a clock) moves no ratio; "
            "the line under the table says what the runs show of it."]


def peak_line(analysis: Analysis) -> str:
    """What was measured of memory, for the method."""
    if not analysis.peak_measured:
        return ("Peak memory: not measured: this kernel gives the runner's cgroups no memory controller (cgroup v2's "
                "memory.peak)")
    where = "shown in the table, since two programs' differ by more than their runs vary" if analysis.peak_differs \
        else "in results.json and runs.csv; no two programs' differ by more than their runs vary"
    return (f"Peak memory: the most each run's processes held at once, as its cgroup counted it (a Wine program's "
            f"leaves out its Wine server's); {where}")


def reached_text(analysis: Analysis) -> str | None:
    """The widest of the ratios not settled, against the precision asked."""
    open_ratios = [r.judged for r in analysis.results if r.judged is not None and not r.settled
                   and r.verdict != Verdict.REFERENCE]
    if not open_ratios:
        return None
    widest = max(open_ratios, key=lambda ratio: ratio.half_width if ratio.bounded else math.inf)
    reached = f"±{pct(widest.half_width)} %" if widest.bounded else "no interval"
    return f"{reached} reached, ±{analysis.precision * 100:g} % asked"


def decided_text(analysis: Analysis) -> str:
    """How many verdicts were decided, before what the precision reached says: a budget spent
    short of the precision asked has often decided every verdict all the same."""
    judged = [r for r in analysis.results if r.verdict not in (None, Verdict.REFERENCE) and not r.failures]
    decided = sum(r.verdict != Verdict.UNDECIDED for r in judged)
    if decided == len(judged):
        return "every verdict decided" if len(judged) > 1 else "its verdict decided"
    return f"{decided} of {len(judged)} verdicts decided" if len(judged) > 1 else "its verdict undecided"


def ending_text(why: str, analysis: Analysis, design, runs) -> str:
    """Why a comparison that ran to its own end ended, in a line."""
    # Counted, not the highest number: a round lost with its lane's machine is no round.
    rounds = sampling.counted_rounds(runs)
    reached = reached_text(analysis)
    beyond = f": {decided_text(analysis)}; {reached}" if reached else ", every ratio settled"
    settings = design.settings
    if why == sampling.SETTLED:
        return f"every ratio settled at ±{settings.precision * 100:g} % by round {rounds}"
    if why == sampling.ANSWERED:
        asked = "its direction decided, as --quick asks" if settings.quick else \
            "an interval wholly past or within the gate's threshold"
        return f"every ratio had {asked}, by round {rounds}{f' ({reached})' if reached else ''}"
    if why == sampling.BUDGET:
        return f"the budget of {settings.max_time_s / 60:g} min of runs was spent at round {rounds}{beyond}"
    if why == sampling.ROUNDS:
        return f"the {plural(rounds, 'round')} asked were run"
    if why == sampling.LAST_ROUND:
        return f"the most rounds it may make ({rounds}) were run{beyond}"
    problem = analysis.reference_problem
    if why == sampling.REFERENCE_FAILED or (problem is not None and problem.kind == analysis_module.FAILED):
        return f"the reference {analysis.reference} failed, and no ratio can be given without it"
    # The reference may have no run yet: the others failed first in the first round.
    failed = [r.name for r in analysis.results if r.failures and r.name != analysis.reference]
    if failed:
        return f"{', '.join(failed)} failed, and nothing was left to compare with the reference"
    return "every program but the reference failed: nothing was left to compare"


def end_line(comparison) -> str | None:
    """How the comparison ended, for the top of the screen's results and of report.md."""
    if comparison.incomplete:
        return f"Incomplete: {comparison.incomplete}."
    if comparison.why:
        # The rounds its figures are of: lanes make rounds past the look that ended it, kept
        # and not counted, and "by round 84" beside 79 runs a program would not add up.
        return f"Ended: {ending_text(comparison.why, comparison.analysis, comparison.design, comparison.counted())}."
    return None


def resuming(made: int, lanes_now: int, lanes_then: int, intro_now: str) -> str:
    """The first line of a resume: the runs already made, and the lanes it goes on in where
    they are not those it ran in (`intro_now`, its first line in the lanes it has now)."""
    elsewhere = f", going on in {plural(lanes_now, 'lane')} where it ran in {lanes_then}" \
        if lanes_now != lanes_then else ""
    return f"resuming: {plural(made, 'run')} already made{elsewhere}; {intro_now}"


def intro(design, machine: Machine | None = None) -> str:
    """The first line: what will run, against what, until when, and where."""
    names = design.rule.compared
    if len(names) == 1:
        what = f"timing {names[0]} alone: with no other program there is no ratio to give"
    else:
        why = "as asked" if design.settings.reference is not None else "the first named"
        what = f"comparing {plural(len(names), 'program')} against {design.rule.reference({})} ({why})"
    settings = design.settings
    warmup = plural(settings.warmup, "warm-up round") if settings.warmup else "no warm-up"
    if settings.warmup and settings.lanes > 1 and settings.lane_warmup is not None:
        warmup = f"{plural(settings.lane_warmup, 'warm-up round')} in each lane"
    return design.words.intro(what, warmup, lanes_text(settings, machine))


def pace(course) -> str:
    """Said once the warm-up has shown the pace: how long a round takes, what the budget or
    the rounds asked come to, and the most the comparison can take."""
    from .progress import minutes
    settings = course.design.settings
    lanes = f" in each of {course.lanes} lanes" if course.lanes > 1 else ""
    took = f"a round takes about {minutes(course.round_s)}{lanes}"
    if settings.rounds is not None or settings.max_time_s is None:
        return f"{took}: the {plural(course.rounds, 'round')} take about {minutes(course.bound_s())}"
    capped = f" (the most it makes: --max-rounds)" if course.rounds >= settings.max_rounds else ""
    return (f"{took}: the budget of {settings.max_time_s / 60:g} min comes to about {plural(course.rounds, 'round')}"
            f"{capped}, fewer where every ratio settles sooner; at most about {minutes(course.bound_s())} in all")


def change_text(change) -> str:
    """What a decision changed in the estimate, and why."""
    from .progress import NARROWING, PACE, minutes
    said = []
    if change.settled:
        said.append(f"{', '.join(change.settled)} settled and run{'s' * (len(change.settled) == 1)} no more")
    if change.why == NARROWING:
        said.append(f"the ratios' narrowing so far points to the check at round {change.rounds}")
    elif change.why == PACE:
        said.append(f"the runs go {'quicker' if change.rounds > change.was else 'slower'} than the pace estimated")
    elif change.why is not None and change.at >= change.was:
        said.append(f"not settled at round {change.was} as the ratios' narrowing pointed to: to the budget's end")
    elif change.why is not None:
        said.append("the ratios' narrowing now points past the budget: to its end")
    rounds = f"about {plural(change.rounds, 'round')} in all" + (f" now (was {change.was})" if change.why else "")
    return f"{'; '.join(said)}: {rounds}, about {minutes(change.seconds_left)} left"


def sure_text(confidence: float) -> str:
    """A confidence in per cent, to as many digits as it takes never to read "100 %": a
    late check is 99.9995 % sure, and "100 % sure" would be false."""
    for digits in range(4, 10):
        text = f"{confidence * 100:.{digits}g}"
        if float(text) < 100 or confidence >= 1:
            return text
    return text


def look_lines(analysis: Analysis, design, round_number: int) -> list[str]:
    """What a check of the ratios found: how sure each interval is there, each ratio's
    half-width against the one asked, and when the next check comes."""
    cells = []
    confidence = None
    for r in analysis.results:
        if r.name == analysis.reference or r.ratio is None or r.failures:
            continue
        confidence = r.ratio.confidence
        width = f"±{pct(r.ratio.half_width)} %" if r.ratio.bounded else "no interval yet"
        cells.append(f"{r.name} {width}" + (f" settled ({r.verdict})" if r.settled else ""))
    if not cells:
        return []
    asked = f"±{analysis.precision * 100:g} % asked"
    if design.rule.has_looks:
        later = [look for look in design.rule.looks if look > round_number]
        strict = f"{sure_text(confidence)} % sure, as a check before the end must be, so wider than at the end"
        after = f"; next check at round {later[0]}" if later else ""
        return [f"checked at round {round_number}, {strict}; against {analysis.reference}, {asked}: "
                f"{', '.join(cells)}{after}"]
    return [f"after round {round_number}, {sure_text(confidence)} % sure, against {analysis.reference}, {asked}: "
            f"{', '.join(cells)}"]


def gate_lines(findings: Sequence[gate.Finding], settings: Settings) -> list[str]:
    """The gate's answer, a line a program it found past or across a threshold; one line
    that it passed where it found none."""
    if not findings:
        sides = [f"slower by more than {settings.fail_slower * 100:g} %" if settings.fail_slower else None,
                 f"faster by more than {settings.fail_faster * 100:g} %" if settings.fail_faster else None]
        return [f"gate passed: no program's interval lies wholly {' or '.join(s for s in sides if s)}"]
    lines = []
    for f in findings:
        share = abs(f.threshold - 1) * 100
        cell = ratio_cell(f.ratio, None)
        if f.past:
            where = "above" if f.side is gate.Side.SLOWER else "below"
            lines.append(f"gate failed: {f.name} is {f.side} than {f.reference} by more than {share:g} %: "
                         f"{cell}, wholly {where} {f.threshold:g}")
        else:
            reached = "no interval yet" if not f.ratio.bounded else f"±{pct(f.ratio.half_width)} % reached"
            lines.append(f"gate not failed: {f.name} against {share:g} % {f.side}: could not tell at the precision "
                         f"reached ({reached}): {cell} reaches across {f.threshold:g}")
    return lines
