"""The read-only option attributes of Model."""
import numpy as np
import pytest

import wendlemoor

RNG = np.random.RandomState(3)
X = RNG.rand(120, 3)
Y_CLASS = (X[:, 0] > 0.5).astype(float)
Y_REG = X[:, 0] * 2.0 + X[:, 1]

ATTRIBUTES = [
    "algorithm", "task", "tree_type", "criterion", "canaries", "max_depth", "min_samples_split",
    "min_samples_leaf", "n_trees", "max_features", "seed", "compute_oob", "oob_score",
    "learning_rate", "bootstrap", "top_gradient_fraction", "other_gradient_fraction",
]

CLASSIFICATION_TREE = {
    "algorithm": "dt", "task": "classification", "tree_type": "id3", "criterion": "entropy",
    "canaries": 1, "max_depth": 4, "min_samples_split": 3, "min_samples_leaf": 2, "n_trees": None,
    "max_features": None, "seed": None, "compute_oob": False, "oob_score": None,
    "learning_rate": None, "bootstrap": False, "top_gradient_fraction": None,
    "other_gradient_fraction": None,
}

REGRESSION_TREE = {
    "algorithm": "dt", "task": "regression", "tree_type": "oblivious", "criterion": "median",
    "canaries": 2, "max_depth": 8, "min_samples_split": 2, "min_samples_leaf": 1, "n_trees": None,
    "max_features": None, "seed": None, "compute_oob": False, "oob_score": None,
    "learning_rate": None, "bootstrap": False, "top_gradient_fraction": None,
    "other_gradient_fraction": None,
}


@pytest.fixture(scope="module")
def classification_tree():
    return wendlemoor.train(X, Y_CLASS, task="classification", tree_type="id3", canaries=1,
                            max_depth=4, min_samples_split=3, min_samples_leaf=2)


@pytest.fixture(scope="module")
def regression_tree():
    return wendlemoor.train(X, Y_REG, task="regression", tree_type="oblivious", criterion="median")


def check_values(model, expected):
    for name, value in expected.items():
        got = getattr(model, name)
        assert got == value and type(got) is type(value), (name, got)


def test_classification_tree(classification_tree):
    check_values(classification_tree, CLASSIFICATION_TREE)


def test_regression_tree(regression_tree):
    check_values(regression_tree, REGRESSION_TREE)


def test_random_forest():
    model = wendlemoor.train(X, Y_CLASS, algorithm="rf", task="classification", n_trees=3,
                             canaries=2, seed=11, compute_oob=True)
    assert model.algorithm == "rf"
    assert model.task == "classification"
    assert model.criterion == "gini"
    assert model.canaries == 0  # forest members never see canary columns
    assert model.bootstrap is False
    assert model.n_trees == 3
    assert model.seed == 11
    assert model.compute_oob is True
    assert isinstance(model.oob_score, float) or model.oob_score is None
    assert isinstance(model.max_features, int)
    assert model.learning_rate is None


def test_gradient_boosting():
    model = wendlemoor.train(X, Y_REG, algorithm="gbm", task="regression", n_trees=3,
                             learning_rate=0.25, bootstrap=True)
    assert model.algorithm == "gbm"
    assert model.task == "regression"
    assert model.criterion == "second_order"
    assert model.learning_rate == 0.25
    assert model.bootstrap is True
    assert isinstance(model.top_gradient_fraction, float)
    assert isinstance(model.other_gradient_fraction, float)
    assert model.compute_oob is False
    assert model.oob_score is None
    assert isinstance(model.n_trees, int) and model.n_trees <= 3


@pytest.mark.parametrize("flag", [np.True_, np.False_])
def test_numpy_bool_flags_read_back(flag):
    boosted = wendlemoor.train(X, Y_CLASS, algorithm="gbm", task="classification", n_trees=2,
                               bootstrap=flag)
    assert boosted.bootstrap is bool(flag)
    forest = wendlemoor.train(X, Y_CLASS, algorithm="rf", task="classification", n_trees=2,
                              compute_oob=flag)
    assert forest.compute_oob is bool(flag)
    if flag:
        assert isinstance(forest.oob_score, float)
    else:
        assert forest.oob_score is None


@pytest.mark.parametrize("name", ATTRIBUTES)
def test_attributes_are_read_only(classification_tree, name):
    before = getattr(classification_tree, name)
    with pytest.raises(AttributeError):
        setattr(classification_tree, name, before)
    with pytest.raises(AttributeError):
        delattr(classification_tree, name)
    assert getattr(classification_tree, name) == before


def test_receiver_check():
    table = wendlemoor.Table(X, Y_CLASS)
    with pytest.raises(TypeError):
        wendlemoor.Model.algorithm.__get__(table)
