"""Table(x, y=None, canaries=2, bins=None): every input kind, the attributes and the refusals."""
import math

import numpy as np
import pytest

import wendlemoor
from conftest import FakeSparse

X = np.array([[0.5, 1.0, 3.0], [1.5, 0.0, 2.0], [2.5, 1.0, 1.0], [3.5, 0.0, 0.0]])
Y = np.array([0.0, 1.0, 1.0, 0.0])
BINARY = [[0.0, 1.0], [1.0, 1.0], [0.0, 0.0]]


class Columns:
    """A data-frame-like object that only offers to_pydict()."""

    def __init__(self, columns):
        self.columns = columns

    def to_pydict(self):
        return self.columns


class RowList:
    """A data-frame-like object that only offers to_pylist()."""

    def __init__(self, rows):
        self.rows = rows

    def to_pylist(self):
        return self.rows


def shape_of(table):
    return (table.kind, table.n_rows, table.n_features, table.canaries)


# ---------------------------------------------------------------------------------------------
# Input kinds


def polars_frame():
    pl = pytest.importorskip("polars")
    return pl.DataFrame(X, schema=["a", "b", "c"])


def polars_lazy_frame():
    return polars_frame().lazy()


def pandas_frame():
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(X, columns=["a", "b", "c"])


def arrow_table():
    pa = pytest.importorskip("pyarrow")
    return pa.table({"a": X[:, 0], "b": X[:, 1], "c": X[:, 2]})


@pytest.mark.parametrize(
    "make_x",
    [
        pytest.param(lambda: X, id="float64"),
        pytest.param(lambda: np.asfortranarray(X), id="fortran"),
        pytest.param(lambda: X.astype(np.int64) + 5, id="int64"),
        pytest.param(lambda: X.astype(np.int32) + 5, id="int32"),
        pytest.param(lambda: X.astype(np.float32), id="float32-iterated"),
        pytest.param(lambda: X.tolist(), id="list"),
        pytest.param(lambda: tuple(tuple(r) for r in X.tolist()), id="tuple"),
        pytest.param(lambda: (r for r in X.tolist()), id="generator"),
        pytest.param(lambda: np.matrix(X), id="matrix",
                     marks=pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")),
        pytest.param(lambda: Columns({"a": list(X[:, 0]), "b": list(X[:, 1]), "c": list(X[:, 2])}),
                     id="to_pydict"),
        pytest.param(lambda: RowList(X.tolist()), id="to_pylist"),
        pytest.param(lambda: {tuple(r): None for r in X.tolist()}, id="dict-keys-are-rows"),
        pytest.param(polars_frame, id="polars"),
        pytest.param(polars_lazy_frame, id="polars-lazy"),
        pytest.param(pandas_frame, id="pandas"),
        pytest.param(arrow_table, id="pyarrow"),
    ],
)
def test_dense_inputs(make_x):
    assert shape_of(wendlemoor.Table(make_x(), Y)) == ("dense", 4, 3, 2)
    assert shape_of(wendlemoor.Table(make_x())) == ("dense", 4, 3, 0)


# Strided views whose selected values are all 0/1 while the memory around them is not: the
# table is sparse only when the view is read through its strides.
BASE = np.array([[0.0, 5.0, 1.0, 7.0], [1.0, 6.0, 0.0, 8.0], [1.0, 9.0, 1.0, 4.0]])


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(BASE[:, ::2], id="column-step"),
        pytest.param(BASE[::-1, -2::-2], id="negative-steps"),
        pytest.param(BASE[:, ::2].T, id="transposed"),
        pytest.param(BASE.astype(np.int64)[:, ::2], id="int64-step"),
        pytest.param(BASE.astype(np.int32)[::-1, ::2], id="int32-step"),
        pytest.param(BASE.astype(bool)[:, 1:3], id="bool-slice"),
        pytest.param(np.frombuffer(b"\0" + BASE[:, ::2].tobytes(), dtype=np.float64, offset=1)
                     .reshape(3, 2), id="unaligned"),
    ],
)
def test_strided_arrays_are_read_through_their_strides(view):
    table = wendlemoor.Table(view)
    assert table.kind == "sparse"
    assert (table.n_rows, table.n_features) == view.shape


def test_bool_and_zero_one_arrays_are_sparse():
    assert shape_of(wendlemoor.Table(np.array(BINARY))) == ("sparse", 3, 2, 0)
    assert shape_of(wendlemoor.Table(np.array(BINARY, dtype=bool), [1.0, 2.0, 3.0])) == (
        "sparse", 3, 2, 2)
    # -0.0 is not 0.0: the column is numeric.
    assert wendlemoor.Table(np.array([[-0.0], [1.0]])).kind == "dense"
    # A third column holding 0.5 makes the table dense.
    assert wendlemoor.Table(np.array([[0.0, 1.0, 0.5], [1.0, 1.0, 0.0]])).kind == "dense"


