"""Model.optimize_inference and OptimizedModel: predictions, attributes, lifetime, threads."""
import gc
import re
import threading

import numpy as np
import pytest

import wendlemoor

ATTRIBUTES = [
    "algorithm", "task", "tree_type", "criterion", "canaries", "max_depth", "min_samples_split",
    "min_samples_leaf", "n_trees", "max_features", "seed", "compute_oob", "oob_score",
    "learning_rate", "bootstrap", "top_gradient_fraction", "other_gradient_fraction",
]

# Every algorithm and tree type the trainer accepts for each task.
KINDS = [
    (algorithm, tree_type, task)
    for algorithm in ("dt", "rf", "gbm")
    for tree_type in ("id3", "c45", "cart", "randomized", "oblivious")
    for task in ("classification", "regression")
    if not (tree_type in ("id3", "c45") and (task == "regression" or algorithm == "gbm"))
]


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([
        rng.normal(size=n),
        rng.integers(0, 2, size=n).astype(float),  # a binary feature
        rng.integers(0, 5, size=n).astype(float),
        rng.uniform(-3, 3, size=n),
    ])
    return x


def targets(x, task):
    if task == "classification":
        return ((x[:, 0] + x[:, 2] - 2 + 0.5 * x[:, 1]) > 0).astype(float) * 3.0 + 4.0  # labels 4 and 7
    return x[:, 0] * 2.0 + x[:, 1] - 0.5 * x[:, 3]


def train(algorithm, tree_type, task, seed=0):
    x = make_data(400, seed)
    extra = {"n_trees": 30, "learning_rate": 0.3} if algorithm == "gbm" else {"n_trees": 7}
    return wendlemoor.train(x, targets(x, task), algorithm=algorithm, tree_type=tree_type, task=task,
                            max_depth=6, seed=3, **extra)


@pytest.mark.parametrize("algorithm,tree_type,task", KINDS)
def test_every_kind_predicts_as_its_model(algorithm, tree_type, task):
    model = train(algorithm, tree_type, task)
    # 1 row takes the row rules; 255 and 256 rows sit on both sides of the pool threshold;
    # 4097 rows make two chunks of the flat kernel.
    for cores in (None, 1, 2):
        optimized = model.optimize_inference(physical_cores=cores)
        assert type(optimized) is wendlemoor.OptimizedModel
        for n in (1, 255, 256, 4097):
            x = make_data(n, seed=n)
            expected = model.predict(x)
            got = optimized.predict(x)
            assert got.dtype == np.float64 and got.shape == (n,)
            if algorithm == "gbm" and task == "regression":
                # The runtime adds the base score in another order: only the last bits may differ.
                np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
            else:
                np.testing.assert_array_equal(got, expected)
            if task == "classification":
                proba = optimized.predict_proba(x)
                assert proba.shape == (n, 2)
                if algorithm == "gbm":
                    np.testing.assert_allclose(proba, model.predict_proba(x), rtol=1e-12, atol=1e-12)
                else:
                    np.testing.assert_array_equal(proba, model.predict_proba(x))
            else:
                with pytest.raises(ValueError, match=r"^predict_proba is only available for classification models\.$"):
                    optimized.predict_proba(x)


def test_results_do_not_depend_on_the_thread_count():
    x = make_data(9000, seed=5)
    for algorithm, tree_type, task in [("rf", "cart", "regression"), ("gbm", "oblivious", "classification"),
                                       ("rf", "id3", "classification")]:
        model = train(algorithm, tree_type, task)
        results = [model.optimize_inference(physical_cores=c).predict(x) for c in (1, 2, 8)]
        for other in results[1:]:
            np.testing.assert_array_equal(other, results[0])
        if task == "classification":
            probas = [model.optimize_inference(physical_cores=c).predict_proba(x) for c in (1, 2, 8)]
            for other in probas[1:]:
                np.testing.assert_array_equal(other, probas[0])


@pytest.mark.parametrize("algorithm,tree_type,task", [
    ("dt", "cart", "classification"), ("rf", "oblivious", "regression"), ("gbm", "cart", "classification"),
    ("rf", "c45", "classification"),
])
def test_attributes_equal_the_source_model(algorithm, tree_type, task):
    model = train(algorithm, tree_type, task)
    optimized = model.optimize_inference()
    for name in ATTRIBUTES:
        assert getattr(optimized, name) == getattr(model, name), name
        assert type(getattr(optimized, name)) is type(getattr(model, name)), name
        with pytest.raises(AttributeError):
            setattr(optimized, name, 1)
    assert optimized.algorithm == algorithm and optimized.task == task and optimized.tree_type == tree_type


