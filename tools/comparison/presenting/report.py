"""The comparison in words, shared by the terminal and the exports: the table's cells, the
answer a sentence a program, the notes and lines under the table, the failures, and each
program's summary record. Every function returns text or plain data and prints nothing."""

import math
from collections.abc import Sequence

from ..deciding import sampling, stats
from ..deciding.analysis import Analysis, ProgramResult
from ..deciding.stats import Verdict
from ..records.model import Program
from ..running.checks import shown
from ..settings import Settings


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


def ratio_text(result: ProgramResult) -> str:
    if result.verdict == Verdict.REFERENCE:
        return "1 (reference)"
    if result.ratio is None:
        return "-"
    r = result.ratio
    if math.isinf(r.high):
        return f"{r.value:.3f} (no interval)"
    return f"{r.value:.3f} ({r.low:.3f}–{r.high:.3f})"


def verdict_word(result: ProgramResult) -> str:
    return "-" if result.verdict is None else str(result.verdict)


def verdict_text(result: ProgramResult, analysis: Analysis) -> str:
    if result.verdict == Verdict.REFERENCE:
        return "reference"
    if result.ratio is None:
        return "-"
    return phrase(result.ratio, result.verdict, analysis.precision)


def answer(result: ProgramResult, analysis: Analysis) -> str | None:
    """The verdict on one program in a sentence, with its figure and interval."""
    ratio, reference, asked = result.ratio, analysis.reference, f"±{analysis.precision * 100:g} %"
    if ratio is None or result.verdict == Verdict.REFERENCE:
        return None
    if result.verdict in (Verdict.SLOWER, Verdict.FASTER):
        by, low, high = difference(ratio, result.verdict)
        return f"{result.name} is {result.verdict} than {reference} by {by} % ({low}–{high} %)"
    if result.verdict == Verdict.SAME:
        return (f"{result.name} takes the same time as {reference} within {asked} "
                f"({pct(ratio.low - 1)} to +{pct(ratio.high - 1)} %)")
    if math.isinf(ratio.high):
        return f"{result.name}: too few rounds yet for an interval at the confidence asked ({ratio.rounds})"
    if ratio.half_width > analysis.precision:
        busy = " on a busy machine" if result.busy_runs else ""
        return (f"{result.name}: too noisy to tell at {asked}: ±{pct(ratio.half_width)} % reached{busy}; "
                f"run on a quiet machine, or with a longer --max-time")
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


def over_placements_answer(result: ProgramResult, analysis: Analysis) -> str | None:
    """Over placements: as delivered, over placements with its verdict, and the spread."""
    over = result.over
    if over is None:
        return None
    delivered = f"{result.ratio.value:.3f} as delivered" if result.ratio else "no ratio as delivered"
    return (f"{result.name} against {analysis.reference}: {delivered}; over {over.slots} placements "
            f"{over.ratio.value:.3f}, {phrase(over.ratio, result.verdict, analysis.precision)}; placement alone "
            f"moves {result.name} by {over.spread:.0%} (fastest at {over.fastest} bytes, slowest at {over.slowest})")


def answer_lines(analysis: Analysis) -> list[str]:
    """The answer, a sentence a program, before anything else is said of it."""
    if len(analysis.results) == 1:
        return [f"{analysis.results[0].name} was timed alone: there is no other program to give a ratio to"]
    if analysis.reference_problem:
        return [f"no ratios: {analysis.reference_problem}"]
    if any(r.over for r in analysis.results):
        lines = [line for line in (over_placements_answer(r, analysis) for r in analysis.results) if line]
        return lines + ["The verdicts over placements are about the compilers: where the linker happened to put "
                        "the code is averaged out of them; as delivered, it is not."]
    return [line for line in (answer(r, analysis) for r in analysis.results) if line]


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


def notes(result: ProgramResult, analysis: Analysis) -> str:
    found = list(result.warnings)
    if result.busy_runs:
        found.append(f"{result.busy_runs} run{'s' * (result.busy_runs != 1)} on a busy machine")
    if result.set_aside:
        found.append(f"{result.set_aside} round{'s' * (result.set_aside != 1)} set aside")
    found += [f"failed: {f.error}" for f in result.failures[:1]]
    if result.name == analysis.reference and analysis.reference_problem:
        found.append("reference: " + analysis.reference_problem)
    return "; ".join(found)


def table_title(analysis: Analysis, settings: Settings) -> str:
    """What the table shows, and how to read its intervals."""
    title = f"Reported time of {passes_text(analysis)}, by median"
    if not any(r.ratio is not None for r in analysis.results):
        return title
    together = "all together" if settings.family else "each"
    level = f"{(1 - settings.error) * 100:g} %"
    holds = (f"with its {level} interval" if not sampling.has_looks(settings) else
             f"with an interval that holds it at {level} ({together}) whatever round the sampling stopped at")
    return f"{title}; each ratio is the time over {analysis.reference}'s, {holds}"


def footer_lines(analysis: Analysis) -> list[str]:
    """What goes under the table: what was checked, and what to distrust."""
    lines = [analysis.checked]
    if analysis.busy:
        lines.append(analysis.busy)
    return lines


