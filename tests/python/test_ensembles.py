"""Random forests ("rf") and gradient boosting ("gbm") through the module: training,
predictions, probabilities, reproducibility and the messages of their checks."""
import math
import re

import numpy as np
import pytest

import wendlemoor


def message(text):
    return "^" + re.escape(text) + "$"


RNG = np.random.default_rng(11)
X = np.round(RNG.random((160, 4)) * 10.0, 2)
Y_BINARY = (X[:, 0] + X[:, 1] > 10.0).astype(np.int64)
Y_THREE = np.digitize(X[:, 0], [3.3, 6.6]).astype(np.int64)
Y_REG = 2.0 * X[:, 0] - X[:, 2]


def accuracy(predicted, expected):
    return float(np.mean(np.asarray(predicted) == np.asarray(expected)))


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious", "id3", "c45"])
def test_forest_classifier(tree_type):
    model = wendlemoor.train(X, Y_THREE, algorithm="rf", tree_type=tree_type, n_trees=20, seed=3,
                             compute_oob=True)
    predicted = model.predict(X)
    assert predicted.dtype == np.float64 and predicted.shape == (160,)
    assert accuracy(predicted, Y_THREE) > 0.85
    proba = model.predict_proba(X)
    assert proba.shape == (160, 3)
    if tree_type == "oblivious":
        # A row that reaches a member's empty leaf gets nothing from that member.
        assert np.all(proba.sum(axis=1) <= 1.0 + 1e-12)
    else:
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # The predicted label is the first most probable class.
    np.testing.assert_array_equal(predicted, np.argmax(proba, axis=1).astype(np.float64))
    assert 0.0 <= model.oob_score <= 1.0


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
def test_forest_regressor(tree_type):
    model = wendlemoor.train(X, Y_REG, algorithm="rf", tree_type=tree_type, n_trees=20,
                             compute_oob=True)
    predicted = model.predict(X)
    assert predicted.shape == (160,)
    assert np.mean((predicted - Y_REG) ** 2) < 0.3 * np.var(Y_REG)
    assert model.oob_score is not None and model.oob_score <= 1.0
    with pytest.raises(ValueError):
        model.predict_proba(X)
    assert wendlemoor.train(X, Y_REG, algorithm="rf", n_trees=3).oob_score is None


def test_forest_with_string_labels_and_a_rare_class():
    y = np.array(["low" if v < 5.0 else "high" for v in X[:, 0]])
    y[17] = "rare"  # one row: many bootstrap samples miss it
    model = wendlemoor.train(X, y, algorithm="rf", n_trees=30, seed=1)
    predicted = model.predict(X)
    assert set(predicted) <= {"low", "high", "rare"}
    proba = model.predict_proba(X)
    assert proba.shape == (160, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def test_boosted_classifier():
    model = wendlemoor.train(X, Y_BINARY, algorithm="gbm", n_trees=60, learning_rate=0.3,
                             max_features="all")
    predicted = model.predict(X)
    assert set(np.unique(predicted)) <= {0.0, 1.0}
    assert accuracy(predicted, Y_BINARY) > 0.9
    proba = model.predict_proba(X)
    assert proba.shape == (160, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(predicted, (proba[:, 1] >= 0.5).astype(np.float64))


@pytest.mark.parametrize("labels", [(5.0, 2.0), (0.0, -0.0), (-1.0, 3.0)])
def test_boosted_classes_in_total_order_whatever_comes_first(labels):
    # The first row's label need not be the smaller one; -0.0 and 0.0 are two labels.
    y = np.where(Y_BINARY == Y_BINARY[0], labels[0], labels[1])
    model = wendlemoor.train(X, y, algorithm="gbm", task="classification", n_trees=30,
                             learning_rate=0.3, canaries=0)
    low, high = sorted(labels, key=lambda v: (v, math.copysign(1.0, v)))
    predicted = model.predict(X)
    assert accuracy(predicted, y) > 0.9
    # Column 1 is the larger label's probability, and the signs of the labels survive.
    proba = model.predict_proba(X)
    is_high = (y == high) & (np.signbit(y) == np.signbit(high))
    assert np.mean(proba[is_high, 1]) > 0.5 > np.mean(proba[~is_high, 1])
    assert set(np.signbit(predicted[predicted == 0.0])) <= {np.signbit(v) for v in labels if v == 0.0}


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
def test_boosted_regressor(tree_type):
    # Without canaries: with them, random thresholds let a canary win a root early.
    model = wendlemoor.train(X, Y_REG, algorithm="gbm", tree_type=tree_type, n_trees=80,
                             learning_rate=0.3, max_features="all", bootstrap=True, canaries=0)
    assert np.mean((model.predict(X) - Y_REG) ** 2) < 0.2 * np.var(Y_REG)
    with pytest.raises(ValueError):
        model.predict_proba(X)


def test_boosting_without_trees_predicts_the_base_score():
    y = np.array([0, 0, 0, 1] * 40)
    model = wendlemoor.train(X, y, algorithm="gbm", n_trees=0)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba[:, 1], 0.25)
    np.testing.assert_array_equal(model.predict(X), np.zeros(160))
    regressor = wendlemoor.train(X, Y_REG, algorithm="gbm", n_trees=0)
    np.testing.assert_allclose(regressor.predict(X), np.full(160, Y_REG.mean()))


@pytest.mark.parametrize("algorithm, y", [("rf", Y_THREE), ("rf", Y_REG), ("gbm", Y_BINARY),
                                          ("gbm", Y_REG)])
def test_same_model_for_every_core_count(algorithm, y):
    results = []
    for cores in (1, 2, 8):
        model = wendlemoor.train(X, y, algorithm=algorithm, n_trees=15, seed=21, physical_cores=cores,
                                 max_features="all" if algorithm == "gbm" else None)
        proba = model.predict_proba(X) if y is not Y_REG else None
        results.append((model.predict(X), proba))
    for predicted, proba in results[1:]:
        np.testing.assert_array_equal(predicted, results[0][0])
        if proba is not None:
            np.testing.assert_array_equal(proba, results[0][1])


def test_seed_changes_a_forest():
    first = wendlemoor.train(X, Y_REG, algorithm="rf", n_trees=5, seed=1).predict(X)
    again = wendlemoor.train(X, Y_REG, algorithm="rf", n_trees=5, seed=1).predict(X)
    other = wendlemoor.train(X, Y_REG, algorithm="rf", n_trees=5, seed=2).predict(X)
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, other)


