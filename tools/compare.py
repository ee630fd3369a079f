#!/usr/bin/python3
"""Compares the benchmark programs side by side: tools/compare.py --help.

It runs under the system interpreter on purpose: its progress bar, table and chart come
from Debian's python3-rich and python3-matplotlib, which another python3 cannot import.
Without them it prints plain text and draws the chart as text."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from comparison.running import signals  # noqa: E402  (needs the path above)

# Before anything that starts a thread (a statistics library's pool of them, at its import):
# every thread holds back the signals the runner takes with their senders, since one that
# came to a thread that did not would be handled there, with no sender, or end the runner.
signals.hold_back()

from comparison.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
