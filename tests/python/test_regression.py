"""Regression trees through train(): every tree type and criterion, leaf values, and the
combinations the training entry refuses."""
import math
import re

import numpy as np
import pytest

import wendlemoor

# Two clear groups on feature 0; inside them the mean and the median differ.
X = np.array([[0.0, 5.0], [0.0, 3.0], [0.0, 4.0], [1.0, 1.0], [1.0, 2.0], [1.0, 0.0]])
Y = np.array([1.0, 2.0, 9.0, 20.0, 21.0, 25.0])
LEAVES = {"mean": [4.0, 22.0], "median": [2.0, 21.0]}

RNG = np.random.RandomState(11)
X_WIDE = np.column_stack([RNG.rand(400), RNG.randint(0, 2, 400).astype(float), RNG.rand(400) * 5])
Y_WIDE = np.where(X_WIDE[:, 0] > 0.5, 10.0, -4.0) + 3.0 * X_WIDE[:, 1] + RNG.rand(400) * 0.01


def message(text):
    return "^" + re.escape(text) + "$"


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
@pytest.mark.parametrize("criterion", ["mean", "median"])
def test_one_split_gives_mean_or_median_leaves(tree_type, criterion):
    model = wendlemoor.train(X, Y, task="regression", tree_type=tree_type, criterion=criterion,
                             canaries=0, max_depth=1)
    assert (model.task, model.tree_type, model.criterion) == ("regression", tree_type, criterion)
    predicted = model.predict(X)
    assert predicted.dtype == np.float64
    # Every training row lands in its leaf, whose value is the mean or median of its rows.
    summary = np.mean if criterion == "mean" else np.median
    for value in set(predicted):
        assert value == summary(Y[predicted == value])
    if tree_type != "randomized":
        assert predicted.tolist() == [LEAVES[criterion][0]] * 3 + [LEAVES[criterion][1]] * 3


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
@pytest.mark.parametrize("criterion", ["auto", "mean", "median"])
def test_every_type_and_criterion_fits_a_step(tree_type, criterion):
    model = wendlemoor.train(X_WIDE, Y_WIDE, task="regression", tree_type=tree_type,
                             criterion=criterion, max_depth=6)
    assert model.criterion == ("mean" if criterion == "auto" else criterion)
    error = np.abs(model.predict(X_WIDE) - Y_WIDE)
    # A randomized tree may need a few splits more; every type gets the step itself.
    assert np.mean(error) < (2.0 if tree_type == "randomized" else 0.5)


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
@pytest.mark.parametrize("criterion", ["mean", "median"])
def test_same_model_for_every_thread_count(tree_type, criterion):
    models = [wendlemoor.train(X_WIDE, Y_WIDE, task="regression", tree_type=tree_type,
                               criterion=criterion, physical_cores=cores)
              for cores in (1, 2, 8)]
    predictions = [m.predict(X_WIDE) for m in models]
    for p in predictions[1:]:
        assert p.tobytes() == predictions[0].tobytes()


@pytest.mark.parametrize("criterion", ["mean", "median"])
def test_constant_and_signed_zero_targets(criterion):
    constant = wendlemoor.train(X, np.full(6, 2.5), task="regression", criterion=criterion)
    assert constant.predict(X).tolist() == [2.5] * 6
    # Sums start from -0.0: targets that are all -0.0 predict -0.0, a mix predicts +0.0.
    negative = wendlemoor.train(X, np.full(6, -0.0), task="regression", criterion=criterion)
    assert all(math.copysign(1.0, v) == -1.0 for v in negative.predict(X))
    mixed = wendlemoor.train(X, np.array([-0.0, 0.0, -0.0, 0.0, -0.0, 0.0]), task="regression",
                             criterion="mean")
    assert all(math.copysign(1.0, v) == 1.0 for v in mixed.predict(X))


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"tree_type": "id3"},
         "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."),
        ({"tree_type": "c45", "criterion": "mean"},
         "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Mean."),
        ({"criterion": "gini"},
         "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini."),
        ({"tree_type": "oblivious", "criterion": "entropy"},
         "Unsupported training configuration: task=Regression, tree_type=Oblivious, criterion=Entropy."),
        ({"algorithm": "gbm", "criterion": "median"},
         "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Median."),
        ({"criterion": "second_order"},
         "Unsupported criterion 'second_order'. Expected one of: auto, gini, entropy, mean, median"),
    ],
)
def test_rejected_combinations(kwargs, text):
    with pytest.raises(ValueError, match=message(text)):
        wendlemoor.train(X, Y, task="regression", **kwargs)


def test_classification_refuses_regression_criteria():
    for criterion, name in (("mean", "Mean"), ("median", "Median")):
        with pytest.raises(ValueError, match=message(
                f"Unsupported training configuration: task=Classification, tree_type=Cart, criterion={name}.")):
            wendlemoor.train(X, np.array([0, 1, 0, 1, 0, 1]), criterion=criterion)


def test_target_errors():
    y = Y.copy()
    y[2] = math.nan
    with pytest.raises(ValueError, match=message(
            "Regression targets must be finite values. Found NaN at row 2.")):
        wendlemoor.train(X, y, task="regression", tree_type="oblivious")
    with pytest.raises(ValueError, match=message("Cannot train on an empty target vector.")):
        wendlemoor.train(np.zeros((0, 2)), np.zeros(0), task="regression")
