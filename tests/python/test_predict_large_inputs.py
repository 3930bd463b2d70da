"""Large prediction inputs: arrays read in place in every layout, binned only as far as the
model needs and (OptimizedModel) on its pool, must answer exactly like row lists."""
import numpy as np
import pytest

import wendlemoor

RNG = np.random.RandomState(11)
N = 9000  # several blocks of rows
# Features 1 and 4 binary; feature 5 numeric but never useful (pure noise is rarely split on
# by a shallow model, so the unused-feature path is exercised too).
X = np.column_stack([
    RNG.randn(N), RNG.randint(0, 2, N), RNG.rand(N) * 10, np.round(RNG.randn(N), 1),
    RNG.randint(0, 2, N), RNG.randn(N),
]).astype(float)
X[::97, 0] = -0.0
X[1::97, 2] = np.nan
X[2::97, 3] = np.inf
Y = ((X[:, 0] > 0.1) ^ (X[:, 1] > 0.5) | (X[:, 2] > 8)).astype(float)

MODELS = {
    "tree": dict(max_depth=3),
    "id3": dict(tree_type="id3", max_depth=3),
    "oblivious": dict(tree_type="oblivious", max_depth=4),
    "forest": dict(algorithm="rf", n_trees=5, max_depth=4),
    "boosting": dict(algorithm="gbm", n_trees=5, max_depth=3),
    "regression": dict(task="regression", max_depth=4),
}


@pytest.fixture(scope="module", params=sorted(MODELS))
def models(request):
    kw = dict(MODELS[request.param])
    y = X[:, 0] * 2 + X[:, 4] if kw.get("task") == "regression" else Y
    kw.setdefault("task", "classification")
    model = wendlemoor.train(X[:2000], y[:2000], canaries=0, **kw)
    return model, model.optimize_inference(physical_cores=1), model.optimize_inference()


def layouts(x):
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3))
    wide[::2, ::3] = x
    return {
        "C order": np.ascontiguousarray(x),
        "Fortran order": np.asfortranarray(x),
        "strided view": wide[::2, ::3],
        "reversed rows": np.ascontiguousarray(x[::-1])[::-1],
        "int64": np.nan_to_num(x, posinf=9).astype(np.int64),
        "int32": np.nan_to_num(x, posinf=9).astype(np.int32),
    }


def test_every_layout_answers_like_rows(models):
    is_classifier = models[0].task == "classification"
    for name, x in layouts(X).items():
        rows = x.astype(float).tolist()
        for obj in models:
            np.testing.assert_array_equal(obj.predict(x), obj.predict(rows), err_msg=name)
            if is_classifier:
                np.testing.assert_array_equal(obj.predict_proba(x), obj.predict_proba(rows), err_msg=name)
    # One thread or a pool: the same bits.
    assert models[1].predict(X).tobytes() == models[2].predict(X).tobytes()


def test_bool_matrix_of_a_binary_model():
    xb = RNG.randint(0, 2, (N, 3)).astype(bool)
    model = wendlemoor.train(xb[:1000].astype(float), xb[:1000, 0] ^ xb[:1000, 2], task="classification")
    for obj in (model, model.optimize_inference()):
        np.testing.assert_array_equal(obj.predict(xb), obj.predict(xb.astype(float).tolist()))


@pytest.mark.parametrize("bad, expected", [
    ([(4, 8500, 0.5)], "Feature 4 at row 8500 must be binary for inference, found 0.5."),
    # The first binary feature with a bad value wins, even at a later row.
    ([(4, 100, 0.5), (1, 8600, 2.0)], "Feature 1 at row 8600 must be binary for inference, found 2."),
    ([(1, 8999, -0.0), (1, 5000, 2.0)], "Feature 1 at row 5000 must be binary for inference, found 2."),
    ([(1, 4097, np.nan), (5, 0, 0.5)], "Feature 1 at row 4097 must be binary for inference, found NaN."),
    ([(1, 8999, -0.0)], "Feature 1 at row 8999 must be binary for inference, found -0."),
])
def test_first_bad_binary_value_is_reported(models, bad, expected):
    x = X.copy()
    for feature, row, value in bad:
        x[row, feature] = value
    for obj in models:
        for form in (x, np.asfortranarray(x)):
            with pytest.raises(ValueError) as info:
                obj.predict(form)
            assert str(info.value) == expected
