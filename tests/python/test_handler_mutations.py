"""A signal handler that does not raise but changes the very input a call is converting (empties
a list, shortens it, replaces its rows or items, drops or replaces a column of a dict) while
the call's stop checks run it: the call returns a result (one that fits the input as it was or
as it is) or raises a Python exception, and never crashes or reads what the handler freed.
Each kind of input and call runs in a child interpreter pinned to one CPU, so a crash fails
its case instead of ending the test run; the handler comes at several moments of CPU time
(ITIMER_PROF), as the conversion's stop checks are under way."""

import importlib.util
import json
import os
import signal
import sys
import textwrap

import pytest

from child_env import SANITIZED, run_pinned_children

pytestmark = pytest.mark.skipif(
    not (hasattr(os, "sched_setaffinity") and hasattr(signal, "setitimer")),
    reason="CPU affinity masks, interval timers",
)

# Rows of the inputs (and items of the lists of labels and targets): each conversion takes a
# tenth of a second or more on one CPU, so the stop checks (every 50 ms) run the handler inside
# it. A sanitized build converts many times slower: a fifth of the rows still spans several
# checks there.
ROWS = 120_000 if SANITIZED else 600_000
LIST_ITEMS = 400_000 if SANITIZED else 2_000_000
# CPU seconds from the start of a call to the signal: before the first check is due, at it,
# and a few checks later.
MOMENTS = [0.01, 0.06, 0.15]

