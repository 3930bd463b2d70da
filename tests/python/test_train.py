"""train(...): argument conversion, task resolution, the order of the checks and their messages."""
import math
import re
import subprocess
import sys

import numpy as np
import pytest

import wendlemoor
from child_env import SANITIZED, module_env

X = np.array([[0.5, 1.0, 3.0], [1.5, 0.0, 2.0], [2.5, 1.0, 1.0], [3.5, 0.0, 0.0],
              [4.5, 1.0, 5.0], [5.5, 0.0, 4.0]])
Y_CLASS = np.array([0, 1, 1, 0, 1, 0])
Y_REG = np.array([0.5, 1.5, 1.0, 0.0, 2.5, 3.0])


def task_of(x, y=None):
    """The task train resolves: a classification task refuses the criterion "mean"."""
    try:
        wendlemoor.train(x, y, criterion="mean")
    except ValueError as error:
        if "task=Classification" in str(error):
            return "classification"
        raise
    return "regression"


def test_trains_a_model():
    assert isinstance(wendlemoor.train(X, Y_CLASS), wendlemoor.Model)
    assert isinstance(wendlemoor.train(X, Y_REG, task="regression"), wendlemoor.Model)
    assert isinstance(wendlemoor.train(X.tolist(), Y_REG.tolist()), wendlemoor.Model)


def test_table_argument_is_reusable():
    table = wendlemoor.Table(X, Y_CLASS)
    for _ in range(2):
        assert isinstance(wendlemoor.train(table), wendlemoor.Model)
    assert (table.kind, table.n_rows, table.canaries) == ("dense", 6, 2)


def test_string_targets_train_a_classifier():
    labels = np.array(["b", "a", "b", "c", "a", "b"])
    assert task_of(X, labels) == "classification"
    assert isinstance(wendlemoor.train(X, labels), wendlemoor.Model)
    assert isinstance(wendlemoor.train(X, labels.reshape(-1, 1)), wendlemoor.Model)
    assert isinstance(wendlemoor.train(X, labels.reshape(1, -1)), wendlemoor.Model)
    with pytest.raises(ValueError, match="single row/column"):
        wendlemoor.train(X, labels.reshape(3, 2))


# ---------------------------------------------------------------------------------------------
# Task resolution


def table_with_targets(targets):
    return wendlemoor.Table(X, targets)


class PyList:
    """An object whose to_pylist() returns the given list."""

    def __init__(self, items):
        self.items = items

    def to_pylist(self):
        return list(self.items)


class ToList:
    def __init__(self, items):
        self.items = items

    def tolist(self):
        return list(self.items)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "y, task",
    [
        (np.array([0, 1, 1, 0, 1, 0], dtype=np.int64), "classification"),
        (np.array([0, 1, 1, 0, 1, 0], dtype=np.int32), "classification"),
        (np.array([0, 1, 1, 0, 1, 0], dtype=bool), "classification"),
        (np.array([[0, 1, 1, 0, 1, 0]], dtype=np.int64), "classification"),
        (np.array([0, 1, 1, 0, 1, 0], dtype=np.uint8), "classification"),  # through tolist()
        (np.array([0.0, 1.0, 1.0, 0.0, 1.0, 0.0]), "regression"),
        ([0, 1, 1, 0, 1, 0], "regression"),
        ((0, 1, 1, 0, 1, 0), "regression"),
        (PyList([0, 1, True, 0, 1, 0]), "classification"),
        (PyList([0.0, 1.0, 1.0, 0.0, 1.0, 0.0]), "regression"),
        (ToList([2, 1, 1, 0, 1, 0]), "classification"),
        (ToList([0.5, 1, 1, 0, 1, 0]), "regression"),
    ],
)
def test_resolve_task(y, task):
    assert task_of(X, y) == task


@pytest.mark.parametrize("package", ["pandas", "pyarrow"])
def test_resolve_task_of_series(package):
    module = pytest.importorskip(package)
    make = module.Series if package == "pandas" else module.array
    assert task_of(X, make([0, 1, 1, 0, 1, 0])) == "classification"
    assert task_of(X, make([0.5, 1, 1, 0, 1, 0])) == "regression"


