"""Shared by the runner's tests: the comparison package on the path, the recorded real
outputs, and fake programs run through a fake launcher."""

import json
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOOLS = HERE.parents[1] / "tools"
sys.path.insert(0, str(TOOLS))

# Real output of a native build (LF) and of a deliverable under Wine (CR LF).
RECORDED = {name: (HERE / "recorded" / f"{name}.stdout").read_bytes() for name in ("native-gcc", "tarn64")}

FAKE_LAUNCHER = [sys.executable, str(HERE / "fake_program.py")]


def good_output(ms="{ms}", newline="\r\n"):
    """The two lines; without a time, the fake puts in the one its "ms" says. A fake's
    process lives some 30 ms or more, so times up to 20 ms need no sleep to be possible."""
    return f"50000 iterations{newline}5133 primes in {ms} ms.{newline}"


@pytest.fixture
def fake(tmp_path):
    """make(name, **behaviour) writes a fake program and returns its path."""
    def make(name, **behaviour):
        path = tmp_path / f"{name}.exe"
        path.write_text(json.dumps(behaviour))
        return path
    return make
