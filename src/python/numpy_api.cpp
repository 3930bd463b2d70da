// The one source file that owns NumPy's C API table.
#define WENDLEMOOR_NUMPY_IMPORT
#include "python/numpy_api.hpp"

namespace wendlemoor::python {

namespace {
// Set only after a successful load, so a failed import can be tried again.
bool numpy_loaded = false;

// import_array() is a macro that returns from the calling function on failure.
int load_numpy_api() {
    // On failure the macro returns -1 from this function with a Python exception set, which
    // ensure_numpy then throws.
    import_array1(-1);
    return 0;
}
}  // namespace

void ensure_numpy() {
    // The interpreter lock serialises callers; only the first interpreter ever gets here.
    if (numpy_loaded) return;
    if (load_numpy_api() != 0) throw_python_error();
    numpy_loaded = true;
}

bool is_numpy_array(PyObject* obj) { return PyArray_Check(obj); }

bool is_bool_scalar(PyObject* obj) {
    // The NumPy half reads the API table, so ensure_numpy must have run. A zero-dimensional bool
    // array is neither kind and gives false.
    return PyBool_Check(obj) || PyArray_IsScalar(obj, Bool);
}

std::optional<ArrayView> ArrayView::of(PyObject* obj, DType dtype, int ndim) {
    if (!PyArray_Check(obj)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim) return std::nullopt;
    PyArray_Descr* descr = PyArray_DESCR(array);
    // Elements are later copied out as raw bytes without swapping, so a big-endian array on a
    // little-endian machine is refused.
    if (!PyArray_ISNBO(descr->byteorder)) return std::nullopt;
    int wanted = NPY_DOUBLE;
    switch (dtype) {
        case DType::Float64: wanted = NPY_FLOAT64; break;
        case DType::Bool: wanted = NPY_BOOL; break;
        case DType::Int64: wanted = NPY_INT64; break;
        case DType::Int32: wanted = NPY_INT32; break;
    }
    // Equivalence, not equal numbers: where long and long long are both 64 bits wide, NumPy
    // numbers them apart, yet either matches Int64.
    if (!PyArray_EquivTypenums(descr->type_num, wanted)) return std::nullopt;
    ArrayView view;
    view.owner_ = Ref::borrow(obj);
    view.dtype_ = dtype;
    view.ndim_ = ndim;
    // ndim must be 1 or 2, as the view has two slots; for 1-D the second stays 0.
    for (int d = 0; d < ndim; ++d) {
        view.shape_[d] = PyArray_DIM(array, d);
        view.strides_[d] = PyArray_STRIDE(array, d);
    }
    view.data_ = static_cast<const char*>(PyArray_DATA(array));
    return view;
}

std::vector<double> ArrayView::to_vector() const {
    std::vector<double> out;
    out.reserve(size());
    const std::size_t n_rows = rows(), n_cols = cols();
    // Going through value() honours the strides: a 2x3 array in Fortran order still gives row 0's
    // three values first.
    for (std::size_t i = 0; i < n_rows; ++i)
        for (std::size_t j = 0; j < n_cols; ++j) out.push_back(value(i, j));
    return out;
}

}  // namespace wendlemoor::python
