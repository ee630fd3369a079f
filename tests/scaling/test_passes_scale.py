"""A run makes the passes it times: a compiler that sees the whole program (a row's -flto)
could fold passes that compute the same thing, and the time of the workload would then
be of fewer passes. A build of half the passes, the same in all else, must take about
half the processor time: a fold leaves the two alike. Processor time, the least of a few
runs made in turn, so that what else the machine runs moves both alike; the bounds are
wide, since a fold is no small difference."""

import resource
import subprocess

RUNS = 3
# Half the passes, less the start-up both share; a fold would put it near 1.
LEAST, MOST = 0.3, 0.75
RUN_TIMEOUT = 900


def processor_s(program, passes: int) -> float:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([str(program)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert done.returncode == 0 and done.stdout.split(b"\n")[0] == f"{passes} iterations".encode(), done
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def test_half_the_passes_take_about_half_the_processor_time(builds):
    program, half, passes = builds
    whole, halves = [], []
    for _ in range(RUNS):
        whole.append(processor_s(program, passes))
        halves.append(processor_s(half, passes // 2))
    share = min(halves) / min(whole)
    assert LEAST <= share <= MOST, (f"{passes // 2} passes took {min(halves):.3f} s of processor time and {passes} "
                                    f"took {min(whole):.3f} s: a share of {share:.2f}")
