"""Threads that share one OptimizedModel under a CPU mask smaller than their number: each gets an
even share of the CPUs for as long as they run (no caller's calls take twice as long as
another's), and every result is the one a lone caller gets. The mask is set in a fresh
interpreter before the module is imported, so the thread library first starts under it."""

import os
import subprocess
import sys
import textwrap

import pytest

from child_env import SANITIZED, last_cpus, module_env

# How the pool shares its CPUs among callers is the C++ turns' doing, whatever the interpreter
# that calls it; threads calling the binding run under every interpreter in test_optimized.py.
pytestmark = [pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="CPU affinity masks"),
              pytest.mark.main_interpreter]

# The window over which each thread's calls are counted. Their ratio below means something only
# when every thread completes many calls (one more is 7 % of 15): a sanitized debug build's calls
# take 13 to 19 times longer, 3 to 6 s each beside three other callers, so that in 5 s each thread
# completed one to three and a single call more or less read as 1.5 to 2 times the share. Beside
# busy loops (make test-loaded) a plain build's callers completed 9 to 15 calls in 5 s, and one
# run read [12, 15, 12, 9]: the child lengthens the window, up to MOST_SECONDS, until a call
# alone times the callers fits CALLS_EACH times in it.
SECONDS = 60 if SANITIZED else 5
MOST_SECONDS = 120 if SANITIZED else 40
CALLS_EACH = 30
# The most calls of any thread over the fewest. Shared evenly, it stays near 1 (1.0-1.2 seen
# here); when the library's workers stick to some callers, it runs 1.5 to 4.5.
MOST_OVER_FEWEST = 1.4

# argv: the allowed CPUs (comma-separated), the caller count, the seconds. Prints each thread's
# completed calls; exits 3 when a result differs from the lone caller's.
CHILD = textwrap.dedent(
    """
    import os
    import sys
    import threading
    import time

    os.sched_setaffinity(0, {int(cpu) for cpu in sys.argv[1].split(",")})
    callers, seconds, most_seconds, calls_each = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])

    import numpy as np
    import wendlemoor as wm

    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    fast = wm.train(x, y, algorithm="gbm", n_trees=200, canaries=0).optimize_inference()
    big = rng.normal(size=(50000, 8))
    took = time.monotonic()
    expected = fast.predict(big).tobytes()
    took = time.monotonic() - took
    seconds = min(most_seconds, max(seconds, calls_each * callers * took))
    counts, wrong = [0] * callers, []
    start = threading.Barrier(callers)

    def work(i):
        start.wait()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if fast.predict(big).tobytes() != expected:
                wrong.append(i)
            counts[i] += 1

    threads = [threading.Thread(target=work, args=(i,)) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(*counts)
    sys.exit(3 if wrong else 0)
    """
)


@pytest.mark.parametrize("cpus,callers", [(2, 4), (3, 4)])
def test_callers_beyond_the_cpus_share_them_evenly(cpus, callers):
    mask = last_cpus(cpus)
    child = subprocess.run([sys.executable, "-c", CHILD, mask, str(callers), str(SECONDS), str(MOST_SECONDS),
                            str(CALLS_EACH)], capture_output=True, text=True, env=module_env(), timeout=300)
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr[-2000:])
    counts = [int(c) for c in child.stdout.split()]
    assert len(counts) == callers and min(counts) > 0, counts
    assert max(counts) / min(counts) <= MOST_OVER_FEWEST, counts
    assert child.stderr == ""
