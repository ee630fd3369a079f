"""One lane of a comparison run in a process of its own: it makes the runs its runner hands
it, one at a time, each held as a run is (containment.py) with the lane as its child
subreaper, so that what a run leaves is this lane's to find and end while other lanes run
theirs, and says each back. It takes no order from anything but its runner, whose pipes
are its standard input and output: a line of JSON each way.

  runner to lane: {"setup": {"base": cgroup folder or null, "subreaper": bool, "env": {..} or
                  null, "ours": [processors of the comparison's lanes]}}, then one
                  {"run": {"program": Program record, "index", "round", "position",
                  "conditions": processes.Conditions record, "cpu"}} at a time, and while
                  it runs, perhaps
                  {"end": {"index": the run's, "sent": [signals]}}: the run signalled
                  the runner, and is ended at once
  lane to runner: {"started": containment's record of the run}, then {"ran": Run record};
                  {"failed": words} if the lane itself fails

SIGTERM from the runner ends the run in progress with every process it started, and the
lane with it; a stop signal from the run's own processes fails the run, as the runner's
own do (signals.py judges them alike)."""

import json
import select
import sys
from pathlib import Path


class Orders:
    """The runner's lines on standard input, read straight from its pipe: one at a time
    between runs, and an order to end the run in hand while it runs, without waiting."""

    def __init__(self, fd: int = 0):
        from .lane_process import Lines
        self.pipe, self.lines = Lines(fd), []

    def read(self, wait: bool) -> bool:
        """Reads what has come (with `wait`, waiting for it); whether the pipe is still open."""
        if not wait and not select.select([self.pipe.fd], [], [], 0)[0]:
            return True
        said = self.pipe.read()
        self.lines += said or []
        return said is not None

    def __iter__(self):
        return self

    def __next__(self) -> dict:
        while not self.lines:
            if not self.read(wait=True):
                raise StopIteration
        return self.lines.pop(0)

    def told(self, index: int) -> list[int]:
        """The signals the runner says the run of that index sent it, as it says them."""
        self.read(wait=False)
        sent = [s for line in self.lines if "end" in line and line["end"].get("index") == index
                for s in line["end"].get("sent", [])]
        self.lines = [line for line in self.lines if "end" not in line]
        return sent


def serve(orders: Orders, say):
    from ..base.errors import Interrupted
    from ..base.model import Program
    from . import containment, processes, signals

    setup = next(orders)["setup"]
    if setup["subreaper"]:
        containment.prctl(containment.PR_SET_CHILD_SUBREAPER, 1)
    base = Path(setup["base"]) if setup["base"] else None
    ours = frozenset(setup["ours"])
    with signals.handled():
        try:
            for order in orders:
                if "run" not in order:
                    continue  # an order to end a run that has ended meanwhile
                request = order["run"]
                index = request["index"]
                hold = containment.RunContainment(base / f"run-{index}" if base else None, setup["subreaper"])
                made = processes.run_once(Program.from_record(request["program"]), index,
                                          request["round"], request["position"],
                                          processes.Conditions.from_record(request["conditions"]), request["cpu"],
                                          setup["env"], hold, lambda record: say({"started": record}), ours,
                                          lambda: orders.told(index))
                say({"ran": made.to_record()})
        except Interrupted:
            return  # the run in progress is ended, and not said: it was cut short


def main():
    # The runner starts it in a session of its own, so that a terminal's signals reach the
    # runner alone, which tells its lanes; the lane dies with its runner.
    from . import containment
    containment.die_with_parent()
    out = sys.stdout

    def say(message):
        out.write(json.dumps(message) + "\n")
        out.flush()
    try:
        serve(Orders(sys.stdin.fileno()), say)
    except Exception as error:  # a lane that fails says why to its runner, which stops
        say({"failed": f"{type(error).__name__}: {error}"})
        return 1
    return 0
