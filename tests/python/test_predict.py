"""Model.predict and Model.predict_proba: every input kind, results, errors and threads."""
import threading

import numpy as np
import pytest

import wendlemoor
from conftest import FakeSparse

RNG = np.random.RandomState(7)
# Feature 1 is binary (0/1), features 0 and 2 numeric.
X = np.column_stack([RNG.rand(300), RNG.randint(0, 2, 300).astype(float), RNG.rand(300) * 10])
Y = ((X[:, 0] > 0.4) ^ (X[:, 1] > 0.5)).astype(float)
BINARY_X = RNG.randint(0, 2, (200, 4)).astype(float)
BINARY_Y = (BINARY_X[:, 0] + BINARY_X[:, 2] > 1).astype(float)


@pytest.fixture(scope="module")
def classifier():
    return wendlemoor.train(X, Y, task="classification", max_depth=6)


@pytest.fixture(scope="module")
def regressor():
    return wendlemoor.train(X, X[:, 0] * 3.0 + X[:, 2], task="regression", max_depth=6)


@pytest.fixture(scope="module")
def binary_model():
    return wendlemoor.train(BINARY_X, BINARY_Y, task="classification")


def dict_of_columns(x):
    # Keys inserted in reverse order: names, not positions, decide the columns.
    return {f"f{j}": list(x[:, j]) for j in reversed(range(x.shape[1]))}


class Collectable:
    """A lazy-looking object that is not a polars lazy frame: its collect() is used."""

    def __init__(self, frame):
        self.frame = frame

    def collect(self):
        return self.frame


INPUT_KINDS = {
    "numpy": lambda x: x,
    "fortran numpy": lambda x: np.asfortranarray(x),
    "int-free float list": lambda x: x.tolist(),
    "dict of columns": dict_of_columns,
    "pandas": lambda x: pytest.importorskip("pandas").DataFrame(x),
    "polars": lambda x: pytest.importorskip("polars").DataFrame(x),
    "collect()": lambda x: Collectable(x),
    "Table": lambda x: wendlemoor.Table(x),
}


@pytest.mark.parametrize("kind", sorted(INPUT_KINDS))
def test_every_input_kind_predicts_like_numpy(classifier, kind):
    x = X[:40]
    expected = classifier.predict(x)
    np.testing.assert_array_equal(classifier.predict(INPUT_KINDS[kind](x)), expected)
    np.testing.assert_array_equal(
        classifier.predict_proba(INPUT_KINDS[kind](x)), classifier.predict_proba(x))


def test_single_row_forms(classifier):
    row = X[3]
    expected = classifier.predict(X[3:4])
    assert expected.shape == (1,)
    np.testing.assert_array_equal(classifier.predict(list(row)), expected)  # flat list
    np.testing.assert_array_equal(classifier.predict([list(row)]), expected)  # nested list
    np.testing.assert_array_equal(classifier.predict(row), expected)  # 1-D array
    scalars = {"f2": row[2], "f0": row[0], "f1": bool(row[1])}
    np.testing.assert_array_equal(classifier.predict(scalars), expected)


def test_sparse_matrices(binary_model):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    expected = binary_model.predict(BINARY_X)
    np.testing.assert_array_equal(binary_model.predict(scipy_sparse.csr_matrix(BINARY_X)), expected)
    rows, cols = np.nonzero(BINARY_X[:3])
    fake = FakeSparse((3, 4), list(rows), list(cols))
    np.testing.assert_array_equal(binary_model.predict(fake), expected[:3])


