"""Stands in for Wine in the runner's tests: given a fake program file holding JSON, it
behaves as that file says, so a test can stage good runs, wrong output, crashes, hangs and
programs that leave something running, without running the real workload.

The JSON, each key optional:
  "stdout": text, or a list of texts, one per run, taken in turn (the count is kept
            beside the file); "{ms}" in it stands for "ms", below
  "ms": the time to report in place of {ms}, or a list, one per run
  "flood": bytes of "x" to write to standard output after the text
  "stderr": text; "status": exit status (each, like "stdout", a list for one a run);
  "signal": a signal to end with;
  "sleep": seconds to wait before answering (at least the time it reports, up to 0.1 s)
  "child": {"sleep": seconds, "keep_output": bool, "session": bool, "daemon": bool,
            "cgroup": "root" or "nested", "ignore_term": bool, "move": bool}: start a process that
           sleeps (one that is no daemon ignoring SIGTERM, or moving itself to another
           processor, if asked), holding this one's
           standard output open or not, in a session of its own or not, or as a daemon that
           forks twice and leaves its session, and that moves itself out of the run's cgroup
           into the hierarchy's root (as root may) or into a cgroup it makes inside the run's;
           each such process adds its id to a file beside the program's (NAME.child), a line each
  "leave": "root": the program itself moves into the cgroup hierarchy's root first
  "rewrite": true: the program's file changes after each run (a space added), as a program
            rebuilt mid-comparison
  "ignore_term": ignore SIGTERM, as a program that will not be asked to end
  "first_sleep": seconds the very first start waits before anything else (a start that
            never answered counts too)
  "signal_parent": a signal to send the process that started it (its lane, or the
            runner), before it answers
  "signal_up": [signal, levels]: the same to the process that many levels up (2: the
            runner, from a lane)
  "signal_helper": a signal a helper process sends the program's parent, exiting at
            once (as /usr/bin/kill would), before the program answers
  "child": {... "on_term": signal, "flood": signal}: the child, once sent SIGTERM (which
            it then ignores), sends this signal to the program's parent; or sends it
            that signal over and over from its start
  "move": true: move itself to another processor than the one it was started on
            (sched_setaffinity), and spin there a moment
  Every run adds its own process id to NAME.pid as it starts."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

program = Path(sys.argv[1])
spec = json.loads(program.read_text())
counter = program.with_suffix(".runs")
pid_file = program.with_suffix(".pid")
# Runs of one fake in several lanes at once take their turn at its files.
guard = open(program.with_suffix(".guard"), "a")
fcntl.flock(guard, fcntl.LOCK_EX)
run = int(counter.read_text() or 0) if counter.exists() else 0
starts = len(pid_file.read_text().split()) if pid_file.exists() else 0
if spec.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with pid_file.open("a") as pids:
    pids.write(f"{os.getpid()}\n")
fcntl.flock(guard, fcntl.LOCK_UN)
if starts == 0:
    time.sleep(spec.get("first_sleep", 0))


def for_this_run(value):
    return value[min(run, len(value) - 1)] if isinstance(value, list) else value


# Where a process moves itself: the cgroup v2 hierarchy's root, or a cgroup it makes inside
# its own; and off the processor it was pinned to, to any other it may use.
MOVE = """import os, sys
def leave_processor():
    for other in sorted(set(range(os.cpu_count())) - os.sched_getaffinity(0)):
        try:
            os.sched_setaffinity(0, {other})
            return
        except OSError:
            continue
def move(where):
    if not where:
        return
    mount = next(line.split(" - ")[0].split()[4] for line in open("/proc/self/mountinfo")
                 if line.split(" - ")[1].split()[0] == "cgroup2")
    own = open("/proc/self/cgroup").read().split("0::", 1)[1].split()[0].rstrip("/")
    folder = mount if where == "root" else f"{mount}{own}/inner"
    os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/cgroup.procs", "w") as procs:
        procs.write(str(os.getpid()))