def test_sparse_matrices():
    sp = pytest.importorskip("scipy.sparse")
    dense = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 1.0], [0.0, 0.0, 0.0], [1.0, 1.0, 0.0]])
    for matrix in (sp.csr_matrix(dense), sp.csc_matrix(dense), sp.coo_matrix(dense)):
        assert shape_of(wendlemoor.Table(matrix, Y)) == ("sparse", 4, 3, 2)
        assert shape_of(wendlemoor.Table(matrix)) == ("sparse", 4, 3, 0)
    # Explicitly stored zeros are refused even though nonzero() leaves them out.
    with_zero = sp.csr_matrix((np.array([1.0, 0.0]), (np.array([0, 1]), np.array([0, 1]))),
                              shape=(2, 2))
    with pytest.raises(ValueError, match="stored values equal to 1"):
        wendlemoor.Table(with_zero)


def test_fake_sparse_matrix():
    # Repeated (row, column) pairs collapse into one 1; lists may be unsorted.
    fake = FakeSparse((5, 3), [4, 0, 0, 2], [2, 1, 1, 0])
    assert shape_of(wendlemoor.Table(fake, [1.0] * 5)) == ("sparse", 5, 3, 2)
    # Index arrays may be NumPy arrays of int64 or int32, or any iterable of ints.
    fake = FakeSparse([2, 2], np.array([0, 1], dtype=np.int32), (i for i in [1, 0]))
    assert shape_of(wendlemoor.Table(fake)) == ("sparse", 2, 2, 0)
    # getnnz without nonzero is not sparse: the object is read as rows and fails there.
    class OnlyGetnnz:
        def getnnz(self):
            return 0

    with pytest.raises(TypeError):
        wendlemoor.Table(OnlyGetnnz())


# ---------------------------------------------------------------------------------------------
# Targets


@pytest.mark.parametrize(
    "y",
    [
        pytest.param(Y, id="float64"),
        pytest.param(Y.reshape(1, 4), id="one-row"),
        pytest.param(Y.reshape(4, 1), id="one-column"),
        pytest.param(np.array([0, 1, 1, 0], dtype=np.int32), id="int32"),
        pytest.param(np.array([0, 1, 1, 0], dtype=np.int64)[::-1], id="int64-reversed"),
        pytest.param(np.array([False, True, True, False]), id="bool"),
        pytest.param(np.array([0, 1, 1, 0], dtype=np.uint8), id="uint8-iterated"),
        pytest.param([0, 1, True, 0.5], id="list"),
        pytest.param((0.0, 1.0, 1.0, 0.0), id="tuple"),
    ],
)
def test_numeric_targets(y):
    assert shape_of(wendlemoor.Table(X, y)) == ("dense", 4, 3, 2)


@pytest.mark.parametrize("package", ["pandas", "polars", "pyarrow"])
def test_series_targets(package):
    module = pytest.importorskip(package)
    y = module.Series([0.0, 1.0, 1.0, 0.0]) if package != "pyarrow" else module.array(
        [0.0, 1.0, 1.0, 0.0])
    assert shape_of(wendlemoor.Table(X, y)) == ("dense", 4, 3, 2)


def test_sparse_target_matrix():
    sp = pytest.importorskip("scipy.sparse")
    assert wendlemoor.Table(X, sp.csr_matrix(Y.reshape(1, 4))).n_rows == 4


# ---------------------------------------------------------------------------------------------
# Attributes and copies


def test_canaries_argument():
    assert wendlemoor.Table(X, Y).canaries == 2
    assert wendlemoor.Table(X, Y, canaries=0).canaries == 0
    assert wendlemoor.Table(X, Y, 5).canaries == 5
    assert wendlemoor.Table(X, canaries=5).canaries == 0


def test_table_of_a_table_is_a_copy():
    source = wendlemoor.Table(X, Y, canaries=1, bins=4)
    for copy in (wendlemoor.Table(source), wendlemoor.Table(source, bins="auto"),
                 wendlemoor.Table(source, canaries=7, bins=None)):
        assert shape_of(copy) == shape_of(source) == ("dense", 4, 3, 1)
    assert shape_of(source) == ("dense", 4, 3, 1)


