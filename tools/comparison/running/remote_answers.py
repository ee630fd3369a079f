"""What a cluster's worker answers (remote_lane.py), read as data and checked field by field
as a journal's line is: a JSON text of bounded size, each field of its type and range, and
what a worker says of itself held against what the scheduler knows of it (its threads, the
lanes it declares) and against the other workers' lanes (no two lanes on one processor of
one machine). An answer that fails is that worker's refusal, said by name, never an error
of the comparison's. Pure: no Dask, no I/O."""

import dataclasses
import json
import re

from ..base.errors import RunFailure
from ..base import fields as f
from ..base.fields import BadField
from ..base.model import SHA256, Machine, Run
from ..base.timing import Timing
from ..base.run_checks import check_run
from .remote_lane import LANE_RESOURCE

# A run's record keeps at most 64 KiB of each stream, which JSON may write six times as long.
MOST_ANSWER = 1 << 20
HOST_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,252}")
MOST_CPU = 1 << 16


class Refused(Exception):
    """The worker's answer is not one the runner takes: why, in words."""

    def __init__(self, why: str):
        super().__init__(why)
        self.why = why


@dataclasses.dataclass(frozen=True)
class Known:
    """A worker as the scheduler knows it: its address, its name, its threads and the lanes
    it declares (None where it declares none)."""
    address: str
    name: str
    threads: int
    declared: int | None = None

    @classmethod
    def of(cls, address: str, info) -> "Known":
        """From the scheduler's record of the worker: data too, any worker's to fill."""
        info = info if isinstance(info, dict) else {}
        threads = info.get("nthreads")
        resources = info.get("resources") if isinstance(info.get("resources"), dict) else {}
        declared = resources.get(LANE_RESOURCE)
        return cls(address, str(info.get("name", address))[:100],
                   threads if isinstance(threads, int) and not isinstance(threads, bool) and threads > 0 else 1,
                   int(declared) if isinstance(declared, (int, float)) and not isinstance(declared, bool) and
                   declared >= 0 else None)


@dataclasses.dataclass(frozen=True)
class Offer:
    """A machine's lanes, as its worker offered them."""
    known: Known
    host: str
    boot: str | None
    machine: Machine
    cpus: tuple[int, ...]
    paths: dict  # each program's file there, by its SHA-256
    differs: tuple[tuple[str, str | None], ...] = ()

    @property
    def label(self) -> str:
        """The machine by its own host name and the worker by the scheduler's name for it
        (several workers may share a machine)."""
        name = self.known.name
        return self.host if "://" in name or name == self.host else f"{self.host} (worker {name})"

    @property
    def identity(self) -> str:
        return self.boot or self.host


def parsed(text) -> dict:
    if not isinstance(text, str) or len(text) > MOST_ANSWER:
        raise Refused("its answer is not a text of the lane code's")
    try:
        record = json.loads(text)
    except (ValueError, RecursionError):
        raise Refused("its answer is not JSON") from None
    if not isinstance(record, dict):
        raise Refused("its answer is not a record")
    return record


def offer(text, known: Known, shas) -> Offer:
    """The worker's offer of its machine's lanes; raises Refused."""
    record = parsed(text)
    try:
        if "failed" in record:
            raise Refused(f"it could not set up its lanes: {f.text(record, 'failed', longest=2048)}")
        host = f.text(record, "host", longest=253)
        if not HOST_NAME.fullmatch(host):
            raise Refused(f"it names its host {host[:80]!r}, which is no host name")
        machine = Machine.from_record(f.mapping(record, "machine", none=False))
        most = machine.cpu_count or MOST_CPU
        cpus = record.get("cpus")
        if not isinstance(cpus, list) or not all(isinstance(c, int) and not isinstance(c, bool) and 0 <= c < most
                                                 for c in cpus) or len(set(cpus)) != len(cpus):
            raise Refused("the processors it claims are not a list of its own, each once")
        threads = f.whole(record, "threads", 1, MOST_CPU, none=True)
        if threads is not None and threads != known.threads:
            raise Refused(f"it says it has {threads} threads, where the scheduler knows {known.threads}")
        if len(cpus) > known.threads:
            raise Refused(f"it claims {len(cpus)} lanes, more than its {known.threads} threads can run")
        if known.declared is not None and len(cpus) > known.declared:
            raise Refused(f"it claims {len(cpus)} lanes, more than the {known.declared} it declares")
        differs = tuple(differing(record, shas))
        paths = f.mapping(record, "paths", default={}) or {}
        if cpus and not differs and (set(paths) != set(shas) or not all(
                isinstance(p, str) and p.startswith("/") and len(p) < 4096 for p in paths.values())):
            raise Refused("it names no file of its own for each program sent")
        return Offer(known, host, f.text(record, "boot", none=True, longest=64, default=None), machine, tuple(cpus),
                     dict(paths), differs)
    except BadField as bad:
        raise Refused(f"its answer is no offer of lanes ({bad})") from None


