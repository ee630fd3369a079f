"""A Dask worker's preload (dask-worker --preload) that makes up its answers to the lane
code's tasks, as a worker that is not the user's, or not right, would: CRAFT says how.

  types   the offer of lanes answered with fields of the wrong types
  pickle  every answer an object that runs `touch MARKER` as it is unpickled, sent as the
          result and as the result's type
  raise   each run's task fails with an error of its own; the offer is left alone

Tasks other than the lane code's are left alone."""

import os
import pickle

import distributed.worker as worker
import distributed.worker_state_machine as machine

CRAFT, MARKER = os.environ.get("CRAFT", ""), os.environ.get("MARKER", "")


class Touch:
    def __reduce__(self):
        return os.system, (f"touch {MARKER}",)


TASKS = ("offer", "run", "release")  # the lane code's, by the names Dask gives their keys


def crafted(task: str, function, args, kwargs):
    if CRAFT == "raise" and task != "run":
        return function(*args, **kwargs)
    if CRAFT == "types":
        return function(*args, **kwargs) if task != "offer" else '{"host": 5, "cpus": "all", "machine": []}'
    if CRAFT == "pickle":
        return Touch()
    raise RuntimeError("the worker's own failure, in its task")


# Dask imports a preload more than once: it is put in place only the first time.
real_apply = getattr(worker.apply_function, "real", worker.apply_function)
real_finished = getattr(machine.WorkerState._get_task_finished_msg, "real",
                        machine.WorkerState._get_task_finished_msg)


def apply(function, args, kwargs, execution_state, key, *rest):
    task = key.split("-", 1)[0]
    if task in TASKS:
        made = function
        function = lambda *a, **k: crafted(task, made, a, k)  # noqa: E731
    return real_apply(function, args, kwargs, execution_state, key, *rest)


def finished(self, ts, stimulus_id):
    msg = real_finished(self, ts, stimulus_id)
    if CRAFT == "pickle" and ts.key.split("-", 1)[0] in TASKS:
        msg.type = pickle.dumps(Touch())
    return msg


apply.real, finished.real = real_apply, real_finished
worker.apply_function = apply
machine.WorkerState._get_task_finished_msg = finished


def dask_setup(worker):
    pass
