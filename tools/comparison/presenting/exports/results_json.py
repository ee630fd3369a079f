"""results.json: everything the comparison knows, in the one place it is put together.

The format's history:
  1: complete, incomplete, seed, warmup, rounds (counted), settings, reference,
     reference_problem, checked, busy, metadata (the machine), programs, summary (one
     record a program, _summary.summary_record), runs.
  2: the same, each part in its record of 2: the settings' decision, the programs'
     placements, the summary's confidence and answer, the machine's processor, kernel
     and containment, and when its runs ended (ended, ISO 8601 in UTC).
  3: format (3) first; the machine as "machine", its Machine record, with ended and
     containment beside it at the top; each run's started; a summary record of 3; strict
     JSON: a ratio with no interval has null bounds, where format 2 wrote Infinity; a run's
     counted says whether the figures count it.
  4: a summary record of 4: by_processor, and the verdict "by processor"; cost, where
     the lanes' time went (seconds).
  5: cost's stopped_s, and stopped: each run the comparison stopped before it ended, its
     Stopped record.
  6: carry_over, what a run carried to the next on its processor (carry.Carry's record,
     null where the runs could not tell); settings of 5 (alike).
  7: settings of 6 (timing, input and the steps), programs of 3 (args, shell,
     parameters), runs of 6 (user_s, system_s; reported_ms the time each is compared by, a
     fraction where timed by the wall clock or printed), the machine of 2 (start_ms), and
     start, the line that says what starting a process weighs (null where not timed by
     the wall clock).
  8: runs of 7 (lanes, where a resume went on in other lanes than the settings'); cost's
     spans, [lanes, seconds] for each stretch of runs in one number of lanes, in place of
     lanes and span_s.
  9: settings of 8 (every_thread), the machine of 3 (its cores and frequency policy).
  10: settings whose order may be "chained" (and alike false with it), and a summary
     record of 5 (carry_moved)."""

import dataclasses
import json

from .. import report
from ._summary import summary_record
from ...deciding.sampling import counted_rounds

PLACE = 1
NAMES = ("results.json",)
FORMAT = 10


def record(comparison) -> dict:
    settings, analysis, runs = comparison.settings, comparison.analysis, comparison.runs
    return {
        "format": FORMAT, "complete": comparison.incomplete is None, "incomplete": comparison.incomplete,
        "seed": settings.seed, "warmup": settings.warmup, "rounds": counted_rounds(runs),
        "settings": settings.to_record(), "reference": analysis.reference,
        "reference_problem": analysis.reference_problem and report.reference_problem_text(analysis.reference_problem),
        "checked": report.checked_line(analysis.checked, analysis.timing),
        "busy": analysis.busy and report.busy_line(analysis.busy), "start": report.start_line(analysis, comparison.machine),
        "cost": None if analysis.cost is None else {**dataclasses.asdict(analysis.cost),
                                                   "between_s": analysis.cost.between_s},
        "machine": comparison.machine.to_record(), "ended": comparison.ended, "containment": comparison.containment,
        "programs": [p.to_record() for p in comparison.programs],
        "summary": [summary_record(r, analysis, comparison.design) for r in analysis.results],
        "runs": comparison.run_records(),
        "stopped": [s.to_record() for s in comparison.stopped],
        "carry_over": analysis.carry_over and analysis.carry_over.to_record(),
    }


def files(comparison):
    # allow_nan=False: a figure no JSON reader takes would be a fault to find here, not later.
    return [("results.json", (json.dumps(record(comparison), indent=2, allow_nan=False) + "\n").encode(), None)]
