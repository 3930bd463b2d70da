#pragma once
// Small hand-made tables for the ensemble and second-order tests: every column's bins,
// binary-ness and canary flag are given directly. With `raw_views` the table also hands out
// its bytes as direct column storage, so both the fast and the per-cell read paths run.
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "data/table.hpp"

namespace wendlemoor::ensemble_testing {

struct Column {
    std::vector<std::uint8_t> bins;
    bool binary = false;
    bool canary = false;
};

inline Column numeric(std::vector<std::uint8_t> bins) { return {std::move(bins), false, false}; }
inline Column boolean(std::vector<std::uint8_t> bins) { return {std::move(bins), true, false}; }
inline Column canary(std::vector<std::uint8_t> bins) { return {std::move(bins), false, true}; }

class HandTable final : public TableAccess {
public:
    HandTable(std::vector<Column> columns, std::vector<double> targets, std::size_t max_bins = 8,
              bool raw_views = true)
        : columns_(std::move(columns)),
          targets_(std::move(targets)),
          max_bins_(max_bins),
          raw_views_(raw_views) {
        for (const Column& c : columns_) n_features_ += c.canary ? 0 : 1;
    }
    std::size_t n_rows() const override { return targets_.size(); }
    std::size_t n_features() const override { return n_features_; }
    std::size_t canaries() const override { return n_features_ == columns_.size() ? 0 : 1; }
    std::size_t max_bins() const override { return max_bins_; }
    std::size_t n_columns() const override { return columns_.size(); }
    double feature_value(std::size_t f, std::size_t r) const override {
        return columns_.at(f).bins.at(r);
    }
    bool is_binary_feature(std::size_t f) const override { return columns_.at(f).binary; }
    std::uint16_t binned_value(std::size_t c, std::size_t r) const override {
        return columns_.at(c).bins.at(r);
    }
    std::optional<bool> binary_value(std::size_t c, std::size_t r) const override {
        if (!columns_.at(c).binary) return std::nullopt;
        return columns_.at(c).bins.at(r) != 0;
    }
    FeatureSource column_source(std::size_t c) const override {
        return columns_.at(c).canary ? FeatureSource::canary(0, 0) : FeatureSource::real(c);
    }
    bool is_binary_column(std::size_t c) const override { return columns_.at(c).binary; }
    double target_value(std::size_t r) const override { return targets_.at(r); }
    bool is_canary(std::size_t c) const override { return columns_.at(c).canary; }
    BinsSetting bins_setting() const override { return BinsSetting::fixed(max_bins_); }
    BinnedColumnView binned_column_view(std::size_t c) const override {
        if (!raw_views_) return {};
        const Column& col = columns_.at(c);
        BinnedColumnView v;
        v.storage = BinStorage::U8;
        v.binary = col.binary;
        v.data = col.bins.data();
        v.n_rows = col.bins.size();
        return v;
    }
    const double* target_data() const override { return raw_views_ ? targets_.data() : nullptr; }

private:
    std::vector<Column> columns_;
    std::vector<double> targets_;
    std::size_t max_bins_;
    bool raw_views_;
    std::size_t n_features_ = 0;
};

inline std::vector<std::size_t> iota_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

}  // namespace wendlemoor::ensemble_testing
