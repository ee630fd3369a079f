"""The gate a CI job sets on a comparison: a program fails it only where its ratio's whole
interval lies past the threshold, never on the estimate alone, so that noise cannot fail a
good build. An interval that reaches across the threshold is said as such: the comparison
could not tell at the precision it reached. Pure: figures in, figures out.

The intervals are those the verdicts rest on, so that with --family the gate holds for
every ratio together, as they do."""

import dataclasses
import enum

from .analysis import Analysis
from .stats import Ratio


class Side(enum.StrEnum):
    SLOWER = "slower"  # --fail-slower: a ratio wholly above 1 + its share fails
    FASTER = "faster"  # --fail-faster: a ratio wholly below 1 - its share fails


@dataclasses.dataclass(frozen=True)
class Finding:
    name: str
    side: Side
    past: bool  # wholly past the threshold: fails; otherwise reaching across it: untold
    threshold: float  # the ratio it was held to: 1.05 for --fail-slower 5
    ratio: Ratio
    reference: str


def judge(analysis: Analysis, slower: float | None, faster: float | None) -> tuple[Finding, ...]:
    """What the gate finds of each ratio: `slower` and `faster` are shares (0.05 for 5 %),
    None where that side has no gate. A ratio wholly within its thresholds is not listed."""
    limits = [(Side.SLOWER, 1 + slower)] if slower is not None else []
    limits += [(Side.FASTER, 1 - faster)] if faster is not None else []
    found = []
    for result in analysis.results:
        ratio = result.judged or result.ratio
        if ratio is None or result.name == analysis.reference:
            continue
        for side, limit in limits:
            past = ratio.bounded and (ratio.low > limit if side is Side.SLOWER else ratio.high < limit)
            across = not ratio.bounded or ratio.low <= limit <= ratio.high
            if past or across:
                found.append(Finding(result.name, side, past, limit, ratio, analysis.reference))
    return tuple(found)


def failed(findings: tuple[Finding, ...]) -> bool:
    return any(f.past for f in findings)
