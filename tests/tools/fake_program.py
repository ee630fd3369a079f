"""Stands in for Wine in the runner's tests: given a fake program file holding JSON, it
behaves as that file says, so a test can stage good runs, wrong output, crashes and hangs
without running the real workload.

The JSON: {"stdout": text, "stderr": text, "status": n, "signal": n, "sleep": seconds},
each optional;
"stdout" may also be a list, one entry per run, taken in turn (the state is kept beside
the file)."""

import json
import os
import sys
import time
from pathlib import Path

program = Path(sys.argv[1])
spec = json.loads(program.read_text())
stdout = spec.get("stdout", "")
if isinstance(stdout, list):
    counter = program.with_suffix(".runs")
    runs = int(counter.read_text()) if counter.exists() else 0
    counter.write_text(str(runs + 1))
    stdout = stdout[min(runs, len(stdout) - 1)]
sys.stdin.read(1)
time.sleep(spec.get("sleep", 0))
sys.stdout.buffer.write(stdout.encode("latin-1"))
sys.stderr.buffer.write(spec.get("stderr", "").encode("latin-1"))
sys.stdout.flush()
if "signal" in spec:
    os.kill(os.getpid(), spec["signal"])
sys.exit(spec.get("status", 0))
