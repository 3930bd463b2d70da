#pragma once
// A hand-made table for regression learner tests: every column's bins, binary-ness and canary
// flag are set directly, so that a test can put the best split exactly where it wants it.
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "data/table.hpp"
#include "support/panic.hpp"
#include "train/tree/regressor.hpp"

namespace wendlemoor::testing_regression {

struct FakeColumn {
    std::vector<std::uint16_t> bins;
    bool binary = false;
    bool canary = false;
};

inline FakeColumn numeric(std::vector<std::uint16_t> bins) { return {std::move(bins), false, false}; }
inline FakeColumn boolean(std::vector<std::uint16_t> bins) { return {std::move(bins), true, false}; }
inline FakeColumn canary(std::vector<std::uint16_t> bins) { return {std::move(bins), false, true}; }

class FakeTable final : public TableAccess {
public:
    FakeTable(std::vector<FakeColumn> columns, std::vector<double> y, std::size_t max_bins = 8)
        : columns_(std::move(columns)), y_(std::move(y)), max_bins_(max_bins) {
        for (const auto& c : columns_) {
            if (!c.canary) ++n_features_;
        }
    }
    std::size_t n_rows() const override { return y_.size(); }
    std::size_t n_features() const override { return n_features_; }
    std::size_t canaries() const override { return n_features_ == columns_.size() ? 0 : 1; }
    std::size_t max_bins() const override { return max_bins_; }
    std::size_t n_columns() const override { return columns_.size(); }
    double feature_value(std::size_t f, std::size_t r) const override { return columns_.at(f).bins.at(r); }
    bool is_binary_feature(std::size_t f) const override { return columns_.at(f).binary; }
    std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return columns_.at(c).bins.at(r); }
    std::optional<bool> binary_value(std::size_t c, std::size_t r) const override {
        if (!columns_.at(c).binary) return std::nullopt;
        return columns_[c].bins.at(r) != 0;
    }
    FeatureSource column_source(std::size_t c) const override {
        return columns_.at(c).canary ? FeatureSource::canary(0, 0) : FeatureSource::real(c);
    }
    bool is_binary_column(std::size_t c) const override { return columns_.at(c).binary; }
    double target_value(std::size_t r) const override { return y_.at(r); }
    bool is_canary(std::size_t c) const override { return columns_.at(c).canary; }
    BinsSetting bins_setting() const override { return BinsSetting::fixed(max_bins_); }

private:
    std::vector<FakeColumn> columns_;
    std::vector<double> y_;
    std::size_t max_bins_;
    std::size_t n_features_ = 0;
};

inline TreeSettings settings(std::uint64_t max_depth = 8, std::uint64_t min_split = 2,
                             std::uint64_t min_leaf = 1) {
    TreeSettings s;
    s.max_depth = max_depth;
    s.min_samples_split = min_split;
    s.min_samples_leaf = min_leaf;
    return s;
}

inline RegressionContext context_for(const TableAccess& table, Criterion criterion,
                                     const TreeSettings& options = settings(),
                                     bool randomized = false) {
    std::vector<double> targets(table.n_rows());
    for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = table.target_value(r);
    return make_regression_context(table, std::move(targets), options, 1, randomized, criterion);
}

inline std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

inline const RegressorNodeTree& node_tree(const DecisionTreeRegressor& model) {
    return std::get<RegressorNodeTree>(model.tree);
}
inline const RegressorObliviousTree& oblivious_tree(const DecisionTreeRegressor& model) {
    return std::get<RegressorObliviousTree>(model.tree);
}

}  // namespace wendlemoor::testing_regression
