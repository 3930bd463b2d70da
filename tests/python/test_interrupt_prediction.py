"""A raising signal handler (as Ctrl-C's is) during long predictions and model loads and saves, on
one CPU: the exception lands within 0.25 s of the signal whatever the moment it comes, and the
stopped call keeps nothing (the same call then answers bit for bit as before). Each case runs in
a child interpreter pinned to one CPU, whose SIGALRM handler raises; the timer fires at several
moments into the call."""

import json
import os
import signal
import sys
import textwrap

import numpy as np
import pytest

import wendlemoor
from child_env import forest_data, OTHER_INTERPRETER, SANITIZED, run_pinned_children, timed_under_the_main_interpreter

pytestmark = pytest.mark.skipif(
    not (hasattr(os, "sched_setaffinity") and hasattr(signal, "setitimer")), reason="CPU masks and interval timers"
)

# From the signal to the exception, on a CPU of its own. A sanitized build walks 13-20 times
# slower between two checks; a CPU shared with busy loops (make test-loaded) stretches every
# stretch of work by the share of the CPU the child gets, which each child measures on an
# uninterrupted call (its wall time over its CPU time).
BOUND_SECONDS = 0.25 * (20 if SANITIZED else 1)
# The long inputs' share of their full size: a sanitized build's calls are as many times slower,
# so a tenth of the rows still outlasts every moment, and the suite keeps its time.
SHARE = 0.1 if SANITIZED else 1.0
# The moments after the call starts at which the signal comes: before the first check is due,
# just after it, and late in the call.
MOMENTS = [0.005, 0.05, 0.13, 0.25]

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, time
    os.sched_setaffinity(0, {int(sys.argv[1])})
    import numpy as np
    import wendlemoor

    case, folder, moments, share = sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), float(sys.argv[5])
    long = lambda n: int(n * share)
    read = lambda name, mode="r": open(os.path.join(folder, name), mode).read()
    rows = lambda n, width: np.random.default_rng(1).normal(size=(n, width))

    if case == "forest-proba":
        model, x = wendlemoor.Model.deserialize(read("big.json")), rows(4096, 8)
        call = lambda: model.predict_proba(x)
    elif case == "forest-predict":
        model, x = wendlemoor.Model.deserialize(read("big.json")), rows(4096, 8)
        call = lambda: model.predict(x)
    elif case == "tree-array":
        model, x = wendlemoor.Model.deserialize(read("one_feature.json")), rows(long(10_000_000), 1)
        call = lambda: model.predict(x)
    elif case == "optimized-table":
        model = wendlemoor.Model.deserialize(read("one_feature.json")).optimize_inference(physical_cores=1)
        table = wendlemoor.Table(rows(long(10_000_000), 1))
        call = lambda: model.predict(table)
    elif case in ("rows-list", "optimized-rows-list"):
        # A list of rows is converted with the interpreter lock held before any walk begins.
        model = wendlemoor.Model.deserialize(read("one_feature.json"))
        if case == "optimized-rows-list":
            model = model.optimize_inference(physical_cores=1)
        # 5,000,000 rows, each one of 1,000 lists (a list of distinct rows would take half a
        # gigabyte): half a second of conversion on a CPU.
        x = rows(1000, 1).tolist() * long(5000)
        call = lambda: model.predict(x)
    elif case == "named-columns":
        model = wendlemoor.Model.deserialize(read("one_feature.json"))
        x = {"f0": rows(1000, 1)[:, 0].tolist() * long(10_000)}
        call = lambda: model.predict(x)
    elif case == "string-labels":
        # Models with string labels are not saved: trained here, in a moment. The labels of
        # 10,000,000 rows are an array of their own after the walk.
        x = rows(2000, 1)
        model = wendlemoor.train(x, np.where(x[:, 0] > 0, "yes", "no"), algorithm="dt", max_depth=2, canaries=0)
        x = rows(long(10_000_000), 1)
        call = lambda: model.predict(x)
    elif case in ("int8-array", "optimized-uint16-array", "numpy-columns"):
        # Inputs the module widens to 64-bit floats before binning them: 32,000,000 values take
        # a CPU a few tenths of a second. A shallow tree reads few of their features.
        x = rows(2000, 8)
        model = wendlemoor.train(x, (x[:, 0] > 0).astype(np.int64), algorithm="dt", max_depth=2, canaries=0)
        x = np.random.default_rng(2).integers(0, 100, size=(long(4_000_000), 8))
        if case == "int8-array":
            x = x.astype(np.int8)
        elif case == "optimized-uint16-array":
            model, x = model.optimize_inference(physical_cores=1), x.astype(np.uint16)
        else:
            x = {f"f{i}": x[:, i].astype(np.float64) for i in range(8)}
        call = lambda: model.predict(x)
    elif case == "optimize_inference":
        model = wendlemoor.Model.deserialize(read("big.json"))
        call = lambda: model.optimize_inference(physical_cores=1)
    elif case == "deserialize":
        text = read("large.json")
        call = lambda: wendlemoor.Model.deserialize(text)
    elif case == "serialize":
        call = wendlemoor.Model.deserialize(read("large.json")).serialize
    elif case == "to_dataframe":
        model = wendlemoor.Model.deserialize(read("large.json"))
        call = model.to_dataframe
    elif case == "serialize_compiled":
        call = wendlemoor.OptimizedModel.deserialize_compiled(read("large.wmca", "rb"), physical_cores=1).serialize_compiled
    elif case == "deserialize_compiled":
        blob = read("large.wmca", "rb")
        call = lambda: wendlemoor.OptimizedModel.deserialize_compiled(blob, physical_cores=1)

    def same(a, b):
        if isinstance(a, np.ndarray):
            return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
        if isinstance(a, wendlemoor.Model):
            return a.serialize() == b.serialize()
        if isinstance(a, wendlemoor.OptimizedModel):
            return a.serialize_compiled() == b.serialize_compiled()
        if hasattr(a, "equals"):  # a data frame
            return a.equals(b)
        return a == b

    # The uninterrupted call: its answer, and the share of the CPU this child gets.
    wall, cpu = time.perf_counter(), time.process_time()
    expected = call()
    share = max(1.0, (time.perf_counter() - wall) / max(time.process_time() - cpu, 1e-3))
    whole = time.perf_counter() - wall

    class Stopped(Exception):
        pass

    def stop(signum, frame):
        raise Stopped

    signal.signal(signal.SIGALRM, stop)
    waited = []
    for moment in moments:
        began = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, moment)
        try:
            result = call()
            signal.setitimer(signal.ITIMER_REAL, 0)
            waited.append(None)
            # A call that finished before its signal answers as always.
            assert same(result, expected), "a call that was not stopped answered differently"
        except Stopped:
            waited.append(time.perf_counter() - began - moment)
        # Nothing of a stopped call is kept: the next one answers bit for bit the same.
        assert same(call(), expected), "the call after a stopped one answered differently"
    print(json.dumps({"waited": waited, "share": share, "whole": whole}), flush=True)
    """
)


@pytest.fixture(scope="module")
def saved_models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("interrupt_prediction")
    x, y, rng = forest_data()
    # 4,000 deep trees: one chunk of 4,096 rows takes the Model walk about half a second of a CPU.
    big = wendlemoor.train(x[:2000], y[:2000], algorithm="rf", n_trees=4000, max_depth=12, canaries=0)
    (folder / "big.json").write_text(big.serialize())
    large = wendlemoor.train(x, y, algorithm="rf", n_trees=150, max_depth=12, canaries=0)
    (folder / "large.json").write_text(large.serialize())
    (folder / "large.wmca").write_bytes(large.optimize_inference(physical_cores=1).serialize_compiled())
    y1 = (x[:, 0] + 0.5 * rng.normal(size=len(x)) > 0).astype(np.int64)
    one = wendlemoor.train(x[:, :1], y1, algorithm="rf", n_trees=10, max_depth=8, canaries=0)
    (folder / "one_feature.json").write_text(one.serialize())
    return folder


CASES = [
    "forest-proba", "forest-predict", "tree-array", "optimized-table",
    "deserialize", "serialize", "to_dataframe", "serialize_compiled", "deserialize_compiled",
    "rows-list", "optimized-rows-list", "named-columns", "string-labels",
    "int8-array", "optimized-uint16-array", "numpy-columns", "optimize_inference",
]


# The cases another interpreter's suite times too (see child_env.py).
KEPT = ("forest-proba", "rows-list", "serialize")


@pytest.fixture(scope="module")
def children(saved_models):
    # All cases' children at once, a few at a time, each on a CPU of its own.
    return run_pinned_children(
        {case: lambda cpu, case=case: [sys.executable, "-c", CHILD, str(cpu), case, str(saved_models),
                                       json.dumps(MOMENTS), str(SHARE)]
         for case in CASES if not OTHER_INTERPRETER or case in KEPT},
        timeout=900 if SANITIZED else 300,
    )


@pytest.mark.parametrize("case", CASES)
def test_a_raising_handler_lands_soon_whatever_the_moment(case, children):
    timed_under_the_main_interpreter(case, KEPT)
    child = children[case]
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stderr == ""
    report = json.loads(child.stdout)
    bound = BOUND_SECONDS * report["share"]
    stopped = [w for w in report["waited"] if w is not None]
    # The call outlasts the first moments, so the signal stopped it at least there.
    assert report["waited"][0] is not None, report
    assert max(stopped) < bound, report


# A label result is NumPy's array of the rows' str: as wide as the longest label the rows name
# (at least one character), zero rows a float64 array; a result of more than one stretch of
# rows (65,536) is written as one of fewer.
LABEL_CASES = [
    # (low, high, rows): where the one feature's values fall, which names some labels only
    (-3.0, 3.0, 5), (1.0, 3.0, 5), (-3.0, -1.0, 7), (-0.2, 0.2, 3), (-3.0, 3.0, 0),
    (-3.0, 3.0, 70_000), (1.0, 3.0, 70_000), (-0.2, 0.2, 140_001),
]


@pytest.mark.parametrize("low, high, n", LABEL_CASES)
def test_string_labels_give_numpys_array_of_the_rows_str(low, high, n):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(4000, 1))
    names = np.array(["", "a", "日本語"])
    model = wendlemoor.train(x, names[np.digitize(x[:, 0], [-0.5, 0.5])], algorithm="dt", max_depth=4, canaries=0)
    rows = rng.uniform(low, high, size=(n, 1))
    result = model.predict(rows)
    expected = np.array([str(v) for v in result.tolist()])
    assert result.dtype == expected.dtype and result.shape == expected.shape
    assert result.tobytes() == expected.tobytes()
    # Each row's label, away from where the tree may place its thresholds.
    clear = np.abs(np.abs(rows[:, 0]) - 0.5) > 0.1
    truth = names[np.digitize(rows[:, 0], [-0.5, 0.5])]
    assert result[clear].tolist() == truth[clear].tolist()
