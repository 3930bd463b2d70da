#pragma once
// NumPy's C API for every source file of the module. Include this header (never
// numpy/arrayobject.h directly) so that all files share one API table, which the module
// initialisation fills once (`ensure_numpy`).
#include "python/support.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL wendlemoor_ARRAY_API
#ifndef WENDLEMOOR_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

namespace wendlemoor::python {

// Loads the NumPy C API table (numpy._core.multiarray under NumPy 2, numpy.core.multiarray
// under NumPy 1; the import machinery picks the right one). Once per process; throws
// PythonError when NumPy cannot be imported.
void ensure_numpy();

// The four element types read in place.
enum class DType { Float64, Bool, Int64, Int32 };

// A read-only view of a 1-D or 2-D NumPy array whose dtype is exactly one of DType (native
// byte order; no cast is ever made), with any strides, alignment included. Holds a reference to
// the array, so the view stays valid while it lives; the interpreter lock must be held while
// reading it (nothing else can change the array meanwhile).
class ArrayView {
public:
    // The view when obj is a NumPy array (or subclass) of exactly `dtype` with `ndim`
    // dimensions; nullopt otherwise (no exception).
    static std::optional<ArrayView> of(PyObject* obj, DType dtype, int ndim);

    DType dtype() const { return dtype_; }
    int ndim() const { return ndim_; }
    std::size_t rows() const { return static_cast<std::size_t>(shape_[0]); }
    // Second-axis length; 1 for a 1-D array.
    std::size_t cols() const { return ndim_ == 2 ? static_cast<std::size_t>(shape_[1]) : 1; }
    std::size_t size() const { return rows() * cols(); }
    // Byte strides; [1] is 0 for a 1-D array.
    std::ptrdiff_t row_stride() const { return strides_[0]; }
    std::ptrdiff_t col_stride() const { return ndim_ == 2 ? strides_[1] : 0; }
    const char* data() const { return data_; }
    PyObject* array() const { return owner_.get(); }

    // Element (i, j) (j = 0 for 1-D) converted to a float: bool as 1.0 / 0.0, integers to the
    // nearest float.
    double value(std::size_t i, std::size_t j = 0) const {
        const char* p = data_ + static_cast<std::ptrdiff_t>(i) * strides_[0] +
                        static_cast<std::ptrdiff_t>(j) * (ndim_ == 2 ? strides_[1] : 0);
        switch (dtype_) {
            case DType::Float64: return load<double>(p);
            case DType::Bool: return *p != 0 ? 1.0 : 0.0;
            case DType::Int64: return static_cast<double>(load<std::int64_t>(p));
            case DType::Int32: return static_cast<double>(load<std::int32_t>(p));
        }
        return 0.0;
    }
    // Element as a signed integer (integer dtypes only).
    std::int64_t integer(std::size_t i, std::size_t j = 0) const {
        const char* p = data_ + static_cast<std::ptrdiff_t>(i) * strides_[0] +
                        static_cast<std::ptrdiff_t>(j) * (ndim_ == 2 ? strides_[1] : 0);
        return dtype_ == DType::Int64 ? load<std::int64_t>(p) : load<std::int32_t>(p);
    }
    // All values in logical row-major order, as floats.
    std::vector<double> to_vector() const;

private:
    template <class T>
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);  // any alignment
        return v;
    }

    Ref owner_;
    DType dtype_ = DType::Float64;
    int ndim_ = 1;
    npy_intp shape_[2] = {0, 0};
    npy_intp strides_[2] = {0, 0};
    const char* data_ = nullptr;
};

// True when obj is a NumPy array (or subclass).
bool is_numpy_array(PyObject* obj);
// True for a Python bool or a NumPy bool scalar.
bool is_bool_scalar(PyObject* obj);

}  // namespace wendlemoor::python
