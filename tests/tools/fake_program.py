"""Stands in for Wine in the runner's tests: given a fake program file holding JSON, it
behaves as that file says, so a test can stage good runs, wrong output, crashes, hangs and
programs that leave something running, without running the real workload.

The JSON, each key optional:
  "stdout": text, or a list of texts, one per run, taken in turn (the count is kept
            beside the file); "{ms}" in it stands for "ms", below
  "ms": the time to report in place of {ms}, or a list, one per run
  "flood": bytes of "x" to write to standard output after the text
  "stderr": text; "status": exit status; "signal": a signal to end with;
  "sleep": seconds to wait before answering (at least the time it reports, up to 0.1 s)
  "child": {"sleep": seconds, "keep_output": bool}: start a process that sleeps, holding
           this one's standard output open or not, and write its process id beside the
           file (NAME.child)"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

program = Path(sys.argv[1])
spec = json.loads(program.read_text())
counter = program.with_suffix(".runs")
run = int(counter.read_text()) if counter.exists() else 0


def for_this_run(value):
    return value[min(run, len(value) - 1)] if isinstance(value, list) else value


sys.stdin.read(1)
if "child" in spec:
    child = spec["child"]
    out = None if child.get("keep_output") else subprocess.DEVNULL
    sleeper = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({child['sleep']})"],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    program.with_suffix(".child").write_text(str(sleeper.pid))
ms = for_this_run(spec.get("ms", 0))
# At least as long as the time it reports, up to a tenth of a second, so that a true time
# is possible and a false one still false.
time.sleep(max(spec.get("sleep", 0), min(ms, 100) / 1000 if isinstance(ms, int) else 0))
stdout = for_this_run(spec.get("stdout", "")).replace("{ms}", str(ms))
sys.stdout.buffer.write(stdout.encode("latin-1"))
chunk = b"x" * 65536
for _ in range(spec.get("flood", 0) // len(chunk)):
    sys.stdout.buffer.write(chunk)
sys.stderr.buffer.write(spec.get("stderr", "").encode("latin-1"))
sys.stdout.flush()
# Counted once the run has answered, so that a run ended before it could answer gives its
# time to the next.
counter.write_text(str(run + 1))
if "signal" in spec:
    os.kill(os.getpid(), spec["signal"])
sys.exit(spec.get("status", 0))
