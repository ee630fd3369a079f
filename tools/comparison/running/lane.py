"""One lane of a comparison run in a process of its own: it makes the runs its runner hands
it, one at a time, each held as a run is (containment.py) with the lane as its child
subreaper, so that what a run leaves is this lane's to find and end while other lanes run
theirs, and says each back. It takes no order from anything but its runner, whose pipes
are its standard input and output: a line of JSON each way.

  runner to lane: {"setup": {"base": cgroup folder or null, "subreaper": bool, "env": {..} or
                  null, "ours": [processors of the comparison's lanes]}}, then one
                  {"run": {"program": Program record, "index", "round", "position",
                  "timeout", "cpu"}} at a time
  lane to runner: {"started": containment's record of the run}, then {"ran": Run record};
                  {"failed": words} if the lane itself fails

SIGTERM ends the run in progress with every process it started, and the lane with it."""

import json
import signal
import sys
from pathlib import Path


def serve(lines, say):
    from ..errors import Interrupted
    from ..records.model import Program
    from . import containment, processes, signals

    setup = json.loads(next(lines))["setup"]
    if setup["subreaper"]:
        containment.prctl(containment.PR_SET_CHILD_SUBREAPER, 1)
    base = Path(setup["base"]) if setup["base"] else None
    ours = frozenset(setup["ours"])
    with signals.handled():
        try:
            for line in lines:
                request = json.loads(line)["run"]
                hold = containment.RunHold(base / f"run-{request['index']}" if base else None, setup["subreaper"])
                made = processes.run_once(Program.from_record(request["program"]), request["index"],
                                          request["round"], request["position"], request["timeout"], request["cpu"],
                                          setup["env"], hold, lambda record: say({"started": record}), ours)
                say({"ran": made.to_record()})
        except Interrupted:
            return  # the run in progress is ended, and not said: it was cut short


def main():
    # The runner starts it in a session of its own, so that a terminal's signals reach the
    # runner alone, which tells its lanes; the lane dies with its runner.
    from . import containment
    containment.die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    out = sys.stdout

    def say(message):
        out.write(json.dumps(message) + "\n")
        out.flush()
    try:
        serve(iter(sys.stdin.readline, ""), say)
    except Exception as error:  # a lane that fails says why to its runner, which stops
        say({"failed": f"{type(error).__name__}: {error}"})
        return 1
    return 0
