"""Input probing against hostile or odd caller objects: which failures fall through to the next
interpretation, which reach the caller, and sizes that only an object claims."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import wendlemoor
from conftest import FakeSparse

X = np.array([[0.5, 1.0, 3.0], [1.5, 0.0, 2.0], [2.5, 1.0, 1.0], [3.5, 0.0, 0.0]])
Y = np.array([0, 1, 1, 0])
BINARY_X = np.array([[0.0, 1.0, 1.0], [1.0, 0.0, 1.0], [1.0, 1.0, 0.0], [0.0, 0.0, 0.0]])
NOT_INTERPRETABLE = "Input could not be interpreted as rows or named columns."


class Boom(Exception):
    pass


class FloatRaises:
    def __float__(self):
        raise Boom("__float__")


class IndexRaises:
    def __index__(self):
        raise Boom("__index__")


class IterRaises:
    def __iter__(self):
        raise Boom("__iter__")


class GetItemRaises:
    """Iterable only through the old __getitem__ protocol, failing with a KeyError."""

    def __getitem__(self, i):
        raise KeyError("__getitem__")


class NextRaisesValueError:
    def __iter__(self):
        return self

    def __next__(self):
        raise ValueError("not a number stream")


@pytest.fixture(scope="module")
def model():
    return wendlemoor.train(X, Y, canaries=0)


@pytest.fixture(scope="module")
def optimized(model):
    return model.optimize_inference(physical_cores=1)


# Exceptions of the caller's own protocol methods reach the caller; only conversion failures
# (TypeError, ValueError, OverflowError) hand over to the next interpretation of the input.
PREDICTION_PROBES = [
    pytest.param(lambda: [[FloatRaises(), 1.0, 3.0]], Boom, "__float__", id="cell-float"),
    pytest.param(lambda: [[IndexRaises(), 1.0, 3.0]], Boom, "__index__", id="cell-index"),
    pytest.param(lambda: [FloatRaises(), 1.0, 3.0], Boom, "__float__", id="flat-row-float"),
    pytest.param(lambda: IterRaises(), Boom, "__iter__", id="iter"),
    pytest.param(lambda: [IterRaises()], Boom, "__iter__", id="row-iter"),
    pytest.param(lambda: GetItemRaises(), KeyError, "__getitem__", id="getitem"),
    pytest.param(lambda: {"f0": [1.0], "f1": [FloatRaises()], "f2": [1.0]}, Boom, "__float__",
                 id="named-column-float"),
    pytest.param(lambda: {"f0": 1.0, "f1": FloatRaises(), "f2": 1.0}, Boom, "__float__",
                 id="named-scalar-float"),
    pytest.param(lambda: NextRaisesValueError(), TypeError, NOT_INTERPRETABLE,
                 id="value-error-falls-through"),
    pytest.param(lambda: [[object(), 1.0, 3.0]], TypeError, NOT_INTERPRETABLE,
                 id="type-error-falls-through"),
    pytest.param(lambda: [[10**400, 1.0, 3.0]], TypeError, NOT_INTERPRETABLE,
                 id="overflow-error-falls-through"),
]


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
@pytest.mark.parametrize("make_x, error, text", PREDICTION_PROBES)
def test_prediction_probing_failures(model, optimized, method, make_x, error, text):
    for receiver in (model, optimized):
        with pytest.raises(error) as raised:
            getattr(receiver, method)(make_x())
        assert text in str(raised.value)


class Unreadable:
    """A sequence whose items cannot be read, failing with `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 4

    def __getitem__(self, i):
        raise self.error("items")


class Target:
    """Numbers when iterated; `tolist()` gives another object, probed for labels and ints."""

    def __init__(self, listed):
        self.listed = listed

    def tolist(self):
        return self.listed

    def __iter__(self):
        return iter([0.0, 1.0, 1.0, 0.0])


# What tolist() gives, the task given, and the outcome: a conversion failure only means "not
# labels" or "not integers"; the caller's own errors end train.
TOLIST_PROBES = [
    pytest.param([IndexRaises()] * 4, "auto", Boom, id="int-items-raise"),
    pytest.param(Unreadable(RuntimeError), "auto", RuntimeError, id="unreadable-runtime-error"),
    pytest.param(Unreadable(RuntimeError), "regression", RuntimeError,
                 id="unreadable-runtime-error-labels"),
    pytest.param(Unreadable(TypeError), "auto", "regression", id="unreadable-type-error"),
    pytest.param(Unreadable(TypeError), "regression", "regression",
                 id="unreadable-type-error-labels"),
    pytest.param(Unreadable(ValueError), "auto", "regression", id="unreadable-value-error"),
]


@pytest.mark.parametrize("listed, task, outcome", TOLIST_PROBES)
def test_target_probing_failures(listed, task, outcome):
    if isinstance(outcome, str):
        assert wendlemoor.train(X, Target(listed), task=task).task == outcome
    else:
        with pytest.raises(outcome):
            wendlemoor.train(X, Target(listed), task=task)


# The items' own code (__index__, a custom sequence's item access) empties the list being
# tested while task resolution reads it.
SHRINKING_LISTS = {
    "flat": "[Shrink(), Shrink(), 3]",
    "nested": "[[Shrink()], [Shrink()], [3]]",
    "sequence-of-strings": "[ShrinkingStrings(), ShrinkingStrings(), ShrinkingStrings()]",
}


@pytest.mark.parametrize("shape", sorted(SHRINKING_LISTS))
def test_list_emptied_by_an_item_during_task_resolution(shape):
    code = textwrap.dedent(
        f"""
        import numpy as np
        import wendlemoor

        class Shrink:
            def __index__(self):
                ITEMS.clear()
                return 1

        class ShrinkingStrings:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                ITEMS.clear()
                if i == 0:
                    return "a"
                raise IndexError(i)

        ITEMS = {SHRINKING_LISTS[shape]}

        class Target:
            def tolist(self):
                return ITEMS

        try:
            wendlemoor.train(np.array([[0.5], [1.5], [2.5]]), Target())
        except ValueError as error:
            print(error)
        """
    )
    # A separate interpreter: reading past the shrunken list would crash the process.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Mismatched lengths: X has 3 rows while y has 0 values."


# Broadcast views claim far more cells than the memory behind them; a table refuses them before
# anything is allocated (the address-space cap only keeps a missing check from exhausting the
# machine: it would surface as a MemoryError without this text).
CLAIMED_VALUES = [
    pytest.param(np.float64(0.5), id="float64"),
    pytest.param(np.int64(2), id="int64"),
    pytest.param(np.float64(1.0), id="binary-float64"),
]


@pytest.mark.parametrize("value", CLAIMED_VALUES)
@pytest.mark.parametrize("build", [
    pytest.param(lambda x: wendlemoor.Table(x), id="Table"),
    pytest.param(lambda x: wendlemoor.Table(x, [0.0]), id="Table-with-y"),
    pytest.param(lambda x: wendlemoor.train(x, [0.0], task="regression"), id="train"),
])
def test_claimed_matrix_sizes_are_refused_before_allocating(build, value, address_space_limit):
    x = np.broadcast_to(value, (10**8, 1000))
    with pytest.raises(MemoryError, match="^Not enough memory for a feature matrix"):
        build(x)


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def more_rows_than_memory_holds():
    return physical_memory() // 8 + 1


@pytest.fixture(scope="module")
def wide_binary_model():
    # Twelve binary features, each needed for the class count: every one is read.
    x = np.random.default_rng(3).integers(0, 2, (3000, 12)).astype(float)
    return wendlemoor.train(x, x.sum(axis=1), task="classification", canaries=0)


# Claimed sizes are refused before the binned input or the results are allocated; the
# address-space cap only keeps a missing check from exhausting the machine (its MemoryError
# would not carry this text).
CLAIMED_PREDICTIONS = [
    pytest.param("model", lambda: np.broadcast_to(1.0, (more_rows_than_memory_holds(), 3)),
                 "prediction results", id="view-results"),
    # One byte per row for each of twelve read features exceeds memory, eight for the
    # result does not.
    pytest.param("wide", lambda: np.broadcast_to(1.0, (physical_memory() // 10, 12)),
                 "a binned prediction input", id="view-bins"),
    pytest.param("binary", lambda: FakeSparse((more_rows_than_memory_holds(), 3), [], []),
                 "prediction results", id="sparse-results"),
    pytest.param("binary", lambda: FakeSparse((physical_memory(), 3), [0], [1]),
                 "a binned prediction input", id="sparse-bins"),
]


@pytest.mark.parametrize("kind, claim, what", CLAIMED_PREDICTIONS)
@pytest.mark.parametrize("optimize", [False, True], ids=["Model", "OptimizedModel"])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_claimed_prediction_sizes_are_refused_before_allocating(
        kind, claim, what, optimize, method, model, wide_binary_model, address_space_limit):
    predictor = {"model": model, "wide": wide_binary_model,
                 "binary": wendlemoor.train(BINARY_X, Y, canaries=0)}[kind]
    if optimize:
        predictor = predictor.optimize_inference(physical_cores=1)
    with pytest.raises(MemoryError, match=f"^Not enough memory for {what} of "):
        getattr(predictor, method)(claim())


def test_claimed_sparse_shape_keeps_its_input_errors(model):
    # The model's numeric feature 0 is refused before anything is allocated, and a wrong
    # width before that: no claimed size is looked at.
    for shape, text in [((10**15, 3), "must be binary"), ((10**15, 4), "has 4 features")]:
        with pytest.raises(ValueError, match=text):
            model.predict(FakeSparse(shape, [], []))


@pytest.mark.parametrize("call", [
    pytest.param(lambda m, o, x: m.predict(x), id="Model.predict"),
    pytest.param(lambda m, o, x: o.predict_proba(x), id="OptimizedModel.predict_proba"),
])
def test_predictions_too_large_for_memory_raise_memory_error(model, optimized, call,
                                                           address_space_limit):
    # The model's own width and values valid for every feature: only the row count is absurd
    # (not even the result fits).
    x = np.broadcast_to(1.0, (more_rows_than_memory_holds(), 3))
    with pytest.raises(MemoryError):
        call(model, optimized, x)


def test_lazy_frame_shape_emptied_by_its_items():
    code = textwrap.dedent(
        """
        import numpy as np
        import wendlemoor

        class Shrink:
            def __index__(self):
                SHAPE.clear()
                return 1

        SHAPE = [Shrink(), Shrink(), Shrink()]

        class Collected:
            shape = SHAPE

            def __iter__(self):
                return iter([[0.5, 1.0, 3.0]])

        class Sliced:
            def collect(self):
                return Collected()

        class LazyFrame:
            def collect(self):
                return Collected()

            def slice(self, offset, length):
                return Sliced()

        LazyFrame.__module__ = "polars.lazyframe.frame"
        x = np.array([[0.5, 1.0, 3.0], [1.5, 0.0, 2.0]])
        model = wendlemoor.train(x, np.array([0, 1]))
        print(model.predict(LazyFrame()).shape)
        """
    )
    # A separate interpreter: reading past the shrunken list would crash the process.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(1,)"
