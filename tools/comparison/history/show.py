"""--history FILE with no programs: each series the history holds, as a table a series and
history.png beside the store."""

import sys
from pathlib import Path

from ..base import errors
from ..deciding import series
from ..presenting import escape, exports, history as words, messages, ui
from ..presenting.drawing import MISSING, pyplot
from ..records.history_store import Store


def picture_path(path: Path) -> Path:
    return path.with_name(f"{path.stem}.png")


def show(path: Path) -> int:
    with Store(path) as store:
        kept = store.comparisons()
    if not kept:
        messages.say(errors.HistoryEmpty(path))
        return 0
    found = series.series(kept)
    for line in words.lines(found, series.paired_same_builds(kept), ui.width_of(sys.stdout), ui.PROSE_WIDTH):
        print(escape.terminal(line))
    plt = pyplot()
    if plt is None:
        ui.show_line(f"no picture drawn: {MISSING}")
        return 0
    drawn = picture_path(path)
    try:
        exports.write_whole(drawn, words.picture(plt, found))
    except OSError as error:
        raise errors.ExportUnwritable(drawn, error.strerror or str(error)) from None
    ui.show_line(f"drew the series in {drawn}")
    return 0
