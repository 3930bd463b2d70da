#pragma once
// Columns built in C++ and handed to polars or pyarrow without Python objects per value: a
// struct array of the columns through the Arrow C data interface, offered by an object with
// an `__arrow_c_array__` method (the Arrow PyCapsule protocol), which `polars.DataFrame` and
// `pyarrow.record_batch` both accept. The buffers are shared by every array made from them and
// live until the last consumer releases its array.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/support.hpp"

namespace wendlemoor::python {

// One column under construction. Every column is nullable; a column without a value (its rows
// all null, or no rows) is exported as Arrow's null type (as type inference from Python values
// makes it), every other one as int64, float64, utf8 or a list of int64 or of utf8.
class ArrowColumn {
public:
    enum class Kind : std::uint8_t { Int64, Float64, Utf8, ListInt64, ListUtf8 };

    ArrowColumn(std::string name, Kind kind);
    // Room for `rows` rows (list elements and text bytes grow as they come).
    void reserve(std::size_t rows);

    void add_null();
    void add_int(std::int64_t value);
    void add_float(double value);
    void add_text(std::string_view text);
    // A list row: its elements (add_element_int or add_element_text), then end_list.
    void add_element_int(std::int64_t value) { ints_.push_back(value); }
    void add_element_text(std::string_view text);
    void end_list();

    const std::string& name() const { return name_; }
    Kind kind() const { return kind_; }
    std::int64_t length() const { return static_cast<std::int64_t>(valid_.size()); }
    std::int64_t null_count() const { return nulls_; }
    // Whether every offset fits the 32-bit offsets of utf8 and list arrays.
    bool offsets_fit() const { return fits_; }

    // The buffers as built.
    const std::vector<std::uint8_t>& valid() const { return valid_; }
    const std::vector<std::int64_t>& ints() const { return ints_; }
    const std::vector<double>& floats() const { return floats_; }
    const std::vector<std::int32_t>& offsets() const { return offsets_; }
    const std::string& bytes() const { return bytes_; }
    const std::vector<std::int32_t>& element_offsets() const { return element_offsets_; }

private:
    void mark_valid() { valid_.push_back(1); }
    void push_offset(std::vector<std::int32_t>& offsets, std::size_t end);

    std::string name_;
    Kind kind_;
    std::vector<std::uint8_t> valid_;  // one byte per row; packed into a bitmap on export
    std::int64_t nulls_ = 0;
    std::vector<std::int64_t> ints_;      // Int64 values, or the elements of ListInt64
    std::vector<double> floats_;
    std::vector<std::int32_t> offsets_{0};        // Utf8: into bytes_; lists: into their elements
    std::string bytes_;                           // Utf8 data, or the text of ListUtf8 elements
    std::vector<std::int32_t> element_offsets_{0};  // ListUtf8: into bytes_
    bool fits_ = true;
};

// An object whose `__arrow_c_array__()` gives a struct array of `columns` (all of one length)
// as the capsules "arrow_schema" and "arrow_array". Packing the validity bitmaps asks `stop`
// (optional) between stretches of rows; a raised stop throws PythonError (the handler's
// exception, from_caller) and keeps nothing.
Ref arrow_struct_object(std::vector<ArrowColumn> columns, const StopSignal* stop = nullptr);

}  // namespace wendlemoor::python
