"""NumPy arrays of every numeric dtype and memory layout give the tables, models and predictions
that the same values give as Python values (each cell converted as float(cell) would be, a NumPy
bool as 1.0 / 0.0)."""

import numpy as np
import pytest

import wendlemoor

RNG = np.random.default_rng(11)
N_ROWS, N_COLS = 300, 4


def values_for(dtype):
    """A 300 x 4 matrix of `dtype` with values whose conversion to float64 is easy to get wrong."""
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return RNG.integers(0, 2, (N_ROWS, N_COLS)).astype(bool)
    if dtype.kind == "f":
        x = (RNG.standard_normal((N_ROWS, N_COLS)) * 3).astype(dtype)
        # float32 values that are not float64 values of few digits, signed zeros, specials.
        x[:8, 0] = np.array([0.1, -0.0, 0.0, np.inf, -np.inf, np.nan, 1e-40, 3.4e38], dtype=dtype)
        x[:, 1] = np.round(x[:, 1])  # ties
        return x
    info = np.iinfo(dtype)
    x = RNG.integers(max(info.min, -1000), min(info.max, 1000), (N_ROWS, N_COLS), endpoint=True).astype(dtype)
    # Extremes: for 64-bit types these are not exactly representable as float64.
    x[0, 0], x[1, 0], x[2, 0] = info.min, info.max, info.max - 1
    if dtype.itemsize == 8:
        x[3, 0] = dtype.type(2**53 + 1) if info.max > 2**53 else 0
    x[:, 2] = x[:, 2] % 3  # few distinct values
    return x


def python_rows(x):
    """The Python-value route: rows of NumPy scalars, each converted one by one."""
    return [list(row) for row in x]


def layouts(x):
    """The same logical matrix in several memory layouts."""
    big = np.zeros((2 * x.shape[0], 3 * x.shape[1]), dtype=x.dtype)
    big[::2, ::3] = x
    reversed_cols = np.ascontiguousarray(x[:, ::-1])
    return {
        "C": np.ascontiguousarray(x),
        "F": np.asfortranarray(x),
        "strided": big[::2, ::3],
        "negative strides": reversed_cols[:, ::-1],
        "transposed view": np.ascontiguousarray(x.T).T,
    }


DTYPES = ["float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
          "uint64", "bool"]


def targets():
    return (np.arange(N_ROWS) % 3).astype(np.float64)


def probe_rows(x):
    """Inputs to predict on: rows of the data, and for numeric data a grid across its range."""
    rows = python_rows(x[:40])
    if x.dtype != np.bool_:
        rows += (np.linspace(-5, 5, 21)[:, None] * np.ones(x.shape[1])).tolist()
    return rows


def fingerprint(table_or_x, y=None, bins=None, probe=None):
    """Predictions of models trained on the input: they differ when any value, bin or canary
    column of the table differs."""
    probe = np.linspace(-5, 5, 21)[:, None] * np.ones(N_COLS) if probe is None else probe
    out = []
    for algorithm, extra in (("dt", dict(max_depth=12, min_samples_leaf=1)), ("gbm", dict(n_trees=5, max_depth=3, seed=3))):
        kw = dict(algorithm=algorithm, task="regression", **extra)
        if y is not None:
            kw["y"] = y
            if bins is not None:
                kw["bins"] = bins
        model = wendlemoor.train(table_or_x, **kw)
        out.append(model.predict(probe))
        out.append(model.predict(python_rows(probe)))
    return np.concatenate(out)


@pytest.mark.parametrize("dtype", DTYPES)
def test_tables_and_models_equal_the_python_value_route(dtype):
    x = values_for(dtype)
    y = targets()
    reference_rows = python_rows(x)
    probe = probe_rows(x)
    ref_table = wendlemoor.Table(reference_rows, y)
    expected = fingerprint(ref_table, probe=probe)
    expected_fixed = fingerprint(reference_rows, y, bins=5, probe=probe)
    for name, view in layouts(x).items():
        table = wendlemoor.Table(view, y)
        assert (table.kind, table.n_rows, table.n_features) == (ref_table.kind, N_ROWS, N_COLS), name
        np.testing.assert_array_equal(fingerprint(table, probe=probe), expected, err_msg=name)
        np.testing.assert_array_equal(fingerprint(view, y, bins=5, probe=probe), expected_fixed, err_msg=name)
        # The table itself as a prediction input carries the same raw values.
        model = wendlemoor.train(ref_table, algorithm="dt", task="regression", max_depth=12, min_samples_leaf=1)
        np.testing.assert_array_equal(model.predict(table), model.predict(ref_table), err_msg=name)


@pytest.mark.parametrize("dtype", DTYPES)
def test_predictions_equal_the_python_value_route(dtype):
    x = values_for(dtype)
    train_x = RNG.standard_normal((400, N_COLS)) * 200
    train_y = (train_x[:, 0] + train_x[:, 1] > 0).astype(np.float64)
    model = wendlemoor.train(train_x, train_y, algorithm="rf", task="classification", n_trees=5, max_depth=6,
                             seed=1, canaries=0)
    optimized = model.optimize_inference()
    expected = model.predict(python_rows(x))
    expected_proba = model.predict_proba(python_rows(x))
    for name, view in layouts(x).items():
        for m in (model, optimized):
            np.testing.assert_array_equal(m.predict(view), expected, err_msg=name)
            np.testing.assert_array_equal(m.predict_proba(view), expected_proba, err_msg=name)
        # One row as a 1-D array (the flat-row route).
        np.testing.assert_array_equal(model.predict(view[5]), model.predict(list(view[5])), err_msg=name)