"""
# A daemon forks, leaves the session, forks again, and only the grandchild stays.
DAEMON = MOVE + """import time
if os.fork():
    sys.exit(0)
os.setsid()
if os.fork():
    sys.exit(0)
move(sys.argv[3])
with open(sys.argv[1], "a") as pids:
    pids.write(f"{os.getpid()}\\n")
time.sleep(float(sys.argv[2]))
"""
SLEEPER = MOVE + """import signal, time
target = int(sys.argv[6])
if sys.argv[4]:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if sys.argv[7]:
    signal.signal(signal.SIGTERM, lambda *_: os.kill(target, int(sys.argv[7])))
if sys.argv[5]:
    leave_processor()
move(sys.argv[3])
with open(sys.argv[1], "a") as pids:
    pids.write(f"{os.getpid()}\\n")
if sys.argv[8]:
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        try:
            os.kill(target, int(sys.argv[8]))
        except ProcessLookupError:
            break
else:
    time.sleep(float(sys.argv[2]))
"""
moving = {}
exec(MOVE, moving)
move = moving["move"]

move(spec.get("leave"))
if spec.get("move"):
    moving["leave_processor"]()
    spin = time.monotonic() + 0.3
    while time.monotonic() < spin:
        pass
if "signal_parent" in spec:
    os.kill(os.getppid(), spec["signal_parent"])
if "signal_up" in spec:
    signum, levels = spec["signal_up"]
    target = os.getpid()
    for _ in range(levels):
        target = int(open(f"/proc/{target}/stat").read().rsplit(")", 1)[1].split()[1])
    os.kill(target, signum)
if "signal_helper" in spec:
    subprocess.run([sys.executable, "-c", "import os, sys; os.kill(int(sys.argv[1]), int(sys.argv[2]))",
                    str(os.getppid()), str(spec["signal_helper"])])
sys.stdin.read(1)
if "child" in spec:
    child = spec["child"]
    out = None if child.get("keep_output") else subprocess.DEVNULL
    code = DAEMON if child.get("daemon") else SLEEPER
    children = program.with_suffix(".child")
    before = len(children.read_text().split()) if children.exists() else 0
    subprocess.Popen([sys.executable, "-c", code, str(children), str(child["sleep"]), child.get("cgroup", ""),
                      "1" if child.get("ignore_term") else "", "1" if child.get("move") else "",
                      str(os.getppid()), str(child.get("on_term", "")), str(child.get("flood", ""))],
                     stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=child.get("session", False))
    # Once it has said who it is, a test can always find it.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (not children.exists() or len(children.read_text().split()) == before):
        time.sleep(0.01)
ms = for_this_run(spec.get("ms", 0))
# At least as long as the time it reports, up to a tenth of a second, so that a true time
# is possible and a false one still false.
time.sleep(max(spec.get("sleep", 0), min(ms, 100) / 1000 if isinstance(ms, int) else 0))
stdout = for_this_run(spec.get("stdout", "")).replace("{ms}", str(ms))
sys.stdout.buffer.write(stdout.encode("latin-1"))
chunk = b"x" * 65536
for _ in range(spec.get("flood", 0) // len(chunk)):
    sys.stdout.buffer.write(chunk)
sys.stderr.buffer.write(for_this_run(spec.get("stderr", "")).encode("latin-1"))
sys.stdout.flush()
# Counted once the run has answered, so that a run ended before it could answer gives its
# time to the next.
fcntl.flock(guard, fcntl.LOCK_EX)
counter.write_text(str((int(counter.read_text() or 0) if counter.exists() else 0) + 1))
fcntl.flock(guard, fcntl.LOCK_UN)
if spec.get("rewrite"):
    program.write_text(program.read_text() + " ")
if "signal" in spec:
    os.kill(os.getpid(), spec["signal"])
sys.exit(for_this_run(spec.get("status", 0)))