def test_attributes_are_read_only():
    table = wendlemoor.Table(X)
    for name in ("kind", "n_rows", "n_features", "canaries"):
        with pytest.raises(AttributeError):
            setattr(table, name, 1)


def test_empty_inputs():
    assert shape_of(wendlemoor.Table([])) == ("sparse", 0, 0, 0)
    # No rows means no features: the width is that of row 0, as for a list of rows.
    assert shape_of(wendlemoor.Table(np.zeros((0, 3)))) == ("sparse", 0, 0, 0)
    assert shape_of(wendlemoor.Table(Columns({}))) == ("sparse", 0, 0, 0)


@pytest.mark.parametrize("bins", [None, "auto", 1, 128, True, np.int64(5)])
def test_accepted_bins(bins):
    assert wendlemoor.Table(X, Y, bins=bins).kind == "dense"


# ---------------------------------------------------------------------------------------------
# Refusals

BINS_RANGE = "Expected 'auto' or an integer between 1 and 128."


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        # bins
        ((X,), {"bins": 0}, ValueError, f"Invalid bins value 0. {BINS_RANGE}"),
        ((X,), {"bins": 129}, ValueError, f"Invalid bins value 129. {BINS_RANGE}"),
        ((X,), {"bins": "AUTO"}, ValueError, f"Unsupported bins value 'AUTO'. {BINS_RANGE}"),
        ((X,), {"bins": -1}, TypeError, f"Unsupported bins value. {BINS_RANGE}"),
        ((X,), {"bins": 2.5}, TypeError, f"Unsupported bins value. {BINS_RANGE}"),
        ((X,), {"bins": 2**70}, TypeError, f"Unsupported bins value. {BINS_RANGE}"),
        # canaries
        ((X, Y), {"canaries": -1}, OverflowError, None),
        ((X, Y), {"canaries": 2**64}, OverflowError, None),
        ((X, Y), {"canaries": None}, TypeError, "argument 'canaries'"),
        ((X, Y), {"canaries": 1.0}, TypeError, "argument 'canaries'"),
        # features
        ((np.array([1.0, 2.0]),), {}, TypeError, None),
        (({"a": [1.0, 2.0]},), {}, TypeError, "x is a dict, which is read by its keys as rows"),
        (({"a": [1.0, 2.0]}, [0.0, 1.0]), {}, TypeError, "x is a dict, which is read by its keys as rows"),
        (({0: [1.0, 2.0]},), {}, TypeError, "'int' object is not iterable"),
        (("abc",), {}, TypeError, None),
        ((None,), {}, TypeError, None),
        (([[1.0, "a"]],), {}, TypeError, None),
        ((Columns({"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0]}),), {}, ValueError,
         "Column-oriented input must contain equally sized columns."),
        ((Columns([[1.0]]),), {}, TypeError, None),
        # targets
        ((X, np.ones((2, 2))), {}, ValueError,
         "Target arrays must be one-dimensional or have a single row/column."),
        ((X, [[1.0], [2.0], [3.0], [4.0]]), {}, TypeError, None),
        ((X, ["b", "a", "b", "a"]), {}, TypeError, None),
        ((X, np.array(["b", "a", "b", "a"])), {}, ValueError,
         "Table does not support string targets; pass raw inputs to train(...) instead."),
        # table building
        ((X, Y[:3]), {}, ValueError, "Mismatched lengths: X has 4 rows while y has 3 values."),
        (([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0, 2.0]], [1.0, 2.0, 3.0]), {}, ValueError,
         "Ragged row at index 2: expected 3 columns, found 2."),
        # sparse inputs
        ((FakeSparse((2, 2, 2), [0], [0]),), {}, ValueError, "Sparse inputs must be two-dimensional."),
        ((FakeSparse("ab", [0], [0]),), {}, TypeError, None),
        ((FakeSparse((-1, 2), [0], [0]),), {}, OverflowError, None),
        ((FakeSparse((2, 2), [0], [0], data=[2.0]),), {}, ValueError,
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        ((FakeSparse((2, 2), [0], [0], data=[math.nan]),), {}, ValueError,
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        ((FakeSparse((2, 2), [0, 1], [0]),), {}, ValueError, "Sparse input metadata is inconsistent."),
        ((FakeSparse((2, 2), [-1], [0]),), {}, ValueError, "Sparse indices must be non-negative."),
        ((FakeSparse((2, 2), np.array([0, -1]), np.array([0, 0])),), {}, ValueError,
         "Sparse indices must be non-negative."),
        ((FakeSparse((5, 2), [5], [0]),), {}, ValueError, "Sparse input indices are out of bounds."),
        ((FakeSparse((5, 2), [0], [2]),), {}, ValueError, "Sparse input indices are out of bounds."),
        ((FakeSparse((2, 2), [0], [0]), [1.0]), {}, ValueError,
         "Mismatched lengths: X has 2 rows while y has 1 values."),
    ],
)
def test_refusals(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        wendlemoor.Table(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert message in str(raised.value)


def test_nonzero_must_return_a_pair():
    class Odd(FakeSparse):
        def nonzero(self):
            return [self._rows, self._cols]

    with pytest.raises(TypeError):
        wendlemoor.Table(Odd((2, 2), [0], [0]))


def test_table_as_x_refusals():
    source = wendlemoor.Table(X, Y)
    with pytest.raises(ValueError, match="^bins must be omitted when x is already a Table.$"):
        wendlemoor.Table(source, bins=8)
    with pytest.raises(ValueError, match="^y must be omitted when x is already a Table.$"):
        wendlemoor.Table(source, Y)


def test_argument_errors():
    with pytest.raises(TypeError):
        wendlemoor.Table()
    with pytest.raises(TypeError):
        wendlemoor.Table(X, Y, 2, None, 5)
    with pytest.raises(TypeError):
        wendlemoor.Table(X, z=1)
    with pytest.raises(TypeError):
        wendlemoor.Table(X, Y, y=Y)


# ---------------------------------------------------------------------------------------------
# Probing: what falls through, what propagates, and inputs that never end


class Boom(Exception):
    pass


def endless(method):
    """An object whose `method` returns another object of the same kind, forever."""

    class Endless:
        pass

    setattr(Endless, method, lambda self: Endless())
    return Endless()


@pytest.mark.parametrize("method", ["collect", "toarray", "todense", "__array__", "to_numpy"])
def test_self_similar_results_end_in_recursion_error(method):
    with pytest.raises(RecursionError):
        wendlemoor.Table(endless(method))


@pytest.mark.parametrize("method", ["toarray", "todense", "__array__", "to_numpy", "to_pylist"])
def test_self_similar_targets_end_in_recursion_error(method):
    with pytest.raises(RecursionError):
        wendlemoor.Table(X, endless(method))


def test_array_returning_itself_is_iterated():
    class Rows(list):
        def __array__(self):
            return self

    assert shape_of(wendlemoor.Table(Rows(X.tolist()))) == ("dense", 4, 3, 0)


@pytest.mark.parametrize("error", [Boom, KeyboardInterrupt, SystemExit, MemoryError])
def test_errors_of_called_methods_propagate_unchanged(error):
    class Frame:
        def to_numpy(self):
            raise error("from to_numpy")

    with pytest.raises(error, match="from to_numpy"):
        wendlemoor.Table(Frame())
    with pytest.raises(error, match="from to_numpy"):
        wendlemoor.Table(X, Frame())


def test_lookup_errors_other_than_attribute_error_propagate():
    class Strange:
        def __getattr__(self, name):
            if name == "collect":
                raise Boom("looked up " + name)
            raise AttributeError(name)

    with pytest.raises(Boom, match="looked up collect"):
        wendlemoor.Table(Strange())

    class NoShape:
        def getnnz(self):
            return 0

        def nonzero(self):
            return ([], [])

    # On the sparse road even an AttributeError of `shape` is the caller's error.
    with pytest.raises(AttributeError, match="shape"):
        wendlemoor.Table(NoShape())


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: wendlemoor.Table(FakeSparse((10, 2**62), [], [])), id="sparse-width"),
        pytest.param(lambda: wendlemoor.Table(FakeSparse((2**62, 2), [], [])), id="sparse-height"),
        pytest.param(lambda: wendlemoor.Table(X, Y, canaries=2**63), id="canary-rounds"),
        pytest.param(lambda: wendlemoor.Table(X, Y, canaries=2**64 - 1), id="canary-overflow"),
        # Broadcast views claim far more cells than the memory behind them.
        pytest.param(lambda: wendlemoor.Table(np.broadcast_to(np.float64(0.5), (10**6, 10**6))),
                     id="broadcast-float64"),
        pytest.param(lambda: wendlemoor.Table(np.broadcast_to(np.int64(2), (10**6, 10**6))),
                     id="broadcast-int64"),
        pytest.param(lambda: wendlemoor.Table(
            FakeSparse((1, 1), [], [], data=np.broadcast_to(1.0, (10**13,)))),
            id="broadcast-sparse-data"),
    ],
)
def test_impossible_sizes_raise_memory_error(make, address_space_limit):
    with pytest.raises(MemoryError):
        make()