# argv: the CPU, the input kind, the call, the rows, the list items, the actions (JSON), the
# moments (JSON).
# Prints a line {"start": case} before each case and a line with its outcome after it, so a
# crash names the case it ended in.
CHILD = textwrap.dedent(
    """
    import json
    import os
    import signal
    import sys

    os.sched_setaffinity(0, {int(sys.argv[1])})

    import numpy as np
    import wendlemoor

    kind, call_name, n, items = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    actions, moments = json.loads(sys.argv[6]), json.loads(sys.argv[7])
    rng = np.random.default_rng(0)
    values = rng.normal(size=(n, 4))
    classes = (values[:, 0] > 0).astype(np.int64)
    names = [f"f{i}" for i in range(4)]
    # Sparse inputs are predicted by a model of 0/1 features.
    binary = "sparse" in kind or kind == "scipy"
    model = wendlemoor.train((values[:2000] > 0.5).astype(np.float64) if binary else values[:2000],
                             classes[:2000], max_depth=3, canaries=0)
    models = {"predict": model, "predict_proba": model,
              "optimized_predict": model.optimize_inference(physical_cores=1)}

    class Labels:
        # A container whose tolist() hands out a list it keeps (and the handler changes).
        def __init__(self, items):
            self.items = items

        def tolist(self):
            return self.items

    class Frame:
        # A frame whose columns are a dict it keeps.
        def __init__(self, columns):
            self.columns = columns

        def to_pydict(self):
            return self.columns

    class ListSparse:
        # A sparse 0/1 matrix whose entries are Python lists it keeps.
        def __init__(self, rows, cols, shape):
            self.rows, self.cols, self.shape = rows, cols, shape
            self.data = [1.0] * len(rows)

        def getnnz(self):
            return len(self.data)

        def nonzero(self):
            return (self.rows, self.cols)

    # One distinct object per item, as a container's tolist() gives them, made once; each case
    # changes a copy of the lists.
    if kind == "labels":
        base = [f"c{v}" for v in rng.integers(0, 3, items).tolist()]
    elif kind == "targets":
        base = rng.normal(size=items).tolist()
    elif kind == "columns":
        # Columns as long as the lists, in all: four of half their length.
        base = {name: column.tolist() for name, column in zip(names, rng.normal(size=(4, items // 2)))}
    elif kind == "numpy-columns":
        base = rng.normal(size=(4, items // 2))

    def repeated_rows(count):
        # Rows of 1,000 distinct lists repeated: a list of distinct rows would take far more
        # memory and time to make. Only the input holds the inner lists, so a handler that
        # replaces them frees them.
        return [row.copy() for row in values[:1000].tolist()] * (count // 1000)

    def make():
        # (x, y, the object the handler changes, its row count now)
        # Labels and targets of a single constant feature, whose table is built in a moment.
        if kind == "labels":
            y = Labels(list(base))
            return np.ones((items, 1)), y, y.items, lambda: len(y.items)
        if kind == "targets":
            y = list(base)
            return np.ones((items, 1)), y, y, lambda: len(y)
        if kind == "rows":
            x = repeated_rows(n)
            return x, values[:len(x), 1], x, lambda: len(x)
        if kind == "columns":
            columns = {name: list(column) for name, column in base.items()}
            x = columns if call_name in models else Frame(columns)
            return x, np.zeros(items // 2), columns, lambda: max(map(len, columns.values()), default=0)
        if kind == "numpy-columns":
            columns = {name: column.copy() for name, column in zip(names, base)}
            return columns, None, columns, lambda: max(map(len, columns.values()), default=0)
        if kind == "numpy":
            # Predicted in place in a moment: a long matrix gives the checks time to come.
            x = values.copy() if call_name == "Table" else np.repeat(values, items // n, axis=0)
            return x, values[:, 1], x, lambda: len(x)
        if kind == "sparse-lists":
            ones = np.nonzero(values > 0.5)
            x = ListSparse(ones[0].tolist(), ones[1].tolist(), (n, 4))
            return x, values[:, 1], x, lambda: x.shape[0]
        if kind == "scipy":
            import scipy.sparse
            x = scipy.sparse.csr_matrix((values > 0.5).astype(np.float64))
            return x, values[:, 1], x, lambda: x.shape[0]
        if kind == "pandas":
            import pandas
            x = pandas.DataFrame(values, columns=names)
            return x, values[:, 1], x, lambda: len(x)
        raise AssertionError(kind)

    def shorten(items):
        del items[len(items) // 2:]

    def act(action, target):
        # What the handler does to the input: nothing it does raises.
        if isinstance(target, list):
            if action == "empty":
                target.clear()
            elif action == "shorten":
                shorten(target)
            elif action == "replace-items":
                # New objects in every place (the inner lists of rows read so far are freed).
                target[:] = [[0.5, 0.5, 0.5] if kind == "rows" else "c" if kind == "labels" else 2.0
                             for _ in range(len(target))]
            elif action == "empty-rows":
                for row in target[:1000]:
                    row.clear()
        elif isinstance(target, dict):
            first = next(iter(target))
            if action == "drop-column":
                del target[first]
            elif action == "replace-column":
                target[first] = target[first][: len(target[first]) // 2].copy()
            elif action == "empty-columns":
                for column in target.values():
                    column.clear()
            elif action == "shorten":
                for column in target.values():
                    shorten(column)
        elif kind == "numpy":
            # A buffer read in place: its values may change, but NumPy refuses to resize it
            # while the call holds it.
            if action == "fill-nan":
                target.fill(np.nan)
            else:
                try:
                    target.resize((len(target) // 2, target.shape[1]))
                except ValueError:
                    pass
        elif kind == "sparse-lists":
            # The entries' lists, emptied or cut short.
            for entries in (target.rows, target.cols):
                entries.clear() if action == "empty" else shorten(entries)
        elif kind == "scipy":
            target.resize((0 if action == "empty" else target.shape[0] // 2, target.shape[1]))
        elif kind == "pandas":
            if action == "drop-column":
                del target["f0"]
            else:
                target["f0"] = np.zeros(len(target))

    def call(x, y):
        if call_name == "train":
            return wendlemoor.train(x, y, max_depth=2, canaries=0)
        if call_name == "Table":
            return wendlemoor.Table(x, y, canaries=0)
        method = "predict_proba" if call_name == "predict_proba" else "predict"
        return getattr(models[call_name], method)(x)

    def rows_of(result):
        if isinstance(result, wendlemoor.Table):
            return result.n_rows
        if isinstance(result, np.ndarray):
            return len(result)
        return None

    state = {}

    def handler(signum, frame):
        state["fired"] = True
        act(state["action"], state["target"])

    signal.signal(signal.SIGPROF, handler)
    for action in actions:
        for moment in moments:
            case = [action, moment]
            print(json.dumps({"start": case}), flush=True)
            x, y, target, rows_now = make()
            before = rows_now()
            state.update(action=action, target=target, fired=False)
            signal.setitimer(signal.ITIMER_PROF, moment)
            try:
                result = call(x, y)
                fired = state["fired"]
                outcome = {"result": rows_of(result)}
            except Exception as error:
                fired = state["fired"]
                outcome = {"error": type(error).__name__, "text": str(error)[:300]}
            except BaseException as error:
                fired = state["fired"]
                outcome = {"base": type(error).__name__, "text": str(error)[:300]}
            signal.setitimer(signal.ITIMER_PROF, 0)
            del x, y, target
            print(json.dumps({"case": case, "fired": fired, "rows": [before, rows_now()], **outcome}),
                  flush=True)
    """
)