def test_input_kinds_and_empty_input():
    model = train("rf", "cart", "regression")
    optimized = model.optimize_inference()
    x = make_data(300, seed=9)
    expected = optimized.predict(x)
    np.testing.assert_array_equal(optimized.predict(x.tolist()), expected)
    np.testing.assert_array_equal(optimized.predict({f"f{i}": x[:, i].tolist() for i in range(4)}), expected)
    # A Table is binned from its raw values with the model's own boundaries.
    np.testing.assert_array_equal(optimized.predict(wendlemoor.Table(x)), expected)
    np.testing.assert_array_equal(optimized.predict(x=x[:1]), expected[:1])
    empty = optimized.predict(np.empty((0, 4)))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    classifier = train("dt", "c45", "classification").optimize_inference()
    assert classifier.predict_proba(np.empty((0, 4))).shape == (0, 0)


def test_preparation_errors_come_first():
    model = train("dt", "cart", "regression")
    optimized = model.optimize_inference()
    with pytest.raises(ValueError, match=r"^Ragged inference row at index 1: expected 4 columns, found 2\.$"):
        optimized.predict_proba([[0.0, 1.0, 2.0, 3.0], [1.0, 0.0]])
    # The same refusals as the source model, input kind by input kind.
    for bad in (np.zeros((2, 3)), {"f0": [1.0], "f1": [0.0]}, {"f0": [1.0], "f1": [0.0], "f2": [1.0], "f4": [2.0]}):
        with pytest.raises(ValueError) as from_model:
            model.predict(bad)
        with pytest.raises(ValueError) as from_optimized:
            optimized.predict(bad)
        assert str(from_optimized.value) == str(from_model.value)
    with pytest.raises(ValueError, match=r"^Feature 1 at row 0 must be binary for inference, found 0\.5\.$"):
        optimized.predict([[0.0, 0.5, 2.0, 3.0]])
    with pytest.raises(TypeError):
        optimized.predict()


def test_physical_cores_argument():
    model = train("dt", "cart", "classification")
    with pytest.raises(ValueError, match=r"^Requested 0 physical cores, but the available physical core count is [1-9]\d*\.$"):
        model.optimize_inference(physical_cores=0)
    with pytest.raises(ValueError, match="Requested 0 physical cores"):
        model.optimize_inference(0)
    with pytest.raises(OverflowError):
        model.optimize_inference(physical_cores=-1)
    with pytest.raises(TypeError, match="physical_cores"):
        model.optimize_inference(physical_cores="2")
    x = make_data(50)
    # A request above the machine's cores is lowered without an error.
    np.testing.assert_array_equal(model.optimize_inference(physical_cores=10**6).predict(x), model.predict(x))
    np.testing.assert_array_equal(model.optimize_inference(None).predict(x), model.predict(x))
    assert wendlemoor.Model.optimize_inference.__text_signature__ == "($self, physical_cores=None)"
    assert wendlemoor.OptimizedModel.predict.__text_signature__ == "($self, x)"
    assert wendlemoor.OptimizedModel.predict_proba.__text_signature__ == "($self, x)"


def test_string_labels_are_copied():
    x = make_data(300)
    y = np.where(targets(x, "classification") > 5, "dog", "cat")
    model = wendlemoor.train(x, y, algorithm="rf", n_trees=5, task="classification")
    optimized = model.optimize_inference()
    expected = model.predict(x)
    del model
    gc.collect()
    got = optimized.predict(x)
    assert got.tolist() == expected.tolist()
    assert set(got.tolist()) <= {"cat", "dog"}
    assert optimized.predict_proba(x).shape == (300, 2)


def test_optimized_model_outlives_its_model():
    model = train("gbm", "cart", "classification")
    x = make_data(1000, seed=4)
    expected = model.predict(x)
    optimized = model.optimize_inference(physical_cores=2)
    del model
    gc.collect()
    np.testing.assert_array_equal(optimized.predict(x), expected)
    assert optimized.algorithm == "gbm"


def test_threads_share_one_optimized_model():
    optimized = train("rf", "cart", "regression").optimize_inference(physical_cores=4)
    x = make_data(6000, seed=8)
    expected = optimized.predict(x)
    failures = []

    def work():
        try:
            for _ in range(5):
                if not np.array_equal(optimized.predict(x), expected):
                    failures.append("different result")
        except Exception as error:  # pragma: no cover - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_receiver_is_checked():
    optimized = train("dt", "cart", "regression").optimize_inference()
    with pytest.raises(TypeError):
        wendlemoor.OptimizedModel.predict(object(), [[0.0, 0.0, 0.0, 0.0]])
    with pytest.raises(TypeError):
        wendlemoor.Model.optimize_inference(optimized)
    assert re.match(r"<builtins\.OptimizedModel object", repr(optimized))