def with_target(y, row, value):
    y = np.array(y, dtype=np.float64)
    y[row] = value
    return y


EMPTY = np.empty((0, 4))


@pytest.mark.parametrize(
    "x, y, kwargs, text",
    [
        # training errors reached through the ensembles
        (X, Y_THREE, {"algorithm": "rf", "n_trees": 0, "max_features": 0},
         "Random forest requires at least one tree. Received 0."),
        (X, Y_THREE, {"algorithm": "rf", "max_features": 0},
         "max_features must be at least 1 when provided as an integer. Received 0."),
        (X, with_target(Y_THREE, 9, math.nan), {"algorithm": "rf", "task": "classification"},
         "Classification targets must be finite values. Found NaN at row 9."),
        (X, with_target(with_target(Y_REG, 120, -math.inf), 130, math.nan),
         {"algorithm": "rf", "physical_cores": 8},
         "Regression targets must be finite values. Found -inf at row 120."),
        (EMPTY, np.empty(0), {"algorithm": "rf", "task": "regression"},
         "Cannot train on an empty target vector."),
        (X, Y_THREE, {"algorithm": "rf", "physical_cores": 0},
         "Requested 0 physical cores, but the available physical core count is {}."),
        (X, Y_REG, {"algorithm": "rf", "criterion": "gini"},
         "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini."),
        (X, Y_BINARY, {"algorithm": "gbm", "criterion": "gini"},
         "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini."),
        (X, Y_REG, {"algorithm": "gbm", "tree_type": "id3"},
         "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."),
        (X, Y_BINARY, {"algorithm": "gbm", "max_depth": 0}, "max_depth must be at least 1."),
        # boosting's own errors
        (EMPTY, np.empty(0), {"algorithm": "gbm", "task": "regression"},
         "Cannot train on an empty table."),
        (X, with_target(Y_REG, 33, math.inf), {"algorithm": "gbm"},
         "Boosting targets must be finite values. Found inf at row 33."),
        (X, with_target(Y_BINARY, 5, math.nan), {"algorithm": "gbm", "task": "classification"},
         "Boosting targets must be finite values. Found NaN at row 5."),
        (X, np.ones(160, dtype=np.int64), {"algorithm": "gbm"},
         "Gradient boosting currently supports binary classification only. Found 1 classes."),
        (X, Y_THREE, {"algorithm": "gbm"},
         "Gradient boosting currently supports binary classification only. Found 3 classes."),
        (X, Y_BINARY, {"algorithm": "gbm", "top_gradient_fraction": 0.0},
         "top_gradient_fraction must be in the interval (0, 1]. Found 0."),
        (X, Y_BINARY, {"algorithm": "gbm", "top_gradient_fraction": 0.7, "other_gradient_fraction": 0.4},
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.4."),
        (X, Y_BINARY, {"algorithm": "gbm", "top_gradient_fraction": 1.0},
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.1."),
        (X, Y_BINARY, {"algorithm": "gbm", "top_gradient_fraction": 0.0, "other_gradient_fraction": 1.0},
         "top_gradient_fraction must be in the interval (0, 1]. Found 0."),
        (X, Y_BINARY, {"algorithm": "gbm", "other_gradient_fraction": 1.0},
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 1."),
        (X, Y_BINARY, {"algorithm": "gbm", "learning_rate": 0.0},
         "learning_rate must be a finite value greater than 0."),
    ],
)
def test_messages(x, y, kwargs, text):
    if "{}" in text:
        pattern = "^" + re.escape(text).replace(re.escape("{}"), r"\d+") + "$"
    else:
        pattern = message(text)
    with pytest.raises(ValueError, match=pattern):
        wendlemoor.train(x, y, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {"top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0},
    {"top_gradient_fraction": 0.5, "other_gradient_fraction": 0.5},
    {"n_trees": 3, "bootstrap": True, "seed": 2**64 - 1},
])
def test_accepted_boosting_options(kwargs):
    assert isinstance(wendlemoor.train(X, Y_BINARY, algorithm="gbm", **kwargs), wendlemoor.Model)
