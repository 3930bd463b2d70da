#pragma once
// The row-major copy of a table's bins that boosting builds once per run for its trees.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

class ThreadPool;

// Every column's bins of a table with one row's bins side by side (Boolean columns as 0/1),
// for trees that read whole rows: a row at a scattered position is then one cache line rather
// than one per column. Built once per boosting run and read by every round's tree.
class RowBinMatrix {
public:
    // None when some column's bins do not fit a byte (or lie beyond the table's bin count), or
    // when the copy would take more than a small share of the machine's memory.
    // `stop` (optional) is asked between stretches of rows; none either once it is raised.
    static std::optional<RowBinMatrix> build(const TableAccess& table, const ThreadPool* pool,
                                             const StopSignal* stop = nullptr);

    // Moves keep the buffer, and with it the alignment of the rows; copies would not.
    RowBinMatrix(RowBinMatrix&&) = default;
    RowBinMatrix& operator=(RowBinMatrix&&) = default;
    RowBinMatrix(const RowBinMatrix&) = delete;
    RowBinMatrix& operator=(const RowBinMatrix&) = delete;

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_columns() const { return n_columns_; }
    // Bytes from one row's bins to the next row's.
    std::size_t stride() const { return stride_; }
    const std::uint8_t* row(std::size_t r) const { return bytes_.data() + offset_ + r * stride_; }

private:
    RowBinMatrix() = default;

    std::size_t n_rows_ = 0;
    std::size_t n_columns_ = 0;
    std::size_t stride_ = 0;
    // Rows start at a cache-line boundary, offset_ bytes into bytes_.
    std::size_t offset_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// A tree's rows in a RowBinMatrix: row i of the tree's table is row rows[i] of the matrix,
// whose table the tree's reads through a row-subset view.
struct RowBinSource {
    const RowBinMatrix* matrix = nullptr;
    std::span<const std::size_t> rows;
};

}  // namespace wendlemoor
