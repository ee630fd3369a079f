"""chart.png: every program's runs on one time axis, fastest at the top. Without
matplotlib the same picture is drawn as text."""

from collections.abc import Sequence
from pathlib import Path

from .results import ProgramResult
from .runner import Run


def counted_samples(results: Sequence[ProgramResult], runs: Sequence[Run]) -> list[tuple[str, list[int]]]:
    """(name, reported milliseconds of its counted runs) for each program with any, in
    the results' order."""
    samples = [(r.name, [run.reported_ms for run in runs if run.program == r.name and run.counted])
               for r in results]
    return [(name, values) for name, values in samples if values]


def text_chart(results: Sequence[ProgramResult], runs: Sequence[Run], width: int = 60) -> str:
    """One line per program, each run a mark on a shared axis and M at the median."""
    samples = counted_samples(results, runs)
    if not samples:
        return "no counted runs to chart\n"
    low = min(min(v) for _, v in samples)
    high = max(max(v) for _, v in samples)
    span = max(high - low, 1)
    label = max(len(name) for name, _ in samples)
    lines = []
    for (name, values), result in zip(samples, (r for r in results if r.summary)):
        line = [" "] * (width + 1)
        for v in values:
            line[round((v - low) / span * width)] = "|"
        line[round((result.summary.median - low) / span * width)] = "M"
        lines.append(f"{name:<{label}}  {''.join(line)}")
    lines.append(f"{'':<{label}}  {low} ms{'':>{max(width - len(str(low)) - len(str(high)) - 4, 1)}}{high} ms")
    return "\n".join(lines) + "\n"


def write_png(results: Sequence[ProgramResult], runs: Sequence[Run], path: Path, title: str) -> bool:
    """Draws the chart into path; False, having written nothing, when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")  # no display: the chart only goes to a file
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    samples = counted_samples(results, runs)
    names = [name for name, _ in samples][::-1]  # matplotlib draws the first row at the bottom
    values = [v for _, v in samples][::-1]
    fig, ax = plt.subplots(figsize=(9, 1.2 + 0.6 * max(len(names), 1)), dpi=120)
    if samples:
        ax.boxplot(values, vert=False, widths=0.5, showfliers=False,
                   medianprops={"color": "tab:red", "linewidth": 2})
        ax.set_yticks(range(1, len(names) + 1), names)
        for row, v in enumerate(values, start=1):
            # Runs spread a little across their row so that equal times stay visible.
            offsets = [row + ((i % 5) - 2) * 0.05 for i in range(len(v))]
            ax.scatter(v, offsets, s=14, color="tab:blue", alpha=0.7, zorder=3)
    ax.set_xlabel("reported time for 50000 passes (ms)")
    ax.set_title(title)
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True
