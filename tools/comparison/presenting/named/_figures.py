"""Each program's figures as the named exports give them, in seconds as hyperfine gives
its own: the times each counted run is compared by, their summary, the processor time its
processes took, their exit statuses, its parameters, and the comparison's own figures
beside them (its ratio to the reference, its interval, its verdict)."""

import dataclasses
import statistics

from ...deciding.stats import Verdict


@dataclasses.dataclass(frozen=True)
class Figures:
    name: str
    command: str
    times: tuple[float, ...]  # seconds, each counted run's
    user: float | None
    system: float | None
    exit_codes: tuple[int | None, ...]
    parameters: dict
    ratio: float | None
    low: float | None
    high: float | None
    verdict: str | None
    reference: bool

    @property
    def mean(self) -> float | None:
        return statistics.fmean(self.times) if self.times else None

    @property
    def stddev(self) -> float | None:
        return statistics.stdev(self.times) if len(self.times) > 1 else None

    @property
    def median(self) -> float | None:
        return statistics.median(self.times) if self.times else None

    @property
    def min(self) -> float | None:
        return min(self.times) if self.times else None

    @property
    def max(self) -> float | None:
        return max(self.times) if self.times else None


def figures(comparison) -> list[Figures]:
    """Every program's, in the order of the comparison's table."""
    programs = {p.name: p for p in comparison.programs}
    made = []
    for result in comparison.analysis.results:
        program = programs[result.name]
        runs = [r for r in comparison.runs if r.program == result.name and comparison.counts(r) and r.error is None]

        def mean_of(field):
            found = [getattr(r, field) for r in runs if getattr(r, field) is not None]
            return statistics.fmean(found) if found and len(found) == len(runs) else None
        ratio = result.judged or result.ratio
        reference = result.verdict == Verdict.REFERENCE
        bounded = ratio is not None and ratio.bounded
        made.append(Figures(result.name, program.command_text, tuple(r.reported_ms / 1000 for r in runs),
                            mean_of("user_s"), mean_of("system_s"), tuple(r.status for r in runs),
                            dict(program.parameters), 1.0 if reference else ratio and ratio.value,
                            1.0 if reference else (ratio.low if bounded else None),
                            1.0 if reference else (ratio.high if bounded else None),
                            None if result.verdict is None else str(result.verdict), reference))
    return made
