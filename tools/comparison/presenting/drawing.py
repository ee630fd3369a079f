"""Shared by the two charts: matplotlib where it is installed, and the text axis that
stands in for it where it is not."""

import io


def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")  # no display: the charts only go to files
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


def png(plt, fig) -> bytes:
    data = io.BytesIO()
    fig.tight_layout()
    fig.savefig(data, format="png", bbox_inches="tight", pad_inches=0.15)  # the legend below the axis too
    plt.close(fig)
    return data.getvalue()


def empty(ax, message: str):
    """A chart with nothing to draw says so, instead of drawing an empty axis."""
    ax.axis("off")
    ax.text(0.5, 0.5, message, transform=ax.transAxes, ha="center", va="center", fontsize="large", color="dimgray")


def axis_line(label: int, low: float, high: float, width: int, unit: str, digits: int) -> str:
    left, right = f"{low:.{digits}f}{unit}", f"{high:.{digits}f}{unit}"
    return f"{'':<{label}}  {left}{'':>{max(width - len(left) - len(right) + 1, 1)}}{right}"


MISSING = "python3-matplotlib is missing"