@pytest.mark.parametrize(
    "targets, task",
    [
        ([0.0, 1.0, 2.5, 0.0, 1.0, 0.0], "regression"),
        ([1.0, 2.0, 3.0, 1.0, 2.0, 3.0], "classification"),
        ([1.0, 2.0, math.inf, 1.0, 2.0, 3.0], "regression"),
        ([1.0, 2.0, math.nan, 1.0, 2.0, 3.0], "regression"),
        (None, "classification"),  # a table without y holds zeros
    ],
)
def test_resolve_task_of_a_table(targets, task):
    table = wendlemoor.Table(X) if targets is None else wendlemoor.Table(X, targets)
    if task == "regression" and not all(math.isfinite(t) for t in targets):
        # Regression with a non-finite target reaches the core's target check.
        with pytest.raises(ValueError, match="Regression targets must be finite values."):
            wendlemoor.train(table)
        return
    assert task_of(table) == task


def test_empty_table_is_classification():
    empty = wendlemoor.Table(np.zeros((0, 2)))
    with pytest.raises(ValueError, match="task=Classification"):
        wendlemoor.train(empty, criterion="mean")


def test_probed_methods_raising_end_train():
    class Failing:
        def to_pylist(self):
            raise KeyError("to_pylist failed")

    with pytest.raises(KeyError, match="to_pylist failed"):
        wendlemoor.train(X, Failing())


# ---------------------------------------------------------------------------------------------
# Argument conversion


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"algorithm": None}, TypeError, "argument 'algorithm'"),
        ({"algorithm": 1, "task": None}, TypeError, "argument 'algorithm'"),
        ({"task": None, "tree_type": None}, TypeError, "argument 'task'"),
        ({"tree_type": 3}, TypeError, "argument 'tree_type'"),
        ({"criterion": b"gini"}, TypeError, "argument 'criterion'"),
        ({"canaries": None}, TypeError, "argument 'canaries'"),
        ({"canaries": -1}, OverflowError, None),
        ({"physical_cores": 1.5}, TypeError, "argument 'physical_cores'"),
        ({"max_depth": -1}, OverflowError, None),
        ({"max_depth": -1, "algorithm": None}, TypeError, "argument 'algorithm'"),
        ({"min_samples_split": "2"}, TypeError, "argument 'min_samples_split'"),
        ({"min_samples_leaf": 2**64}, OverflowError, None),
        ({"n_trees": -5}, OverflowError, None),
        ({"seed": 2**64}, OverflowError, None),
        ({"seed": -1}, OverflowError, None),
        ({"compute_oob": 1}, TypeError, "argument 'compute_oob'"),
        ({"compute_oob": None}, TypeError, "argument 'compute_oob'"),
        ({"learning_rate": "fast"}, TypeError, "argument 'learning_rate'"),
        ({"bootstrap": "yes"}, TypeError, "argument 'bootstrap'"),
        ({"top_gradient_fraction": [0.1]}, TypeError, "argument 'top_gradient_fraction'"),
        ({"other_gradient_fraction": object()}, TypeError, "argument 'other_gradient_fraction'"),
        # conversion comes before every check
        ({"task": "bogus", "max_depth": -1}, OverflowError, None),
        ({"algorithm": "bogus", "bootstrap": 0}, TypeError, "argument 'bootstrap'"),
    ],
)
def test_argument_conversion(kwargs, error, text):
    with pytest.raises(error) as raised:
        wendlemoor.train(X, Y_CLASS, **kwargs)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value).startswith(text + ": ")
    else:
        assert not str(raised.value).startswith("argument")


def test_accepted_argument_values():
    class Index:
        def __index__(self):
            return 3

    wendlemoor.train(X, Y_CLASS, compute_oob=np.bool_(False), bootstrap=np.True_,
                     max_depth=Index(), seed=2**64 - 1, canaries=np.int64(1),
                     learning_rate=1, top_gradient_fraction=np.float32(0.5),
                     other_gradient_fraction=None, physical_cores=None)
    wendlemoor.train(X, Y_CLASS, "dt", "auto", "cart", "auto", 2, None, None, 3, 2, 1, None,
                     None, None, False, None, False, None, None)


