"""A program's hot pass read back with objdump: where it lies, what its instructions do,
and where its crossing-out loop falls, so that placement variants can be checked to move
it and nothing else, and their times set beside the loop's place in the cache line."""

import dataclasses
import re
import subprocess
from pathlib import Path

HOT = "count_primes_pass("
# A disassembled instruction: its address, then what it does.
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
# An address written out in an operand, and the symbol objdump names it by, if any.
ADDRESS = re.compile(r"(?<![\w$%])(?:0x)?([0-9a-f]+)(?: <.*>)?$")
# The crossing-out loop's one store: a byte of 1.
STORE = re.compile(r"^movb\s+\$0x1,")


def listing(objdump: str, program: Path, *between: int) -> str:
    limits = [f"--start-address={between[0]:#x}", f"--stop-address={between[1]:#x}"] if between else []
    return subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", *limits, str(program)], capture_output=True,
                          text=True, check=True).stdout


def instructions(text: str, start: int, end: int) -> list[tuple[int, str]]:
    """Each instruction between start and end with what it does, a branch's target written
    as its distance from start within that range and as "outside" beyond it, so that only
    the code is compared, wherever it lies."""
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
        found.append((int(match[1], 16), operation))
    return found


@dataclasses.dataclass(frozen=True)
class Pass:
    start: int
    end: int
    code: tuple[str, ...]  # what each instruction does, as instructions() writes it
    loop: tuple[int, int]  # the crossing-out loop: its first address and the one after its last


def has_hot_pass(objdump: str, program: Path) -> bool:
    """Whether the pass is a function of its own in the program: a compiler that sees the
    whole program (-flto) may put it inside its caller."""
    return re.search(r"^[0-9a-f]+ <" + re.escape(HOT), listing(objdump, program), re.MULTILINE) is not None


def hot_pass(objdump: str, program: Path) -> Pass:
    """The pass of a program that has its symbols."""
    blocks = re.split(r"\n(?=[0-9a-f]+ <)", listing(objdump, program))
    at = next(n for n, b in enumerate(blocks) if re.match(r"[0-9a-f]+ <" + re.escape(HOT), b))
    start, end = int(blocks[at].split()[0], 16), int(blocks[at + 1].split()[0], 16)
    return of(instructions(blocks[at], start, end), start, end)


def pass_at(objdump: str, program: Path, start: int, end: int) -> Pass:
    """The pass of a program whose symbols are gone, where another build says it lies."""
    return of(instructions(listing(objdump, program, start, end), start, end), start, end)


def of(found: list[tuple[int, str]], start: int, end: int) -> Pass:
    store = next(n for n, (_, op) in enumerate(found) if STORE.match(op))
    # The loop runs from the store to the branch back to it.
    back = next(n for n in range(store, len(found)) if found[n][1].endswith(f"+{found[store][0] - start:#x}"))
    after = found[back + 1][0] if back + 1 < len(found) else end
    return Pass(start, end, tuple(op for _, op in found), (found[store][0], after))