def differing(record: dict, shas) -> list[tuple[str, str | None]]:
    found = record.get("differs", [])
    if not isinstance(found, list):
        raise Refused("what it says of the programs' files is not a list")
    made = []
    for pair in found:
        if not (isinstance(pair, list) and len(pair) == 2 and pair[0] in shas and
                (pair[1] is None or isinstance(pair[1], str) and SHA256.fullmatch(pair[1]))):
            raise Refused("what it says of the programs' files names none sent, or no checksum")
        made.append((pair[0], pair[1]))
    return made


def apart(offers: list[Offer]) -> tuple[list[Offer], list[tuple[Offer, str]]]:
    """The offers whose lanes no other offer's share (a processor of one machine, by its
    boot, is one lane at the most), the first to claim one keeping it; and those refused,
    with why."""
    held: dict[tuple[str, int], Offer] = {}
    kept, refused = [], []
    for each in offers:
        taken = [cpu for cpu in each.cpus if (each.identity, cpu) in held]
        if taken:
            other = held[(each.identity, taken[0])]
            refused.append((each, f"it claims processor {taken[0]} of {each.host}, which {other.label} holds a lane on"))
            continue
        held.update({(each.identity, cpu): each for cpu in each.cpus})
        kept.append(each)
    return kept, refused


# What a worker says of a run it was handed: the run, or what kept it from being made.
RAN, CHANGED, SILENT, FAILED = "ran", "changed", "silent", "failed"


@dataclasses.dataclass(frozen=True)
class Said:
    kind: str  # RAN, or CHANGED (detail: the file's checksum there, or None), SILENT (the
    # seconds its lane said nothing), FAILED (its lane, or the lane code, failed: why)
    run: Run | None = None
    detail: str | float | None = None


def said(text, lane: int, cpu: int, label: str, request, passes: int, timing: Timing = Timing()) -> Said:
    """A run's answer, its record read as a journal's line is, and held to the run it was
    handed (its program, round and place, its lane's processor) and to its own output;
    raises Refused."""
    record = parsed(text)
    try:
        if FAILED in record:
            return Said(FAILED, detail=f.text(record, FAILED, longest=2048))
        if CHANGED in record:
            found = f.text(record, CHANGED, none=True, longest=64)
            return Said(CHANGED, detail=found if found is None or SHA256.fullmatch(found) else None)
        if SILENT in record:
            return Said(SILENT, detail=f.number(record, SILENT, least=0, most=10**6))
        made = Run.from_record({**f.mapping(record, "ran", none=False), "lane": lane, "host": label,
                                "held": f.text(record, "held", none=True, longest=100, default=None)})
    except BadField as bad:
        raise Refused(f"what it said of its run is no run's record ({bad})") from None
    if (made.program, made.index, made.round, made.position) != \
            (request.program, request.index, request.round_number, request.position):
        raise Refused(f"it said a run of {made.program[:80]} in round {made.round}, not the one it was handed")
    if made.cpu != cpu:
        raise Refused(f"it said its run was made on processor {made.cpu}, not its lane's {cpu}")
    if made.error is None:
        try:
            ms = check_run(made.status, made.stdout, made.stderr, made.wall_s, passes, timing)
        except RunFailure as failed:
            raise Refused(f"the run it said failed a check of its own output ({failed})") from None
        if ms != made.reported_ms:
            raise Refused(f"it said its run reported {made.reported_ms} ms, where its output says {ms}")
    return Said(RAN, run=made)
