"""Each design's words and table columns beside its rule (designs/): how a comparison of
that design is said (its first line, its method, its answer) and what its table and
exports show of a program, read from the result alone; and a comparison's design, its
rule with these, as the rest of the runner is given it. A rule knows none of its words:
a new design is its rule in designs/, its words and columns here, and a line in WORDS."""

import dataclasses
import math
from collections.abc import Sequence

from .. import designs
from ..base.model import Program
from ..base.settings import Settings
from ..deciding import sampling, stats
from ..designs.placements import OverPlacements, Spread
from ..designs.plain import PlainRule
from . import report, table


class PlainWords:
    """How a comparison of the plain design is said: its first line, its method, its answer."""

    def __init__(self, rule: PlainRule):
        self.rule, self.settings = rule, rule.settings

    def intro(self, what: str, warmup: str, lanes: str) -> str:
        """The first line: what will run, against what (`what`), and until when."""
        settings = self.settings
        if settings.rounds is not None:
            return f"{what}: {warmup}, then {report.plural(settings.rounds, 'counted round')}; {lanes}"
        until = "has its direction decided (--quick)" if settings.quick else \
            f"is settled at ±{settings.precision * 100:g} %" + (", or wholly past or within its gate," if
                                                               sampling.gate_limits(settings) else "")
        return (f"{what}: {warmup}, then rounds until every ratio {until} or {settings.max_time_s / 60:g} min of "
                f"counted runs are spent; {lanes}")

    def sampling_text(self) -> str:
        """How many rounds it ran, and until what."""
        settings = self.settings
        if settings.rounds is not None:
            return f"{settings.rounds} counted rounds"
        budget = f", at most {settings.max_time_s / 60:g} min of runs" if settings.max_time_s else ""
        return (f"counted rounds until every ratio was settled at ±{settings.precision * 100:g} % "
                f"({settings.min_rounds} to {settings.max_rounds} rounds{budget})")

    def looks_text(self, level: str, share: str) -> str:
        """When the ratios were looked at, and what that does to each interval."""
        if not self.rule.has_looks:
            return f"Each interval is at {level}: the rounds were fixed, so there was one look, at the end."
        first = list(self.rule.looks[:4])
        return (f"The error allowed, {share}, is split over the looks at {', '.join(map(str, first))}, ... rounds "
                f"and the one that ended the sampling, so that each interval holds its ratio at {level} whatever "
                f"look that was.")

    def method_lines(self) -> list[str]:
        """The method's points of this design's own, after those every design shares."""
        return []

    def answer(self, result, analysis) -> str | None:
        return report.answer(result, analysis)

    def closing_lines(self) -> list[str]:
        """What the answer ends with, after a line a program."""
        return []


class PlainColumns:
    """The plain design's table columns, and its fields of the exports: what a program's
    result shows, read from the result alone."""
    JUDGED = ""  # what the verdict's ratio is, where it is not the one paired in rounds
    columns = table.COLUMNS

    def secondary(self, result) -> tuple[str, stats.Ratio] | None:
        """A ratio to draw beside the one the verdict rests on, with what it is."""
        return None

    def record(self, result) -> dict:
        """A program's summary record's fields of this design's own."""
        return {}

    def cells(self, result) -> dict:
        """Its cells of summary.csv's columns of a design's own."""
        return {}


class PlacementWords(PlainWords):
    """How a comparison over placements is said."""

    def intro(self, what: str, warmup: str, lanes: str) -> str:
        settings = self.settings
        until = (report.plural(settings.rounds, "counted round") if settings.rounds is not None else
                 f"whole cycles of {settings.placements} rounds until {settings.max_time_s / 60:g} min of counted "
                 f"runs are spent")
        return (f"{what}, as delivered and over {settings.placements} placements of each: {warmup}, then "
                f"{until}, each round every program and one of its placements; {lanes}")

    def sampling_text(self) -> str:
        settings = self.settings
        if settings.rounds is not None:
            return super().sampling_text()
        budget = f"{settings.max_time_s / 60:g} min of runs were spent, " if settings.max_time_s else ""
        return (f"counted rounds in whole cycles of {settings.placements}, one for each placement, until "
                f"{budget}at most {settings.max_rounds} rounds")

    def looks_text(self, level: str, share: str) -> str:
        fixed = "the rounds were fixed" if self.settings.rounds is not None else "the sampling ran to its budget"
        return f"Each interval is at {level}: {fixed}, so there was one look, at the end."

    def method_lines(self) -> list[str]:
        k = self.settings.placements
        return [f"- Over placements: each round also runs one of each program's {k} placement variants (the same "
                f"code, moved), each once a cycle of {k} rounds; the ratio over placements comes from the {k} "
                f"placements, each the median of its rounds, so that its interval holds what placement does as "
                f"well as the machine's noise."]

    def answer(self, result, analysis) -> str | None:
        """As delivered, over placements with its verdict, and the spread."""
        over = result.extra
        if over is None:
            return None
        delivered = f"{result.ratio.value:.3f} as delivered" if result.ratio else "no ratio as delivered"
        return (f"{result.name} against {analysis.reference}: {delivered}; over {over.slots} placements "
                f"{over.ratio.value:.3f}, {report.phrase(over.ratio, result.verdict, analysis.precision)}; "
                f"{spread_text(result.name, over)}")

    def closing_lines(self) -> list[str]:
        return ["The verdicts over placements are about the compilers: where the linker happened to put the code "
                "is averaged out of them; as delivered, it is not."]


