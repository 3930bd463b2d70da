"""Property tests of the whole model life cycle on random small tables: train every algorithm and
tree type on odd data (ties, constant columns, -0.0, huge and tiny magnitudes, integer, float
and string targets, few and many classes), then predict with 1, 2 and all physical cores, write
and read the model back (IR and compiled artifact) and check that nothing crashes, results are
bit for bit the same and refusals are ValueError or TypeError with a message.

The default run is bounded (WENDLEMOOR_PROPERTY_EXAMPLES examples per test, derandomized so a
CI run is repeatable); set WENDLEMOOR_PROPERTY_EXAMPLES=2000 WENDLEMOOR_PROPERTY_RANDOM=1 for a
long, randomized search."""
import math
import os

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import wendlemoor  # noqa: E402

EXAMPLES = int(os.environ.get("WENDLEMOOR_PROPERTY_EXAMPLES", "300"))
PROPERTY_SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not os.environ.get("WENDLEMOOR_PROPERTY_RANDOM"),
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

ALGORITHMS = ("dt", "rf", "gbm")
TREE_TYPES = ("cart", "id3", "c45", "randomized", "oblivious")
# How a feature column is made: each kind stresses one part of binning and splitting.
COLUMN_KINDS = ("normal", "ties", "constant", "binary", "signed_zero", "huge", "tiny", "integers", "mixed")
TARGET_KINDS = ("regression", "regression_huge", "regression_tiny", "regression_constant", "int_classes",
                "many_classes", "float_classes", "string_classes", "two_strings")


def make_column(kind, n, rng):
    if kind == "normal":
        return rng.normal(size=n)
    if kind == "ties":
        return rng.choice([-1.5, 0.0, 2.0, 7.25], size=n)
    if kind == "constant":
        return np.full(n, 3.5)
    if kind == "binary":
        return rng.integers(0, 2, size=n).astype(float)
    if kind == "signed_zero":
        return rng.choice([0.0, -0.0, 1.0], size=n)
    if kind == "huge":
        return rng.choice([-1.7e308, -1e300, 1e300, 1.7e308, 5e307], size=n)
    if kind == "tiny":
        return rng.choice([5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 0.0], size=n)
    if kind == "integers":
        return rng.integers(-3, 4, size=n).astype(float)
    # mixed: every magnitude in one column
    return rng.choice([-1e300, -1.0, -0.0, 0.0, 5e-324, 1e-5, 1.0, 1e300], size=n)


