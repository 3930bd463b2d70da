"""A signal handler that raises, while a learner is inside one of its long steps (the median
criterion's split search, which scans a node's rows once per threshold): the exception reaches
the caller at most a quarter of a second of CPU time after the signal, and the next call's model
is the same, bit for bit. Each case runs in its own interpreter, pinned to one CPU, whose SIGPROF
handler raises; the signal comes at several moments of the call's CPU time."""

import os
import signal
import sys
import textwrap

import pytest

from child_env import (OTHER_INTERPRETER, SANITIZED, assert_stops_landed, run_pinned_children,
                       timed_under_the_main_interpreter)

pytestmark = pytest.mark.skipif(
    not (hasattr(os, "sched_setaffinity") and hasattr(signal, "setitimer")),
    reason="CPU affinity masks, interval timers",
)

# From the signal to the exception, in CPU time. The sanitized debug build runs its stretches
# many times slower (the check itself still comes every 50 ms), and takes a tenth of the rows.
BOUND_SECONDS = 1.25 if SANITIZED else 0.25
# Rows of the inputs: each call takes most of a second of one CPU.
ROWS = 12_000 if SANITIZED else 120_000

# argv: the CPU, the case, the rows. Prints one JSON line: the CPU seconds of the whole call, the
# signal moments with the CPU seconds from each signal to the exception (null when the call
# finished first), and whether the call after the stops gave the first call's model.
CHILD = textwrap.dedent(
    """
    import json
    import os
    import signal
    import sys
    import time

    os.sched_setaffinity(0, {int(sys.argv[1])})

    import numpy as np
    import wendlemoor

    case, rows = sys.argv[2], int(sys.argv[3])
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, 8))
    y = x[:, 0] + 0.5 * x[:, 1] ** 2 + rng.normal(size=rows)
    table = wendlemoor.Table(x, y, canaries=0)
    tree_type = {"median": "cart", "median-oblivious": "oblivious"}[case]
    call = lambda: wendlemoor.train(table, algorithm="dt", tree_type=tree_type, criterion="median",
                                    max_depth=1)

    class Alarm(Exception):
        pass

    def on_alarm(signum, frame):
        raise Alarm()

    signal.signal(signal.SIGPROF, on_alarm)
    start = time.process_time()
    expected = call().serialize()
    whole = time.process_time() - start
    waited = []
    for moment in [0.005, 0.05] + [whole * share for share in (0.3, 0.6, 0.9)]:
        start = time.process_time()
        try:
            # Inside the try: the signal may come before the call has begun.
            signal.setitimer(signal.ITIMER_PROF, moment)
            call()
            signal.setitimer(signal.ITIMER_PROF, 0)
            waited.append([moment, None])
        except Alarm:
            waited.append([moment, time.process_time() - start - moment])
    same = call().serialize() == expected
    print(json.dumps({"whole": whole, "waited": waited, "same": same}), flush=True)
    """
)

CASES = ["median", "median-oblivious"]

# The case another interpreter's suite times too (see child_env.py).
KEPT = ("median",)


@pytest.fixture(scope="module")
def children():
    return run_pinned_children(
        {case: lambda cpu, case=case: [sys.executable, "-c", CHILD, str(cpu), case, str(ROWS)]
         for case in CASES if not (OTHER_INTERPRETER and case not in KEPT)},
        timeout=600,
    )


@pytest.mark.parametrize("case", CASES)
def test_signal_inside_a_long_training_step_raises_within_a_quarter_second(case, children):
    timed_under_the_main_interpreter(case, KEPT)
    assert_stops_landed(children[case], BOUND_SECONDS)