@pytest.mark.parametrize("dtype", DTYPES)
def test_one_dimensional_targets_equal_lists(dtype):
    x = RNG.standard_normal((N_ROWS, N_COLS))
    y = values_for(dtype)[:, 1]  # finite, as regression targets must be
    strided = np.zeros(3 * N_ROWS, dtype=y.dtype)
    strided[::3] = y
    expected = fingerprint(x, list(y))
    for view in (y, strided[::3], y[::-1][::-1]):
        np.testing.assert_array_equal(fingerprint(x, view), expected)


def test_float32_widening_is_exact():
    # 0.1f widened is 0.100000001490116..., not 0.1: a model splitting between the two shows it.
    x32 = np.array([[0.1], [0.1], [0.2], [0.2]], dtype=np.float32)
    y = [0.0, 0.0, 1.0, 1.0]
    model = wendlemoor.train(x32, y, algorithm="dt", task="regression", canaries=0)
    exact = float(np.float32(0.1))
    assert model.predict([[exact]])[0] == model.predict(x32[:1])[0] == 0.0
    # The stored boundary is exactly the widened value: the next double up is past it.
    assert model.predict([[np.nextafter(exact, 1.0)]])[0] == 1.0
    big = np.array([[2**64 - 1, 2**53 + 1]], dtype=np.uint64)
    t_big = wendlemoor.Table(big, [1.0])
    t_list = wendlemoor.Table([[float(2**64 - 1), float(2**53 + 1)]], [1.0])
    m = wendlemoor.train(t_list, algorithm="dt", task="regression", canaries=0)
    np.testing.assert_array_equal(m.predict(t_big), m.predict(t_list))


ZERO_ROW_SHAPES = [(0, 3), (0, 0)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", ZERO_ROW_SHAPES)
def test_zero_row_arrays_have_no_features(dtype, order, shape):
    x = np.zeros(shape, dtype=dtype, order=order)
    shape = lambda t: (t.kind, t.n_rows, t.n_features, t.canaries)  # noqa: E731
    assert shape(wendlemoor.Table(x)) == shape(wendlemoor.Table([])) == ("sparse", 0, 0, 0)
    assert shape(wendlemoor.Table(x[:, ::-1])) == ("sparse", 0, 0, 0)
    assert shape(wendlemoor.Table(x, [])) == shape(wendlemoor.Table([], [])) == ("sparse", 0, 0, 2)
    model = wendlemoor.train(np.array([[0.5, 1.5, 2.5], [1.5, 0.5, 0.0]]), [0.0, 1.0], algorithm="dt",
                             task="classification", canaries=0)
    assert model.predict(x).shape == model.predict([]).shape == (0,)
    assert model.predict_proba(x).shape == model.predict_proba([]).shape


@pytest.mark.parametrize("dtype", DTYPES)
def test_rows_without_columns_match_lists(dtype):
    x = np.zeros((5, 0), dtype=dtype)
    table = wendlemoor.Table(x, np.zeros(5))
    ref = wendlemoor.Table([[]] * 5, np.zeros(5))
    assert (table.kind, table.n_rows, table.n_features) == (ref.kind, ref.n_rows, ref.n_features) == ("sparse", 5, 0)
    model = wendlemoor.train(np.array([[0.5], [1.5]]), [0.0, 1.0], algorithm="dt", canaries=0)
    with pytest.raises(ValueError) as from_array:
        model.predict(x)
    with pytest.raises(ValueError) as from_list:
        model.predict([[]] * 5)
    assert str(from_array.value) == str(from_list.value)


def test_refusals_are_unchanged():
    # A 1-D array is not a matrix: its elements are not rows.
    for dtype in ("float32", "uint8", "float64"):
        with pytest.raises(TypeError):
            wendlemoor.Table(np.arange(4, dtype=dtype), np.zeros(4))
    # Only 1-D NumPy arrays of the four read dtypes carry targets in two dimensions; a float32
    # column vector is iterated, and its one-element rows are not numbers.
    x = np.arange(8.0).reshape(4, 2)
    with pytest.raises(TypeError):
        wendlemoor.Table(x, np.zeros((4, 1), dtype=np.float32))
    assert wendlemoor.Table(x, np.zeros((4, 1))).n_rows == 4
    # Types that Python iteration cannot convert are still refused as before.
    for bad in (np.array([["a", "b"]]), np.array([[None, 1.0]], dtype=object)):
        with pytest.raises(TypeError, match="must be real number"):
            wendlemoor.Table(bad, [0.0])


def test_other_dtypes_still_go_through_python_values():
    # Byte-swapped, half-precision and subclass arrays: unchanged route, same values.
    x = values_for("float32")
    y = targets()
    expected = fingerprint(python_rows(x), y)
    for other in (x.astype(">f4"), x.astype(np.float16).astype(np.float32), x.view(np.matrix)):
        if other.dtype == np.float32 and not isinstance(other, np.matrix) and other is not x:
            expected_here = fingerprint(python_rows(other), y)
        else:
            expected_here = expected
        np.testing.assert_array_equal(fingerprint(other, y), expected_here)
    half = x.astype(np.float16)
    np.testing.assert_array_equal(fingerprint(half, y), fingerprint(python_rows(half), y))
