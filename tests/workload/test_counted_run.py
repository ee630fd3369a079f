"""A whole run of a build whose pass counts its own calls: the run makes exactly the passes
its header announces, however long they take, so a run cut short cannot report its time
as the whole workload's."""

import subprocess

# A full run, in a build made for counting; generous for a loaded machine.
RUN_TIMEOUT = 900


def test_a_run_makes_as_many_passes_as_its_header_announces(program):
    done = subprocess.run([str(program)], stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
    assert done.returncode == 0
    header = done.stdout.split(b"\n")[0]
    assert header == b"50000 iterations"
    assert done.stderr == b"count_primes_pass ran 50000 times\n"
