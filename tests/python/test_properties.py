"""Property tests of the whole model life cycle on random small tables: train every algorithm and
tree type on odd data (ties, constant columns, -0.0, huge and tiny magnitudes, integer, float
and string targets, few and many classes, missing values as NaN of either sign and
infinities), then predict with 1, 2 and all physical cores, write and read the model back (IR
and compiled artifact) and check that nothing crashes, results are bit for bit the same and
refusals are ValueError or TypeError with a message.

The default run is bounded (WENDLEMOOR_PROPERTY_EXAMPLES examples per test, derandomized so a
CI run is repeatable); set WENDLEMOOR_PROPERTY_EXAMPLES=20000 WENDLEMOOR_PROPERTY_RANDOM=1 for a
long, randomized search."""
import json
import math
import re

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from property_settings import PROPERTY_SETTINGS  # noqa: E402

import wendlemoor  # noqa: E402

ALGORITHMS = ("dt", "rf", "gbm")
TREE_TYPES = ("cart", "id3", "c45", "randomized", "oblivious")
# How a feature column is made: each kind stresses one part of binning and splitting.
COLUMN_KINDS = ("normal", "ties", "constant", "binary", "signed_zero", "huge", "tiny", "integers", "mixed",
                "missing", "negative_missing", "infinite", "nonfinite", "only_nonfinite")
# NaN as x86 arithmetic makes it (0/0, log(-1)): the sign bit set, so it sorts before -inf.
NEG_NAN = np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0]
# The values real tables hold besides finite numbers; prediction probes use them too.
SPECIAL_VALUES = (np.nan, NEG_NAN, np.inf, -np.inf, -0.0, 0.0)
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
    if kind in ("missing", "negative_missing", "infinite"):
        # Cells of a normal column missing (NumPy's NaN, or x86's 0/0), or logs of zero and
        # overflows.
        column = rng.normal(size=n)
        cells = rng.random(n) < rng.choice([0.05, 0.3])
        if kind == "infinite":
            column[cells] = rng.choice([-np.inf, np.inf], size=int(cells.sum()))
        else:
            column[cells] = np.nan if kind == "missing" else NEG_NAN
        return column
    if kind == "nonfinite":
        return rng.choice(np.array(SPECIAL_VALUES + (1.0, -2.5)), size=n)
    if kind == "only_nonfinite":
        return rng.choice(np.array(SPECIAL_VALUES[:4]), size=n)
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


def is_binary(column):
    return bool(np.all((column == 1.0) | ((column == 0.0) & ~np.signbit(column))))


def prediction_rows(x):
    """The training rows, then the first row with each special value in each numeric feature in
    turn and in all of them at once (a binary feature takes only 0 and 1), repeated to at least
    300 rows so that two cores use the pool."""
    numeric = [j for j in range(x.shape[1]) if not is_binary(x[:, j])]
    rows = [x]
    for value in SPECIAL_VALUES:
        probe = np.tile(x[:1], (len(numeric) + 1, 1))
        probe[np.arange(len(numeric)), numeric] = value
        probe[len(numeric), numeric] = value
        rows.append(probe)
    rows = np.vstack(rows)
    reps = math.ceil(300 / len(rows))
    return np.tile(rows, (reps, 1)) if reps > 1 else rows


def is_negative_nan(values):
    return np.isnan(values) & np.signbit(values)


def restored_exactly(x, rows, text):
    """Which prediction rows a model read back from IR JSON `text` must predict exactly as the
    model written. A bin bound that is not finite stands as null in the text and is restored
    from its place in the feature's list; the documented cases that no text tells apart may
    bin otherwise: every input of a feature whose every bound is null (a column without finite
    training values, or one whose few bins all ended in one), and -inf in a column trained
    with -NaN (when -NaN filled a bin without -inf). The probes and columns hold no NaN of
    another payload."""
    exact = np.ones(len(rows), dtype=bool)
    for binning in json.loads(text)["preprocessing"]["numeric_binning"]["features"]:
        bounds = binning.get("boundaries", [])
        if bounds and all(b["upper_bound"] is None for b in bounds):
            return np.zeros(len(rows), dtype=bool)
    for j in range(x.shape[1]):
        if is_negative_nan(x[:, j]).any():
            exact &= rows[:, j] != -np.inf
    return exact


def ir_or_refusal(model):
    try:
        return model.to_ir_json()
    except ValueError as error:
        return str(error)


# Statistics that no prediction depends on: written as null when not finite, read back as none
# (impurity and gain then as 0.0), so a model holding one writes them otherwise once read back.
STATISTICS = ("impurity", "gain", "variance", "oob_score")
NULL_STATISTIC = re.compile(r'"(%s)": ?null' % "|".join(STATISTICS))


def without_statistics(text):
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in STATISTICS}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value
    return strip(json.loads(text, parse_float=str, parse_int=str))


def expect_written_again(again, text, pretty):
    """The model read back writes the text it was read from; one holding a statistic written as
    null writes the same text but for the statistics, and that text again once read back."""
    rewritten = again.serialize(pretty=pretty)
    if NULL_STATISTIC.search(text) is None:
        assert rewritten == text, "the IR read back writes other text"
        return
    hypothesis.event("JSON with null statistics")
    assert without_statistics(rewritten) == without_statistics(text), "the IR read back writes other text"
    assert wendlemoor.Model.deserialize(rewritten).serialize(pretty=pretty) == rewritten


def unwritable_refusal(model, y, error):
    """A refusal of serialize: only for a value the text cannot hold, in a model trained on
    targets near the float maximum."""
    message = str(error)
    assert message.startswith("Cannot write this model as IR JSON: "), message
    assert " is not finite (" in message and "serialize_compiled keeps the model" in message, message
    assert y.dtype.kind == "f" and np.abs(y).max() > 1e300, message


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
            assert ir_or_refusal(other) == ir_or_refusal(model), f"model trained on {cores} cores differs"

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

    try:
        text = model.serialize()
    except ValueError as error:
        unwritable_refusal(model, y, error)
        for refusing in (model.to_ir_json, optimized[1].serialize):
            with pytest.raises(ValueError, match="^Cannot write this model as IR JSON: "):
                refusing()
        hypothesis.event("JSON refused: a value it cannot hold")
        return
    assert optimized[1].serialize() == text
    hypothesis.event("JSON with null" if "null" in text else "JSON without null")
    exact = restored_exactly(x, rows, text)
    expected_values = model.predict(rows)[exact]
    expected_proba = model.predict_proba(rows)[exact] if classification else None
    for pretty in (False, True):
        layout = model.serialize(pretty=pretty)
        again = wendlemoor.Model.deserialize(layout)
        assert bits(again.predict(rows)[exact]) == bits(expected_values), "the IR read back predicts otherwise"
        if classification:
            assert bits(again.predict_proba(rows)[exact]) == bits(expected_proba)
        expect_written_again(again, layout, pretty)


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
