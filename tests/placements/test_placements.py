"""The placement variants of a build, read back with objdump: each moves the hot pass by
its offset and changes nothing else about it, and the one with no padding puts it where
the program as delivered has it."""

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from studies import disassembly  # noqa: E402  (needs the path above)


def pytest_generate_tests(metafunc):
    if "variant" in metafunc.fixturenames:
        info = json.loads((Path(metafunc.config.getoption("--binary-dir")) / "build-info.json").read_text())
        metafunc.parametrize("variant", info["placements"], ids=[p["program"] for p in info["placements"]])


@pytest.fixture(scope="module")
def tree(pytestconfig):
    return Path(pytestconfig.getoption("--binary-dir"))


@pytest.fixture(scope="module")
def objdump(pytestconfig):
    return pytestconfig.getoption("--objdump")


def placements(tree):
    return json.loads((tree / "build-info.json").read_text())["placements"]


@pytest.fixture(scope="module", autouse=True)
def pass_of_its_own(tree, objdump):
    if not disassembly.has_hot_pass(objdump, tree / placements(tree)[0]["program"]):
        pytest.skip("the pass is no function of its own in this build: the compiler saw the whole program "
                    "(-flto) and put it inside its caller, where no symbol says where it lies")


def test_each_variant_moves_the_pass_by_its_offset_and_no_instruction_else(tree, objdump, variant):
    first = placements(tree)[0]
    base = disassembly.hot_pass(objdump, tree / first["program"])
    moved = disassembly.hot_pass(objdump, tree / variant["program"])
    assert moved.code == base.code
    assert moved.start - base.start == variant["offset"] - first["offset"]
    assert moved.loop[0] - base.loop[0] == variant["offset"] - first["offset"]


def test_the_variant_with_no_padding_is_the_delivered_placement(tree, objdump, pytestconfig):
    zero = next(p for p in placements(tree) if p["offset"] == 0)
    found = disassembly.hot_pass(objdump, tree / zero["program"])
    # The delivered program may have no symbols left: the same addresses must hold the
    # same instructions.
    delivered = disassembly.pass_at(objdump, Path(pytestconfig.getoption("--program")), found.start, found.end)
    assert delivered.code == found.code