@pytest.mark.parametrize("form", ["csr_matrix", "csc_matrix", "csr_array", "csc_array"])
def test_compressed_sparse_inputs_are_read_as_their_stored_entries(binary_model, form):
    # scipy's compressed matrices are read from their own index arrays: with each major's
    # indices in reverse order and an entry stored twice they predict, and make the table, as
    # the dense rows do.
    sp = pytest.importorskip("scipy.sparse")
    by_row = form.startswith("csr")
    dense = BINARY_X if by_row else BINARY_X.T
    indptr, indices = [0], []
    for i, line in enumerate(dense):
        held = list(np.flatnonzero(line)[::-1])
        if i == 5 and held:
            held.append(held[0])
        indices += held
        indptr.append(len(indices))
    matrix = getattr(sp, form)((np.ones(len(indices)), indices, indptr), shape=BINARY_X.shape)
    assert not matrix.has_canonical_format
    np.testing.assert_array_equal(binary_model.predict(matrix), binary_model.predict(BINARY_X))
    from_dense = wendlemoor.train(wendlemoor.Table(BINARY_X, BINARY_Y), max_depth=3)
    assert wendlemoor.train(wendlemoor.Table(matrix, BINARY_Y), max_depth=3).serialize() == from_dense.serialize()


def test_result_types_and_zero_copy(classifier, regressor):
    values = classifier.predict(X)
    assert values.dtype == np.float64 and values.shape == (len(X),)
    assert set(np.unique(values)) <= {0.0, 1.0}
    # The array views the module's own buffer: no copy, freed through its base object.
    assert not values.flags.owndata
    assert type(values.base).__name__ == "PyCapsule"
    assert values.flags.c_contiguous and values.flags.writeable
    proba = classifier.predict_proba(X)
    assert proba.dtype == np.float64 and proba.shape == (len(X), 2)
    assert proba.flags.c_contiguous
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    reg = regressor.predict(X[:5])
    assert reg.dtype == np.float64 and reg.shape == (5,)
    empty = classifier.predict(np.empty((0, 3)))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    assert classifier.predict_proba(np.empty((0, 3))).shape == (0, 0)


def test_result_outlives_model():
    model = wendlemoor.train(X, Y, task="classification")
    values = model.predict(X)
    expected = values.copy()
    del model
    np.testing.assert_array_equal(values, expected)


def test_numeric_labels_come_back_as_values():
    y = np.where(Y > 0, 7.0, 3.0)
    model = wendlemoor.train(X, y, task="classification")
    assert set(np.unique(model.predict(X))) == {3.0, 7.0}


def test_string_labels():
    y = np.array(["dog" if v else "cat" for v in Y])
    order = list(dict.fromkeys(y))  # probability columns follow the labels' first appearance
    model = wendlemoor.train(X, y, task="classification")
    predicted = model.predict(X)
    assert predicted.dtype.kind == "U" and predicted.shape == (len(X),)
    np.testing.assert_array_equal(predicted == "dog", Y == 1.0)
    proba = model.predict_proba(X)
    np.testing.assert_array_equal(np.array(order)[proba.argmax(axis=1)], predicted)
    assert model.predict(np.empty((0, 3))).dtype == np.float64


# A model of many labels, most of them never predicted: the labels of -1 and 1 come last in the
# model's list, after 3,000 of varied widths (one of which 2 predicts). A result names some of
# them, from fewer rows than the model has labels to more.
@pytest.fixture(scope="module")
def many_labels():
    many = [str(i) + "é" * (i % 5) for i in range(3000)]
    y = np.array(many + ["a"] * 1000 + ["日本語ラベル"] * 1000)
    x = np.concatenate([np.full(3000, 2.0), np.full(1000, -1.0), np.full(1000, 1.0)]).reshape(-1, 1)
    return wendlemoor.train(x, y, algorithm="dt", canaries=0, bins=4), set(many)


@pytest.mark.parametrize("rows", [[-1], [1], [2], [1, -1, 1], [-1, 2], [1] * 4000 + [-1, 2]])
def test_few_labels_of_many_give_numpys_array_of_the_rows_str(many_labels, rows):
    model, many = many_labels
    result = model.predict(np.array(rows, dtype=np.float64).reshape(-1, 1))
    known = {-1: "a", 1: "日本語ラベル"}
    expected = np.array([known.get(row, str(label)) for row, label in zip(rows, result.tolist())])
    assert result.dtype == expected.dtype and result.tobytes() == expected.tobytes()
    assert {label for row, label in zip(rows, result.tolist()) if row == 2} <= many