def failure_lines(analysis: Analysis) -> list[str]:
    """Each failed run with the program's name and what it actually printed, shortened."""
    lines = []
    for r in analysis.results:
        for run in r.failures:
            when = "warm-up round" if run.round == 0 else f"round {run.round}"
            lines.append(f"{r.name} failed in {when}: {run.error}; "
                         f"stdout {shown(run.stdout.kept, run.stdout.size)}, "
                         f"stderr {shown(run.stderr.kept, run.stderr.size)}")
    return lines


def sampling_text(settings: Settings) -> str:
    if settings.rounds is not None:
        how = f"{settings.rounds} counted rounds"
    elif settings.placements:
        budget = f"{settings.max_time_s / 60:g} min of runs were spent, " if settings.max_time_s else ""
        how = (f"counted rounds in whole cycles of {settings.placements}, one for each placement, until "
               f"{budget}at most {settings.max_rounds} rounds")
    else:
        budget = f", at most {settings.max_time_s / 60:g} min of runs" if settings.max_time_s else ""
        how = (f"counted rounds until every ratio was settled at ±{settings.precision * 100:g} % "
               f"({settings.min_rounds} to {settings.max_rounds} rounds{budget})")
    pin = f"pinned to processor {settings.pin}" if settings.pin is not None else "not pinned"
    return (f"{how} after {settings.warmup} warm-up, in a {settings.order} order each round "
            f"(seed {settings.seed}), {pin}")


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


def method_lines(settings: Settings, ratios: int = 1) -> list[str]:
    """How the comparison sampled and decided, a point a line; `ratios`, how many programs
    were compared with the reference."""
    interval = ("the Hodges-Lehmann estimate of the rounds' log ratios with the signed-rank test's interval"
                if settings.interval == stats.SIGNED_RANK else "the median of the rounds' log ratios with the sign "
                "test's interval")
    level, error = f"{(1 - settings.error) * 100:g} %", f"{settings.error * 100:g} %"
    share = f"{error} for all the ratios together" if settings.family else f"{error} for each ratio"
    family = family_line(settings, ratios)
    fixed = "the rounds were fixed" if settings.rounds is not None else "the sampling ran to its budget"
    first = [settings.min_rounds]
    while len(first) < 4:
        first.append(sampling.next_look(first[-1] + 1, settings.min_rounds))
    looks = (f"Each interval is at {level}: {fixed}, so there was one look, at the end."
             if not sampling.has_looks(settings) else
             f"The error allowed, {share}, is split over the looks at {', '.join(map(str, first))}, ... "
             f"rounds and the one that ended the sampling, so that each interval holds its ratio at {level} "
             f"whatever look that was.")
    return [f"- Each round runs every program once in a shuffled order; a ratio is the program's time over the "
            f"reference's in the same round, as {interval}, exact whatever the noise's shape: the shuffle makes "
            f"each round's sign a fair coin for programs that take the same time.",
            f"- Faster or slower: the interval leaves out 1. The same: it lies within ±{settings.precision * 100:g} %. "
            f"Undecided: neither.",
            f"- {looks}"] + ([f"- {family}"] if family else []) + ([
            f"- Over placements: each round also runs one of each program's {settings.placements} placement "
            f"variants (the same code, moved), each once a cycle of {settings.placements} rounds; the ratio over "
            f"placements comes from the {settings.placements} placements, each the median of its rounds, so that "
            f"its interval holds what placement does as well as the machine's noise."] if settings.placements else [])


def cell(value) -> str:
    """A CSV cell: empty for a missing figure, numbers without float noise."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def ratio_record(ratio: stats.Ratio | None) -> dict | None:
    return None if ratio is None else {"value": ratio.value, "low": ratio.low, "high": ratio.high,
                                       "half_width": ratio.half_width, "rounds": ratio.rounds,
                                       "confidence": ratio.confidence}


def summary_record(result: ProgramResult, analysis: Analysis) -> dict:
    """A program's figures and verdict: a record of results.json, and a row of summary.csv.
    Its history: 1, to the set_aside count; 2, the ratio's confidence, the answer and,
    over placements, the ratio over them and the spread (the verdict is then theirs)."""
    s, ratio, over = result.summary, result.ratio, result.over
    if result.verdict == Verdict.REFERENCE:
        # The reference's ratio to itself is 1 by definition, with no uncertainty.
        ratio = stats.Ratio(1.0, 1.0, 1.0, s.runs)
    return {
        "program": result.name, "reference": result.name == analysis.reference,
        "runs": 0 if s is None else s.runs, "failures": len(result.failures),
        "median_ms": s and s.median, "min_ms": s and s.minimum, "max_ms": s and s.maximum,
        "mean_ms": s and s.mean, "stdev_ms": s and s.stdev, "cv": s and s.cv,
        "outliers_ms": list(s.outliers) if s else [],
        "ratio": ratio_record(ratio),
        "over_placements": None if over is None else {"ratio": ratio_record(over.ratio), "slots": over.slots,
                                                      "spread": over.spread, "fastest_offset": over.fastest,
                                                      "slowest_offset": over.slowest},
        "verdict": result.verdict, "settled": result.settled,
        "verdict_text": verdict_text(result, analysis) if result.verdict else None,
        "answer": over_placements_answer(result, analysis) if over else answer(result, analysis),
        "wall_median_s": result.wall_median_s, "launch_overhead_ms": result.launch_overhead_ms,
        "busy_runs": result.busy_runs, "set_aside": result.set_aside, "warnings": list(result.warnings),
    }
