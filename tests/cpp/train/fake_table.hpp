#pragma once
// Hand-made tables for learner tests: every column's bins, binary-ness and canary flag are
// given directly, so a test can put the best split exactly where it wants it. With
// `raw_views` the table also hands out its bins and targets as direct storage, so both the
// fast and the per-cell read paths can run on the same data.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "data/table.hpp"

namespace wendlemoor::testing {

template <class Bin>
struct BasicFakeColumn {
    std::vector<Bin> bins;
    bool binary = false;
    bool canary = false;
};

template <class Bin>
class BasicFakeTable : public TableAccess {
    static_assert(std::is_same_v<Bin, std::uint8_t> || std::is_same_v<Bin, std::uint16_t>);

public:
    BasicFakeTable(std::vector<BasicFakeColumn<Bin>> columns, std::vector<double> targets,
                   std::size_t max_bins, bool raw_views)
        : columns_(std::move(columns)),
          targets_(std::move(targets)),
          max_bins_(max_bins),
          raw_views_(raw_views) {
        for (const auto& c : columns_) n_features_ += c.canary ? 0 : 1;
    }
    std::size_t n_rows() const override { return targets_.size(); }
    std::size_t n_features() const override { return n_features_; }
    std::size_t canaries() const override { return n_features_ == columns_.size() ? 0 : 1; }
    std::size_t max_bins() const override { return max_bins_; }
    std::size_t n_columns() const override { return columns_.size(); }
    double feature_value(std::size_t f, std::size_t r) const override {
        return static_cast<double>(columns_.at(f).bins.at(r));
    }
    bool is_binary_feature(std::size_t f) const override { return columns_.at(f).binary; }
    std::uint16_t binned_value(std::size_t c, std::size_t r) const override {
        return columns_.at(c).bins.at(r);
    }
    std::optional<bool> binary_value(std::size_t c, std::size_t r) const override {
        if (!columns_.at(c).binary) return std::nullopt;
        return columns_.at(c).bins.at(r) != 0;
    }
    // Learners only ask whether a column is a canary, not which feature it shadows.
    FeatureSource column_source(std::size_t c) const override {
        return columns_.at(c).canary ? FeatureSource::canary(0, 0) : FeatureSource::real(c);
    }
    bool is_binary_column(std::size_t c) const override { return columns_.at(c).binary; }
    double target_value(std::size_t r) const override { return targets_.at(r); }
    bool is_canary(std::size_t c) const override { return columns_.at(c).canary; }
    BinsSetting bins_setting() const override { return BinsSetting::fixed(max_bins_); }
    BinnedColumnView binned_column_view(std::size_t c) const override {
        if (!raw_views_) return {};
        const BasicFakeColumn<Bin>& col = columns_.at(c);
        BinnedColumnView v;
        v.storage = sizeof(Bin) == 1 ? BinStorage::U8 : BinStorage::U16;
        v.binary = col.binary;
        v.data = col.bins.data();
        v.n_rows = col.bins.size();
        return v;
    }
    const double* target_data() const override { return raw_views_ ? targets_.data() : nullptr; }

private:
    std::vector<BasicFakeColumn<Bin>> columns_;
    std::vector<double> targets_;
    std::size_t max_bins_;
    bool raw_views_;
    std::size_t n_features_ = 0;
};

// Wide bins read through the fallback (gather / per-cell) paths only.
using FakeColumn = BasicFakeColumn<std::uint16_t>;

class FakeTable final : public BasicFakeTable<std::uint16_t> {
public:
    FakeTable(std::vector<FakeColumn> columns, std::vector<double> targets, std::size_t max_bins = 8)
        : BasicFakeTable(std::move(columns), std::move(targets), max_bins, false) {}
};

inline FakeColumn numeric(std::vector<std::uint16_t> bins) { return {std::move(bins), false, false}; }
inline FakeColumn boolean(std::vector<std::uint16_t> bins) { return {std::move(bins), true, false}; }
inline FakeColumn canary(std::vector<std::uint16_t> bins) { return {std::move(bins), false, true}; }

}  // namespace wendlemoor::testing