class FakeLazyFrame:
    """Looks like a polars lazy frame and records the slices asked for."""

    def __init__(self, frame):
        self.frame = frame
        self.slices = []

    def slice(self, offset, length):
        self.slices.append((offset, length))
        return Collectable(self.frame[offset:offset + length])

    def collect(self):
        raise AssertionError("a lazy frame is never collected whole")


FakeLazyFrame.__name__ = "LazyFrame"
FakeLazyFrame.__module__ = "polars.lazyframe.frame"


def test_lazy_frames_are_predicted_in_slices(classifier):
    big = np.tile(X, (84, 1))[:25000]
    lazy = FakeLazyFrame(big)
    np.testing.assert_array_equal(classifier.predict(lazy), classifier.predict(big))
    assert lazy.slices == [(0, 10000), (10000, 10000), (20000, 10000)]
    proba = classifier.predict_proba(FakeLazyFrame(big))
    np.testing.assert_array_equal(proba, classifier.predict_proba(big))

    exact = FakeLazyFrame(big[:20000])
    classifier.predict(exact)
    assert [offset for offset, _ in exact.slices] == [0, 10000, 20000]


def test_empty_lazy_frame_makes_no_core_call(regressor):
    empty = FakeLazyFrame(np.empty((0, 3)))
    values = regressor.predict(empty)
    assert values.dtype == np.float64 and values.shape == (0,)
    # No core call, so a regression model does not refuse probabilities here.
    assert regressor.predict_proba(FakeLazyFrame(np.empty((0, 3)))).shape == (0, 0)


def test_real_polars_lazy_frame(classifier):
    pl = pytest.importorskip("polars")
    big = np.tile(X, (84, 1))[:25000]
    frame = pl.DataFrame(big)
    np.testing.assert_array_equal(classifier.predict(frame.lazy()), classifier.predict(frame))


def polars_lazy(x):
    return pytest.importorskip("polars").DataFrame(x).lazy()


LAZY_FRAMES = {"lookalike": FakeLazyFrame, "polars": polars_lazy}

# (bad rows, the row the message names): one slice in, the last row; and the first slice's.
BAD_CELLS = [((15000, 24999), 15000), ((7, 24999), 7)]


@pytest.mark.parametrize("frame", sorted(LAZY_FRAMES))
@pytest.mark.parametrize("optimized", [False, True], ids=["Model", "OptimizedModel"])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
@pytest.mark.parametrize("bad_rows, named_row", BAD_CELLS)
def test_lazy_frame_error_names_the_frame_row(classifier, frame, optimized, method, bad_rows, named_row):
    # Slices of 10,000 rows are prepared one by one; the message is the collected frame's.
    model = classifier.optimize_inference() if optimized else classifier
    big = np.tile(X, (84, 1))[:25000]
    big[list(bad_rows), 1] = 0.5
    expected = f"Feature 1 at row {named_row} must be binary for inference, found 0.5."
    for x in (big, LAZY_FRAMES[frame](big)):
        with pytest.raises(ValueError) as info:
            getattr(model, method)(x)
        assert str(info.value) == expected


def test_lazy_lookalike_outside_polars_is_collected(classifier):
    class LazyFrame:
        def slice(self, offset, length):
            raise AssertionError("not a polars lazy frame")

        def collect(self):
            return X[:5]

    LazyFrame.__module__ = "mylib"
    np.testing.assert_array_equal(classifier.predict(LazyFrame()), classifier.predict(X[:5]))


