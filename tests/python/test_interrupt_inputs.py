"""A signal handler that raises, while a Table is built or train prepares its input: the
exception reaches the caller at most a quarter of a second after the signal, whatever the
moment, and nothing is kept (the next call's result is the same, bit for bit). Each case runs
in its own interpreter, pinned to one CPU, whose SIGALRM handler raises; the signal comes at
several moments of the call."""

import importlib.util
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

# From the signal to the exception. A sanitized debug build runs its stretches of rows many
# times slower (the check itself still comes every 50 ms), so it gets a wider bound, as the
# other Ctrl-C tests give it.
BOUND_SECONDS = 1.25 if SANITIZED else 0.25
# Rows of the inputs: each call takes about half a second on one CPU, several in the sanitized
# build at a tenth of the rows.
ROWS = 60_000 if SANITIZED else 600_000

# argv: the CPU, the case, the rows. Prints one JSON line: the seconds of the whole call, the
# signal moments with the seconds from each signal to the exception (null when the call
# finished first), and whether the call after the stops gave the first call's result.
CHILD = textwrap.dedent(
    """
    import hashlib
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
    y = (x[:, 0] + rng.normal(size=rows) > 0).astype(np.float64)
    names = [f"f{i}" for i in range(8)]
    probe = wendlemoor.train(x[:2000], y[:2000], algorithm="dt", max_depth=6)

    def table_digest(table):
        # The bins (through the tree a table's targets grow) or, without targets, the raw
        # values (through a model's predictions, which re-bin them).
        if table.canaries:
            return wendlemoor.train(table, algorithm="dt", max_depth=4).serialize()
        return hashlib.sha256(probe.predict(table).tobytes()).hexdigest()

    def frame(kind):
        if kind == "pandas":
            import pandas
            return pandas.DataFrame(x, columns=names)
        if kind == "polars":
            import polars
            return polars.DataFrame(x, schema=names)
        import pyarrow
        return pyarrow.table({name: x[:, i] for i, name in enumerate(names)})

    def make(case):
        kind, _, rest = case.partition("-")
        if kind == "table":
            if rest == "x":
                return lambda: wendlemoor.Table(x), table_digest
            if rest == "xy":
                return lambda: wendlemoor.Table(x, y), table_digest
            if rest == "xy-fixed-bins":
                return lambda: wendlemoor.Table(x, y, bins=100), table_digest
            if rest in ("float32", "int64", "uint16"):
                typed = (x * 1000).astype(rest)
                return lambda: wendlemoor.Table(typed, y), table_digest
            if rest == "sparse":
                import scipy.sparse
                sparse = scipy.sparse.csr_matrix((x > 0.5).astype(np.float64))
                return lambda: wendlemoor.Table(sparse, y), table_digest
            if rest == "coo":
                # One column whose entries come in no row order: the table sorts them, a few
                # million rows a few tenths of a second of a CPU.
                import scipy.sparse
                n = rows * 8
                held = rng.permutation(n)[: n * 3 // 4]
                coo = scipy.sparse.coo_matrix((np.ones(len(held)), (held, np.zeros(len(held), dtype=np.int64))),
                                              shape=(n, 1))
                targets = rng.normal(size=n)
                return lambda: wendlemoor.Table(coo, targets), table_digest
            if rest == "rows":
                listed = x[: rows // 4].tolist()
                return lambda: wendlemoor.Table(listed, y[: rows // 4].tolist()), table_digest
            data = frame(rest)
            return lambda: wendlemoor.Table(data, y), table_digest
        model_digest = lambda model: model.serialize()
        options = dict(algorithm="dt", max_depth=2)
        if rest == "numpy":
            return lambda: wendlemoor.train(x, y, canaries=0, **options), model_digest
        if rest == "table":
            table = wendlemoor.Table(x, y, canaries=0)
            return lambda: wendlemoor.train(table, **options), model_digest
        data = frame(rest)
        return lambda: wendlemoor.train(data, y, canaries=0, **options), model_digest

    call, digest = make(case)

    class Alarm(Exception):
        pass

    def on_alarm(signum, frame):
        raise Alarm()

    signal.signal(signal.SIGALRM, on_alarm)
    start = time.monotonic()
    result = call()
    whole = time.monotonic() - start
    expected = digest(result)
    del result
    waited = []
    for moment in [0.005, 0.05] + [whole * share for share in (0.3, 0.6, 0.9)]:
        start = time.monotonic()
        try:
            # Inside the try: on a busy CPU the signal may come before the call has begun.
            signal.setitimer(signal.ITIMER_REAL, moment)
            call()
            signal.setitimer(signal.ITIMER_REAL, 0)
            waited.append([moment, None])
        except Alarm:
            waited.append([moment, time.monotonic() - start - moment])
    same = digest(call()) == expected
    print(json.dumps({"whole": whole, "waited": waited, "same": same}), flush=True)
    """
)

FRAMES = {"pandas": "pandas", "polars": "polars", "arrow": "pyarrow", "sparse": "scipy", "coo": "scipy"}

CASES = [
    "table-x",
    "table-xy",
    "table-xy-fixed-bins",
    "table-float32",
    "table-int64",
    "table-uint16",
    "table-sparse",
    "table-coo",
    "table-rows",
    "table-pandas",
    "table-polars",
    "table-arrow",
    "train-numpy",
    "train-table",
    "train-pandas",
    "train-polars",
]


# The cases another interpreter's suite times too (see child_env.py).
KEPT = ("table-xy", "table-rows", "train-pandas")


def runnable(case):
    needed = FRAMES.get(case.rpartition("-")[2])
    return not (OTHER_INTERPRETER and case not in KEPT) and not (
        needed and importlib.util.find_spec(needed) is None)


@pytest.fixture(scope="module")
def children():
    # All cases' children at once, a few at a time, each on a CPU of its own.
    return run_pinned_children(
        {case: lambda cpu, case=case: [sys.executable, "-c", CHILD, str(cpu), case, str(ROWS)]
         for case in CASES if runnable(case)},
        timeout=600,
    )


@pytest.mark.parametrize("case", CASES)
def test_signal_during_input_building_raises_within_a_quarter_second(case, children):
    timed_under_the_main_interpreter(case, KEPT)
    needed = FRAMES.get(case.rpartition("-")[2])
    if needed and importlib.util.find_spec(needed) is None:
        pytest.skip(f"{needed} is not installed")
    assert_stops_landed(children[case], BOUND_SECONDS)