def make_target(kind, n, rng):
    if kind == "regression":
        return rng.normal(size=n) * 10.0
    if kind == "regression_huge":
        return rng.choice([-1e307, 1e307, 8.9e307, 0.0], size=n)
    if kind == "regression_tiny":
        return rng.choice([5e-324, -5e-324, 1e-320, -0.0], size=n)
    if kind == "regression_constant":
        return np.full(n, -0.0)
    if kind == "int_classes":
        return rng.integers(0, 3, size=n)
    if kind == "many_classes":
        return rng.integers(0, max(2, n // 2), size=n)
    if kind == "float_classes":
        return rng.choice([-0.0, 0.5, 1e300, -2.0], size=n)
    if kind == "string_classes":
        return rng.choice(["a", "b", "c", "dd"], size=n)
    return rng.choice(["no", "yes"], size=n)


@st.composite
def training_cases(draw):
    n_rows = draw(st.integers(1, 200))
    n_features = draw(st.integers(1, 8))
    kinds = draw(st.lists(st.sampled_from(COLUMN_KINDS), min_size=n_features, max_size=n_features))
    target = draw(st.sampled_from(TARGET_KINDS))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    x = np.column_stack([make_column(kind, n_rows, rng) for kind in kinds])
    y = make_target(target, n_rows, rng)
    if draw(st.integers(0, 7)) == 0:
        # The table repeated until a tree's work is above the threshold from which training
        # runs on the pool, so the core counts below take different paths.
        reps = math.ceil(16384 / (n_rows * n_features))
        x, y = np.tile(x, (reps, 1)), np.tile(y, reps)
    options = dict(
        algorithm=draw(st.sampled_from(ALGORITHMS)),
        tree_type=draw(st.sampled_from(TREE_TYPES)),
        task=draw(st.sampled_from(["auto", "classification", "regression"])),
        max_depth=draw(st.integers(1, 6)),
        n_trees=draw(st.integers(1, 4)),
        canaries=draw(st.integers(0, 2)),
        seed=draw(st.integers(0, 2**64 - 1)),
        min_samples_leaf=draw(st.integers(1, 3)),
        bins=draw(st.sampled_from([None, "auto", 1, 2, 3, 16, 128, 129])),
    )
    if draw(st.booleans()):
        # The rarer options; values outside their ranges must be refused with a message.
        options.update(
            criterion=draw(st.sampled_from(["auto", "gini", "entropy", "mean", "median", "second_order"])),
            max_features=draw(st.sampled_from([None, "auto", "all", "sqrt", "third", 1, 2, 100, 0.5])),
            compute_oob=draw(st.booleans()),
            bootstrap=draw(st.booleans()),
            learning_rate=draw(st.sampled_from([None, 0.3, 1.0, 1e-300, 0.0])),
            top_gradient_fraction=draw(st.sampled_from([None, 0.2, 1.0])),
            other_gradient_fraction=draw(st.sampled_from([None, 0.1, 0.0])),
        )
    return x, y, options


class Panicked(AssertionError):
    pass


def attempt(function, *args, **kwargs):
    """The call's result, or None for a refusal, which must be ValueError or TypeError with a
    message; anything else (PanicException included, which is a BaseException) fails."""
    try:
        return function(*args, **kwargs)
    except (ValueError, TypeError) as error:
        assert str(error), f"{type(error).__name__} without a message"
        return None
    except BaseException as error:  # noqa: B036 - PanicException is deliberately no Exception
        if type(error).__name__ == "PanicException":
            raise Panicked(f"PanicException: {error}") from error
        raise


def bits(values):
    return np.ascontiguousarray(values).tobytes()


def prediction_rows(x):
    """The training rows, repeated to at least 300 rows so that two cores use the pool."""
    reps = math.ceil(300 / len(x))
    return np.tile(x, (reps, 1)) if reps > 1 else x


@PROPERTY_SETTINGS
@given(training_cases())
def test_life_cycle(case):
    x, y, options = case
    models = {}
    for cores in (1, 2, None):
        model = attempt(wendlemoor.train, x, y, physical_cores=cores, **options)
        models[cores] = model
        if model is None:
            break
    hypothesis.event("trained" if models[1] is not None else "refused")
    if models[1] is None:
        return
    model = models[1]
    rows = prediction_rows(x)
    expected = bits(model.predict(rows))
    string_labels = y.dtype.kind == "U"
    classification = model.task == "classification"
    for cores, other in models.items():
        assert other is not None, f"trained on 1 core but refused on {cores}"
        assert bits(other.predict(rows)) == expected, f"predictions trained on {cores} cores differ"
        if not string_labels:
            assert other.to_ir_json() == model.to_ir_json(), f"model trained on {cores} cores differs"

    if classification:
        proba = model.predict_proba(rows)
        assert proba.shape[0] == len(rows)
        assert np.all(np.isfinite(proba)) and np.all((proba >= 0.0) & (proba <= 1.0)), proba
    else:
        assert attempt(model.predict_proba, rows) is None

    optimized = {cores: model.optimize_inference(physical_cores=cores) for cores in (1, 2, None)}
    fast = bits(optimized[1].predict(rows))
    fast_proba = bits(optimized[1].predict_proba(rows)) if classification else None
    for cores, o in optimized.items():
        assert bits(o.predict(rows)) == fast, f"optimized predictions on {cores} cores differ"
        if classification:
            proba = o.predict_proba(rows)
            assert bits(proba) == fast_proba, f"optimized probabilities on {cores} cores differ"
            assert np.all(np.isfinite(proba)) and np.all((proba >= 0.0) & (proba <= 1.0)), proba

    if string_labels:
        assert attempt(optimized[1].serialize_compiled) is None
        assert attempt(model.serialize) is None
        return
    data = optimized[1].serialize_compiled()
    for cores in (1, None):
        loaded = wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=cores)
        assert bits(loaded.predict(rows)) == fast, "the compiled artifact predicts otherwise"
        if classification:
            assert bits(loaded.predict_proba(rows)) == fast_proba
        assert loaded.serialize_compiled() == data

    text = model.serialize()
    if "null" not in text:  # a non-finite float is written as null by design
        again = wendlemoor.Model.deserialize(text)
        assert bits(again.predict(rows)) == expected, "the IR read back predicts otherwise"
        if classification:
            assert bits(again.predict_proba(rows)) == bits(model.predict_proba(rows))
        assert again.serialize() == text
    else:
        attempt(wendlemoor.Model.deserialize, text)


@PROPERTY_SETTINGS
@given(training_cases(), st.sampled_from(["nan_feature", "inf_target", "nan_target", "empty", "ragged_predict",
                                          "wrong_width"]))
def test_odd_inputs_are_refused_with_a_message(case, fault):
    """NaN features, non-finite targets, empty tables and inputs of the wrong width are refused,
    or (NaN and infinite feature values) trained on, but never panic."""
    x, y, options = case
    if fault == "nan_feature":
        x = x.copy()
        x[0, 0] = np.nan
    elif fault in ("inf_target", "nan_target") and y.dtype.kind == "f":
        y = y.copy()
        y[-1] = np.inf if fault == "inf_target" else np.nan
    elif fault == "empty":
        x, y = x[:0], y[:0]
    model = attempt(wendlemoor.train, x, y, physical_cores=1, **options)
    if model is None:
        return
    if fault == "ragged_predict":
        attempt(model.predict, [list(x[0]), list(x[0]) + [1.0]])
    elif fault == "wrong_width":
        attempt(model.predict, np.zeros((3, x.shape[1] + 1)))
        attempt(model.optimize_inference(physical_cores=1).predict, np.zeros((2, x.shape[1] + 1)))
    else:
        model.predict(x)