INPUT_ERRORS = [
    ([[0.5, 1.0, 2.0], [0.5, 1.0]], ValueError, "Ragged inference row at index 1: expected 3 columns, found 2."),
    ([[0.5, 1.0]], ValueError, "Ragged inference row at index 0: expected 3 columns, found 2."),
    ([[0.5, 0.5, 2.0]], ValueError, "Feature 1 at row 0 must be binary for inference, found 0.5."),
    ([[0.5, -0.0, 2.0]], ValueError, "Feature 1 at row 0 must be binary for inference, found -0."),
    ({"f0": [1.0], "f1": [1.0], "x": [1.0], "f2": [1.0]}, ValueError, "Unexpected feature 'x'."),
    ({"f0": [1.0], "f1": [1.0], "f3": [1.0]}, ValueError, "Missing required feature 'f2'."),
    ({"f0": [1.0, 2.0], "f1": [1.0], "f2": [1.0, 2.0]}, ValueError, "Feature 'f1' has 1 values, expected 2."),
    (FakeSparse((2, 2), [0], [1]), ValueError, "Inference input has 2 features, but the model expects 3."),
    (FakeSparse((2, 3), [0], [1], data=[2.0]), ValueError,
     "SparseTable requires binary sparse inputs with stored values equal to 1."),
    (None, TypeError, "Input could not be interpreted as rows or named columns."),
    (5, TypeError, "Input could not be interpreted as rows or named columns."),
    ("abc", TypeError, "Input could not be interpreted as rows or named columns."),
    ({"f0": [1.0], "f1": 2.0}, TypeError, "Input could not be interpreted as rows or named columns."),
]


@pytest.mark.parametrize("x, exc, text", INPUT_ERRORS)
def test_input_errors(classifier, x, exc, text):
    with pytest.raises(exc) as info:
        classifier.predict(x)
    assert str(info.value) == text


def test_table_with_too_few_features_is_refused(classifier):
    with pytest.raises(ValueError, match=r"^Inference input has 2 features, but the model expects 3\.$"):
        classifier.predict(wendlemoor.Table(X[:, :2]))


def test_table_is_binned_with_the_model_boundaries(regressor):
    # A Table binned on its own (other rows, other bins) predicts like its raw rows.
    rows = X[:7] * np.array([1.5, 1.0, 0.5])
    np.testing.assert_array_equal(regressor.predict(wendlemoor.Table(rows, bins=2)), regressor.predict(rows))


def test_predict_proba_of_regression_refused_after_input_checks(regressor):
    message = "predict_proba is only available for classification models."
    for x in (X[:3], wendlemoor.Table(X[:3]), dict_of_columns(X[:3])):
        with pytest.raises(ValueError) as info:
            regressor.predict_proba(x)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="Ragged inference row"):
        regressor.predict_proba([[1.0, 0.0]])


def test_caller_exceptions_propagate_unchanged(classifier):
    class Frame:
        def to_numpy(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        classifier.predict(Frame())

    class Probe:
        def __getattr__(self, name):
            raise RuntimeError(name)

    with pytest.raises(RuntimeError):
        classifier.predict(Probe())

    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        classifier.predict(Interrupting())


def test_argument_and_receiver_checks(classifier):
    with pytest.raises(TypeError):
        classifier.predict()
    np.testing.assert_array_equal(classifier.predict(x=X[:2]), classifier.predict(X[:2]))
    with pytest.raises(TypeError):
        wendlemoor.Model.predict(wendlemoor.Table(X), X)
    assert wendlemoor.Model.predict.__text_signature__ == "($self, x)"


def test_two_threads_predict_on_one_model(classifier):
    big = np.tile(X, (50, 1))
    expected = classifier.predict(big)
    expected_proba = classifier.predict_proba(big)
    failures = []

    def work():
        try:
            for _ in range(20):
                np.testing.assert_array_equal(classifier.predict(big), expected)
                np.testing.assert_array_equal(classifier.predict_proba(big), expected_proba)
        except Exception as error:  # reported to the main thread
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
