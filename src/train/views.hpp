#pragma once
// Views that let ensembles train on part of a table without copying it:
//   NoCanaryView  - the table without its canary columns (forests never see canaries);
//   RowSubsetView - row r of the view is row rows[r] of the inner table (repeats and any
//                   order allowed: bootstrap samples, boosting's selected rows).
// Both hold a reference to the inner table, which must outlive them, and both forward the
// fast bulk readers, so learners keep reading raw bin arrays through them.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "support/thread_pool.hpp"

namespace wendlemoor {

class NoCanaryView final : public TableAccess {
public:
    explicit NoCanaryView(const TableAccess& inner) : inner_(inner) {}

    std::size_t n_rows() const override { return inner_.n_rows(); }
    std::size_t n_features() const override { return inner_.n_features(); }
    std::size_t canaries() const override { return 0; }
    std::size_t max_bins() const override { return inner_.max_bins(); }
    // Only the real feature columns 0 .. n_features-1 are visible.
    std::size_t n_columns() const override { return inner_.n_features(); }
    double feature_value(std::size_t feature, std::size_t row) const override {
        return inner_.feature_value(feature, row);
    }
    bool is_binary_feature(std::size_t feature) const override {
        return inner_.is_binary_feature(feature);
    }
    std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
        return inner_.binned_value(column, row);
    }
    std::optional<bool> binary_value(std::size_t column, std::size_t row) const override {
        return inner_.binary_value(column, row);
    }
    FeatureSource column_source(std::size_t column) const override {
        return inner_.column_source(column);
    }
    bool is_binary_column(std::size_t column) const override {
        return inner_.is_binary_column(column);
    }
    double target_value(std::size_t row) const override { return inner_.target_value(row); }
    bool is_canary(std::size_t column) const override {
        return inner_.column_source(column).is_canary();
    }

    BinsSetting bins_setting() const override { return inner_.bins_setting(); }
    BinnedColumnView binned_column_view(std::size_t column) const override {
        return inner_.binned_column_view(column);
    }
    void gather_binned(std::size_t column, std::span<const std::size_t> rows,
                       std::uint16_t* out) const override {
        inner_.gather_binned(column, rows, out);
    }
    void gather_targets(std::span<const std::size_t> rows, double* out) const override {
        inner_.gather_targets(rows, out);
    }
    void gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                               double* out) const override {
        inner_.gather_feature_values(feature, rows, out);
    }
    const double* target_data() const override { return inner_.target_data(); }
    void read_binned_column(std::size_t column, std::uint16_t* out) const override {
        inner_.read_binned_column(column, out);
    }
    void read_feature_column(std::size_t feature, double* out) const override {
        inner_.read_feature_column(feature, out);
    }

private:
    const TableAccess& inner_;
};


// Large blocks recycled between the members of one ensemble, so that each member's copies
// reuse memory already mapped instead of paying a page fault and a page clearing per 4 KiB
// of fresh memory (which also serializes parallel members in the kernel). Thread-safe. The
// pool frees its blocks when destroyed and must outlive every block handed out.
class BufferPool {
public:
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A block of at least `words` 8-byte words (contents unspecified); it returns to the
    // pool when its last owner lets go.
    std::shared_ptr<std::uint64_t[]> acquire(std::size_t words);

private:
    struct Free {
        std::unique_ptr<std::uint64_t[]> data;
        std::size_t words = 0;
    };
    std::mutex mutex_;
    std::vector<Free> free_;
    std::size_t outstanding_ = 0;  // blocks handed out and not yet back
};

class RowSubsetView final : public TableAccess {
public:
    // `copy_bins`: gather every binned column into the view's own row order once, so that
    // the learner's many passes read bins sequentially instead of through the row map (one
    // byte or two per row and column; worth it when a learner passes over the rows several
    // times, as a deep tree does), and the targets likewise. Columns without direct storage
    // stay uncopied.
    // `buffers` (optional, must outlive the view and its copies): where the copies' memory
    // comes from and goes back to. `copy_targets` false: copy_bins copies the bins only
    // (for a learner that never reads the targets). `pool` (optional): where the row list's
    // check is spread. `stop` (optional): asked between stretches of the copies (a whole
    // table's rows take tenths of a second); once it is raised the view's copies hold no bins
    // to read, and its maker throws it away unread.
    RowSubsetView(std::vector<std::size_t> rows, const TableAccess& inner,
                  bool copy_bins = false, BufferPool* buffers = nullptr,
                  bool copy_targets = true, const ThreadPool* pool = nullptr,
                  const StopSignal* stop = nullptr);