def test_call_errors():
    with pytest.raises(TypeError):
        wendlemoor.train()
    with pytest.raises(TypeError):
        wendlemoor.train(X, Y_CLASS, unknown=1)
    with pytest.raises(TypeError):
        wendlemoor.train(X, Y_CLASS, x=X)
    with pytest.raises(TypeError):
        wendlemoor.train(*([X, Y_CLASS] + [None] * 19))


# ---------------------------------------------------------------------------------------------
# Checks and their messages


def message(text):
    return "^" + re.escape(text) + "$"


MAX_FEATURES_WORD = "Unsupported max_features '{}'. Expected one of: auto, all, sqrt, third, or a positive integer"
MAX_FEATURES_VALUE = "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"task": "Auto"}, "Unsupported task 'Auto'. Expected one of: regression, classification, auto"),
        ({"task": "bogus", "algorithm": "bogus"},
         "Unsupported task 'bogus'. Expected one of: regression, classification, auto"),
        ({"algorithm": "xgb", "max_depth": 0}, "Unsupported algorithm 'xgb'. Expected one of: dt, rf, gbm"),
        ({"tree_type": "CART"},
         "Unsupported tree_type 'CART'. Expected one of: id3, c45, cart, randomized, oblivious"),
        ({"tree_type": "bogus", "criterion": "bogus"},
         "Unsupported tree_type 'bogus'. Expected one of: id3, c45, cart, randomized, oblivious"),
        ({"criterion": "second_order"},
         "Unsupported criterion 'second_order'. Expected one of: auto, gini, entropy, mean, median"),
        ({"criterion": "bogus", "max_depth": 0},
         "Unsupported criterion 'bogus'. Expected one of: auto, gini, entropy, mean, median"),
        ({"max_depth": 0, "min_samples_split": 0}, "max_depth must be at least 1."),
        ({"min_samples_split": 0, "min_samples_leaf": 0}, "min_samples_split must be at least 1."),
        ({"min_samples_leaf": 0, "max_features": "bogus"}, "min_samples_leaf must be at least 1."),
        ({"max_features": "SQRT", "learning_rate": 0}, MAX_FEATURES_WORD.format("SQRT")),
        ({"max_features": -1}, MAX_FEATURES_VALUE),
        ({"max_features": 0.5}, MAX_FEATURES_VALUE),
        ({"max_features": [1]}, MAX_FEATURES_VALUE),
        ({"learning_rate": 0.0, "top_gradient_fraction": 2.0},
         "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": -0.0}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": -1}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": math.nan}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": math.inf}, "learning_rate must be a finite value greater than 0."),
        ({"top_gradient_fraction": 1.5, "other_gradient_fraction": 2.0},
         "top_gradient_fraction must be a finite value between 0 and 1."),
        ({"top_gradient_fraction": math.nan},
         "top_gradient_fraction must be a finite value between 0 and 1."),
        ({"other_gradient_fraction": -0.1},
         "other_gradient_fraction must be a finite value between 0 and 1."),
        # errors of the training core
        ({"task": "regression", "tree_type": "id3"},
         "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."),
        ({"criterion": "gini", "task": "regression"},
         "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini."),
        ({"algorithm": "gbm", "tree_type": "c45"},
         "Unsupported training configuration: task=Classification, tree_type=C45, criterion=Auto."),
    ],
)
def test_check_messages(kwargs, text):
    with pytest.raises(ValueError, match=message(text)):
        wendlemoor.train(X, Y_CLASS, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {"top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0},
    {"top_gradient_fraction": 0.0, "other_gradient_fraction": -0.0},
    {"max_features": "sqrt", "learning_rate": 1e-300},
    {"max_features": 2},
])
def test_accepted_option_values(kwargs):
    assert isinstance(wendlemoor.train(X, Y_CLASS, **kwargs), wendlemoor.Model)


