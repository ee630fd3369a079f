"""The placement variants of a build, read back with objdump: each moves the hot pass by
its offset and changes nothing else about it, and the one with no padding puts it where
the program as delivered has it."""

import json
import re
import subprocess
from pathlib import Path

import pytest

HOT = "count_primes_pass("
# A disassembled instruction: its address, then what it does.
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
# An address written out in an operand, and the symbol objdump names it by, if any.
ADDRESS = re.compile(r"(?<![\w$%])(?:0x)?([0-9a-f]+)(?: <.*>)?$")


def pytest_generate_tests(metafunc):
    if "variant" in metafunc.fixturenames:
        info = json.loads((Path(metafunc.config.getoption("--binary-dir")) / "build-info.json").read_text())
        metafunc.parametrize("variant", info["placements"], ids=[p["program"] for p in info["placements"]])


def disassembly(objdump: str, program: Path, *between: int) -> str:
    limits = [f"--start-address={between[0]:#x}", f"--stop-address={between[1]:#x}"] if between else []
    return subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", *limits, str(program)], capture_output=True,
                          text=True, check=True).stdout


def instructions(text: str, start: int, end: int) -> list[str]:
    """What each instruction does, a branch's target written as its distance from the start
    within the function and as "outside" beyond it, so that only the code is compared."""
    found = []
    for line in text.splitlines():
        match = INSTRUCTION.match(line)
        if not match or not start <= int(match[1], 16) < end:
            continue
        operation = match[2].split("#")[0].strip()
        target = ADDRESS.search(operation)
        if target and " " in operation:
            address = int(target[1], 16)
            place = f"+{address - start:#x}" if start <= address < end else "outside"
            operation = operation[:target.start()] + place
        found.append(operation)
    return found


def hot_function(objdump: str, program: Path) -> tuple[int, int, list[str]]:
    """Where the pass starts and ends, by its symbol, and its instructions."""
    text = disassembly(objdump, program)
    blocks = re.split(r"\n(?=[0-9a-f]+ <)", text)
    at = next(n for n, b in enumerate(blocks) if re.match(r"[0-9a-f]+ <" + re.escape(HOT), b))
    start, end = int(blocks[at].split()[0], 16), int(blocks[at + 1].split()[0], 16)
    return start, end, instructions(blocks[at], start, end)


@pytest.fixture(scope="module")
def options(pytestconfig):
    return {name: pytestconfig.getoption(f"--{name}") for name in ("objdump", "binary-dir")}


def test_each_variant_moves_the_pass_by_its_offset_and_no_instruction_else(options, variant):
    tree = Path(options["binary-dir"])
    first = json.loads((tree / "build-info.json").read_text())["placements"][0]
    base_start, _, base = hot_function(options["objdump"], tree / first["program"])
    start, _, found = hot_function(options["objdump"], tree / variant["program"])
    assert found == base
    assert start - base_start == variant["offset"] - first["offset"]


def test_the_variant_with_no_padding_is_the_delivered_placement(options, pytestconfig):
    tree = Path(options["binary-dir"])
    info = json.loads((tree / "build-info.json").read_text())
    zero = next(p for p in info["placements"] if p["offset"] == 0)
    start, end, found = hot_function(options["objdump"], tree / zero["program"])
    # The delivered program may have no symbols left: the same addresses must hold the
    # same instructions.
    delivered = Path(pytestconfig.getoption("--program"))
    assert instructions(disassembly(options["objdump"], delivered, start, end), start, end) == found