    const std::vector<std::size_t>& rows() const { return rows_; }
    // Hands the row list back (for reuse), leaving a view of no rows that hands out no
    // column views.
    std::vector<std::size_t> release_rows();

    std::size_t n_rows() const override { return rows_.size(); }
    std::size_t n_features() const override { return inner_.n_features(); }
    std::size_t canaries() const override { return inner_.canaries(); }
    std::size_t max_bins() const override { return inner_.max_bins(); }
    std::size_t n_columns() const override { return inner_.n_columns(); }
    double feature_value(std::size_t feature, std::size_t row) const override {
        return inner_.feature_value(feature, inner_row(row));
    }
    bool is_binary_feature(std::size_t feature) const override {
        return inner_.is_binary_feature(feature);
    }
    std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
        return inner_.binned_value(column, inner_row(row));
    }
    std::optional<bool> binary_value(std::size_t column, std::size_t row) const override {
        return inner_.binary_value(column, inner_row(row));
    }
    FeatureSource column_source(std::size_t column) const override {
        return inner_.column_source(column);
    }
    bool is_binary_column(std::size_t column) const override {
        return inner_.is_binary_column(column);
    }
    double target_value(std::size_t row) const override {
        return inner_.target_value(inner_row(row));
    }
    bool is_canary(std::size_t column) const override {
        return inner_.column_source(column).is_canary();
    }

    BinsSetting bins_setting() const override { return inner_.bins_setting(); }
    // The inner column with this view's row list as its row map (composed with the inner
    // map when the inner view has one). None when the rows cannot be read directly.
    BinnedColumnView binned_column_view(std::size_t column) const override;
    void gather_binned(std::size_t column, std::span<const std::size_t> rows,
                       std::uint16_t* out) const override;
    void gather_targets(std::span<const std::size_t> rows, double* out) const override;
    void gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                               double* out) const override;
    // With copy_bins, the targets in this view's row order (copied with the bins when the
    // inner table stores its targets as one array); else nullptr.
    const double* target_data() const override { return targets_; }

private:
    struct BinCopy {
        BinStorage storage = BinStorage::None;
        bool binary = false;
        void* data = nullptr;  // inside storage_
    };

    // Construction steps: rows_in_range_ and row_limit_; the composed map of a row-mapped
    // inner view (false: its map does not cover the inner rows, and no view is handed out
    // raw); the copies of copy_bins.
    void check_rows(const ThreadPool* pool);
    bool compose_inner_map();
    void copy_bins_and_targets(BufferPool* buffers, bool copy_targets, const StopSignal* stop);

    std::size_t inner_row(std::size_t row) const;
    BinnedColumnView mapped_column_view(std::size_t column) const;
    std::vector<std::size_t> inner_rows(std::span<const std::size_t> rows) const;

    std::vector<std::size_t> rows_;
    const TableAccess& inner_;
    // Every listed row lies inside the inner table: only then may a raw view be handed out,
    // since hot loops read through it without bounds checks.
    bool rows_in_range_ = false;
    std::size_t row_limit_ = 0;  // 1 + the largest listed row
    // When the inner table is itself a row-mapped view: inner_map_[rows_[r]] for every r,
    // valid for columns whose inner view carries `inner_map_source_`.
    std::vector<std::size_t> composed_map_;
    const std::size_t* inner_map_source_ = nullptr;
    std::size_t inner_map_rows_ = 0;
    std::vector<BinCopy> copies_;  // empty unless copy_bins
    const double* targets_ = nullptr;
    // One block holding the copied targets and bins; shared so that copies of the view share
    // it, never written after construction.
    std::shared_ptr<std::uint64_t[]> storage_;
};

}  // namespace wendlemoor