# A lone surrogate is a str that UTF-8 cannot hold: the label at fault is named, whichever
# road the targets take (train with or without task="auto", or a Table).
@pytest.mark.parametrize("labels, position", [
    (np.array(["a", "\ud800", "b", "a", "b", "a"]), 1),
    (np.array(["a", "b", "b", "a", "b", "\udfff"]).reshape(-1, 1), 5),
    (np.array(["a", "b", "\ud800", "a", "b", "a"]).reshape(1, -1), 2),
    (PyList(["\ud800", "a", "b", "a", "b", "a"]), 0),
])
@pytest.mark.parametrize("call", [
    lambda labels: wendlemoor.train(X, labels),
    lambda labels: wendlemoor.train(X, labels, task="classification"),
    lambda labels: wendlemoor.Table(X, labels),
], ids=["train-auto", "train-classification", "table"])
def test_unencodable_string_label_is_named(labels, position, call):
    with pytest.raises(ValueError, match=message(
            f"The string class label at position {position} cannot be encoded as UTF-8 "
            "(it holds a lone surrogate).")):
        call(labels)


def test_physical_core_count_zero():
    with pytest.raises(ValueError,
                       match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$"):
        wendlemoor.train(X, Y_CLASS, physical_cores=0)
    # A request above the machine's count is lowered without a message.
    assert isinstance(wendlemoor.train(X, Y_CLASS, physical_cores=10**6), wendlemoor.Model)


def test_forest_core_errors():
    with pytest.raises(ValueError, match=message("Random forest requires at least one tree. Received 0.")):
        wendlemoor.train(X, Y_CLASS, algorithm="rf", n_trees=0)
    with pytest.raises(ValueError, match=message(
            "max_features must be at least 1 when provided as an integer. Received 0.")):
        wendlemoor.train(X, Y_CLASS, algorithm="rf", n_trees=2, max_features=0)


# The model of a forest or of boosting keeps at least its trees; a count whose trees could
# not fit in physical memory even as single leaves is refused before any work (boosting too,
# although its canaries might stop it early), like a table too large for memory.
@pytest.mark.parametrize("algorithm", ["rf", "gbm"])
@pytest.mark.parametrize("canaries", [0, 2])
def test_tree_counts_beyond_memory_are_refused(algorithm, canaries):
    with pytest.raises(MemoryError, match=(
            r"^n_trees is too large: even if every tree were a single leaf, 1099511627776 trees "
            r"would need at least \d+ bytes, more than the \d+ bytes of physical memory\.$")):
        wendlemoor.train(X, Y_CLASS, algorithm=algorithm, n_trees=2**40, canaries=canaries)
    # A single tree does not read n_trees.
    assert isinstance(wendlemoor.train(X, Y_CLASS, n_trees=2**40), wendlemoor.Model)


# Allocation failing part-way through training or prediction (here under a small
# address-space cap, in a separate interpreter) raises MemoryError saying what did not fit.
OUT_OF_MEMORY = """
import resource
import numpy as np
import wendlemoor

rng = np.random.default_rng(0)
x = rng.normal(size=(20000, 4))
classes = np.arange(20000)  # every row its own class: every node counts 20,000 classes
small = wendlemoor.train(x[:3000], classes[:3000], physical_cores=1)
many_rows = np.tile(x, (10, 1))
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + 2**27, resource.RLIM_INFINITY))
for call in (lambda: wendlemoor.train(x, classes, algorithm="rf", n_trees=1000, physical_cores=1),
             lambda: small.predict_proba(many_rows)):
    try:
        call()
        print("no error")
    except MemoryError as error:
        print(error)
"""


# Its time goes into training until the cap; the message comes from the same C++ code under
# every interpreter.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space cap")
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator aborts instead of failing an allocation")
@pytest.mark.main_interpreter
def test_running_out_of_memory_says_what_did_not_fit():
    env = module_env()
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True,
                            timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Not enough memory to train the model (algorithm 'rf', 1000 trees, 20000 rows x 4 features).",
        "Not enough memory to predict 200000 rows.",
    ]


def test_oblivious_depth_is_capped():
    with pytest.raises(ValueError, match="^max_depth must be at most .* oblivious"):
        wendlemoor.train(X, Y_CLASS, tree_type="oblivious", max_depth=2**40)
    with pytest.raises(ValueError, match="^max_depth must be at most .* oblivious"):
        wendlemoor.train(X, Y_REG, task="regression", tree_type="oblivious", max_depth=21)
    assert isinstance(wendlemoor.train(X, Y_CLASS, tree_type="oblivious", max_depth=3),
                      wendlemoor.Model)