# Every input kind, with the calls that convert it and what a handler may do to it.
LIST_ACTIONS = ["empty", "shorten", "replace-items"]
DICT_ACTIONS = ["drop-column", "replace-column", "empty-columns", "shorten"]
KINDS = {
    "labels": (["train", "Table"], LIST_ACTIONS),
    "targets": (["train", "Table"], LIST_ACTIONS),
    "rows": (["train", "Table", "predict", "predict_proba", "optimized_predict"],
             LIST_ACTIONS + ["empty-rows"]),
    "columns": (["train", "Table", "predict", "predict_proba"], DICT_ACTIONS),
    "numpy-columns": (["predict", "predict_proba"], ["drop-column", "replace-column"]),
    "numpy": (["Table", "predict"], ["fill-nan", "resize"]),
    "sparse-lists": (["Table", "predict"], ["empty", "shorten"]),
    "scipy": (["Table", "predict"], ["empty", "shorten"]),
    # A frame is converted by one call of its library's own (to a NumPy array, held from then
    # on): the handler comes while the table is built from what that call gave.
    "pandas": (["train", "Table"], ["drop-column", "replace-column"]),
}
NEEDS = {"scipy": "scipy", "pandas": "pandas"}
CASES = [(kind, call) for kind, (calls, _) in KINDS.items() for call in calls]

# The exceptions a changed input may give: ValueError for mismatched or ragged input (and
# Table's refusal of string targets), RuntimeError for a list that lost items already converted,
# TypeError for an input no longer of a kind the call reads.
ANSWERS = {"ValueError", "RuntimeError", "TypeError"}


# Every interpreter runs every case: what a handler's change does to a list being read is the
# interpreter's own (a free-threaded one frees a list's items later, for one).
def runnable(kind):
    needed = NEEDS.get(kind)
    return not (needed and importlib.util.find_spec(needed) is None)


@pytest.fixture(scope="module")
def children():
    def argv(kind, call):
        actions = KINDS[kind][1]
        return lambda cpu: [sys.executable, "-c", CHILD, str(cpu), kind, call, str(ROWS),
                            str(LIST_ITEMS), json.dumps(actions), json.dumps(MOMENTS)]

    return run_pinned_children({case: argv(*case) for case in CASES if runnable(case[0])},
                               timeout=900 if SANITIZED else 300)


@pytest.mark.parametrize("kind, call", CASES)
def test_a_handler_that_changes_the_input_never_crashes_the_call(kind, call, children):
    if not runnable(kind):
        pytest.skip(f"{NEEDS[kind]} is not installed")
    child = children[(kind, call)]
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    started = [line["start"] for line in lines if "start" in line]
    assert child.returncode == 0, f"ended in case {started[-1:]}: {child.stderr[-3000:]}"
    assert child.stderr == ""
    outcomes = [line for line in lines if "case" in line]
    assert len(outcomes) == len(KINDS[kind][1]) * len(MOMENTS)
    for outcome in outcomes:
        assert "base" not in outcome, outcome
        if "error" in outcome:
            assert outcome["error"] in ANSWERS, outcome
        elif outcome["result"] is not None:
            # Rows of the input as it was or as the handler left it.
            assert outcome["result"] in outcome["rows"], outcome
    # The handler ran inside calls (a quick one may end before a check lets it run).
    assert any(outcome["fired"] for outcome in outcomes), outcomes