class PlacementColumns(PlainColumns):
    """Over placements: the ratio over placements judged, as delivered beside it, and the
    placements' spread."""
    JUDGED = "over placements"

    columns = (
        table.COLUMNS[0], table.COLUMNS[1],
        table.Column("over placements", lambda r, a: report.ratio_cell(r.judged, r.verdict), True, None),
        table.COLUMNS[3],
        table.Column("as delivered", lambda r, a: report.ratio_text(r), True,
                     lambda r, a: f"as delivered {report.ratio_text(r)}" if r.ratio else ""),
        table.Column("placement spread", lambda r, a: spread_cell(r.extra), True,
                     lambda r, a: f"placement moves it by {spread_cell(r.extra)}" if r.extra else ""),
    )

    def secondary(self, result) -> tuple[str, stats.Ratio] | None:
        return ("as delivered", result.ratio) if result.ratio is not None else None

    def record(self, result) -> dict:
        over = result.extra
        return {"over_placements": None if over is None else {
            "ratio": over.ratio.to_record(), "slots": over.slots, "spread": over.spread,
            "fastest_offset": over.fastest, "slowest_offset": over.slowest}}

    def cells(self, result) -> dict:
        over = result.extra
        if over is None:
            return {}
        return {"over_ratio": over.ratio.value, "over_low": over.ratio.low, "over_high": over.ratio.high,
                "placement_spread": over.spread}


def spread_cell(over: Spread | None) -> str:
    """The table's word on placement: its spread where it is beyond the noise."""
    if over is None:
        return "-"
    if over.between is None or over.between.p is None:
        return "too few runs"
    return f"{over.spread:.0%}" if over.beyond_noise else "within noise"


def spread_text(name: str, over: Spread) -> str:
    """What placement alone does to a program, said only as far as its runs hold it."""
    between = over.between
    if between is None or between.p is None:
        return (f"with {between.runs if between else 0} run a placement, placement's own part in {name}'s time "
                f"cannot be told from the machine's noise")
    if not over.beyond_noise:
        return (f"its placements differ no more than the machine's noise makes with {between.runs} runs a placement "
                f"({p_text(between.p)}): placement's part in {name}'s time is not told apart here")
    return (f"placement alone moves {name} by {over.spread:.0%} from its fastest placement to its slowest (at "
            f"{over.fastest} and {over.slowest} bytes), about ±{math.expm1(between.sd):.0%} a placement with the "
            f"noise taken out (beyond the noise: {p_text(between.p)})")


def p_text(p: float) -> str:
    return "p < 0.001" if p < 0.001 else f"p {p:.2g}"


@dataclasses.dataclass(frozen=True)
class Design:
    """A comparison's design, its three parts together."""
    rule: PlainRule
    words: PlainWords
    columns: PlainColumns

    @property
    def settings(self) -> Settings:
        return self.rule.settings

    @property
    def programs(self) -> tuple[Program, ...]:
        return self.rule.programs


# Each rule's words and columns; a kind of a rule not here is said as the rule it is a kind of.
WORDS = ((OverPlacements, PlacementWords, PlacementColumns), (PlainRule, PlainWords, PlainColumns))


def of(settings: Settings, programs: Sequence[Program]) -> Design:
    """The design a comparison of these programs with these settings is made to."""
    rule = designs.rule_of(settings, programs)
    words, columns = next((w, c) for kind, w, c in WORDS if isinstance(rule, kind))
    return Design(rule, words(rule), columns())