def test_non_finite_regression_target():
    y = Y_REG.copy()
    y[4] = math.inf
    with pytest.raises(ValueError, match=message(
            "Regression targets must be finite values. Found inf at row 4.")):
        wendlemoor.train(X, y, task="regression")


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((X,), {}, "task='auto' requires y unless x is already a Table."),
        ((X,), {"task": "regression"}, "y is required unless x is already a Table."),
        ((X, None), {"task": "classification"}, "y is required unless x is already a Table."),
        (("table", Y_CLASS), {}, "y must be omitted when x is already a Table."),
        (("table",), {"bins": 8}, "bins must be omitted when x is already a Table."),
        ((X, Y_CLASS), {"bins": 0},
         "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
        ((X, Y_CLASS[:4]), {}, "Mismatched lengths: X has 6 rows while y has 4 values."),
    ],
)
def test_input_messages(args, kwargs, text):
    if isinstance(args[0], str):
        args = (wendlemoor.Table(X, Y_CLASS),) + args[1:]
    with pytest.raises(ValueError, match=message(text)):
        wendlemoor.train(*args, **kwargs)


COLUMNS = {f"f{j}": X[:, j] for j in range(X.shape[1])}
ROWS = {tuple(row): None for row in X.tolist()}
DICT_OF_COLUMNS = ("x is a dict, which is read by its keys as rows, and a str key is not a row of numbers. "
                   "Pass x as a 2-D NumPy array, a list or tuple of rows, a data frame (polars, pandas or "
                   "pyarrow: for a dict of columns, polars.DataFrame(x) for example), a sparse 0/1 matrix "
                   "or a Table; a dict of named columns is read by predict only.")
STR_ROW = "'str' object cannot be converted to a sequence"


@pytest.mark.parametrize(
    "x, y, text, cause",
    [
        # Named columns, as predict reads them.
        pytest.param(COLUMNS, Y_CLASS[:3], DICT_OF_COLUMNS, STR_ROW, id="columns-classification"),
        pytest.param(COLUMNS, Y_REG[:3], DICT_OF_COLUMNS, STR_ROW, id="columns-regression"),
        pytest.param({**dict(list(ROWS.items())[:2]), "f0": None}, Y_CLASS[:3], DICT_OF_COLUMNS, STR_ROW,
                     id="str-key-after-rows"),
        # Other failures of a key stay as they are.
        pytest.param({0: X[:, 0]}, Y_CLASS[:1], "'int' object is not iterable", None, id="int-key"),
        pytest.param({(0.5, "a"): None}, Y_CLASS[:1], "must be real number, not str", None, id="str-cell"),
    ],
)
def test_a_dict_x_is_read_by_its_keys(x, y, text, cause):
    with pytest.raises(TypeError) as raised:
        wendlemoor.train(x, y)
    assert type(raised.value) is TypeError and str(raised.value) == text
    if cause is None:
        assert raised.value.__cause__ is None
    else:
        assert type(raised.value.__cause__) is TypeError and str(raised.value.__cause__) == cause


def test_a_dict_whose_keys_are_rows_trains():
    model = wendlemoor.train(ROWS, Y_CLASS)
    assert model.serialize() == wendlemoor.train(X, Y_CLASS).serialize()
    # Prediction reads a dict as named columns.
    np.testing.assert_array_equal(model.predict(COLUMNS), model.predict(X))


def test_inputs_are_converted_before_options_are_checked():
    # An unconvertible x wins over an unsupported algorithm...
    with pytest.raises(TypeError):
        wendlemoor.train("not a matrix", Y_CLASS, algorithm="bogus")
    # ...and a bins value of the wrong type is the one TypeError among the input errors.
    with pytest.raises(TypeError, match="Unsupported bins value."):
        wendlemoor.train(X, Y_CLASS, bins=1.5, algorithm="bogus")


def test_training_releases_the_interpreter_lock():
    import threading

    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 10))
    table = wendlemoor.Table(x, (x[:, 0] > 0).astype(np.int64))
    started = threading.Event()
    state = {"finished": False}

    def work():
        started.set()
        wendlemoor.train(table, algorithm="rf", n_trees=60, physical_cores=1)
        state["finished"] = True

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    # With the lock held for the whole of training, this thread could run again only once
    # `train` had returned; with it released it runs while the worker is still training.
    observed_while_training = not state["finished"]
    worker.join()
    assert observed_while_training
