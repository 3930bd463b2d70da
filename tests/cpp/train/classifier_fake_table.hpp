#pragma once
// A hand-made TableAccess for small learner tests: every column's bins are given directly,
// so expected trees can be worked out by hand. It has no direct bin storage, so learners
// read it through their fallback (gather / per-cell) paths; the same data built as a real
// Table exercises the fast paths.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "support/panic.hpp"
#include "train/model.hpp"

namespace wendlemoor::testing {

struct FakeColumn {
    std::vector<std::uint16_t> bins;
    bool binary = false;
    bool canary = false;
};

class FakeTable final : public TableAccess {
public:
    FakeTable(std::vector<FakeColumn> columns, std::vector<double> targets, std::size_t max_bins = 8)
        : columns_(std::move(columns)), targets_(std::move(targets)), max_bins_(max_bins) {
        n_features_ = 0;
        for (const FakeColumn& c : columns_) {
            if (!c.canary) ++n_features_;
        }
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
    FeatureSource column_source(std::size_t c) const override {
        return columns_.at(c).canary ? FeatureSource::canary(c % n_features_, 0)
                                     : FeatureSource::real(c);
    }
    bool is_binary_column(std::size_t c) const override { return columns_.at(c).binary; }
    double target_value(std::size_t r) const override { return targets_.at(r); }
    bool is_canary(std::size_t c) const override { return columns_.at(c).canary; }
    BinsSetting bins_setting() const override { return BinsSetting::fixed(max_bins_); }

private:
    std::vector<FakeColumn> columns_;
    std::vector<double> targets_;
    std::size_t max_bins_;
    std::size_t n_features_;
};

inline FakeColumn numeric(std::vector<std::uint16_t> bins) { return FakeColumn{std::move(bins), false, false}; }
inline FakeColumn boolean(std::vector<std::uint16_t> bins) { return FakeColumn{std::move(bins), true, false}; }
inline FakeColumn canary(std::vector<std::uint16_t> bins) { return FakeColumn{std::move(bins), false, true}; }

// A text holding every field of a classification tree, doubles as their bit patterns, so
// two trees print the same exactly when they are bit-identical.
inline std::string bits(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return buf;
}

inline std::string fingerprint(const std::vector<std::uint64_t>& v) {
    std::string s = "[";
    for (auto x : v) s += std::to_string(x) + ",";
    return s + "]";
}

inline std::string fingerprint(const DecisionTreeClassifier& m) {
    std::string s = "labels:";
    for (double l : m.class_labels) s += bits(l) + ",";
    if (const auto* t = std::get_if<ClassifierNodeTree>(&m.tree)) {
        s += " root:" + std::to_string(t->root);
        for (const auto& node : t->nodes) {
            if (const auto* l = std::get_if<ClassifierLeaf>(&node)) {
                s += " L" + fingerprint(l->class_counts) + std::to_string(l->class_index) + "/" +
                     std::to_string(l->sample_count);
            } else if (const auto* b = std::get_if<ClassifierBinary>(&node)) {
                s += " B" + fingerprint(b->class_counts) + "f" + std::to_string(b->feature) + "t" +
                     std::to_string(b->threshold_bin) + "(" + std::to_string(b->left) + "," +
                     std::to_string(b->right) + ")i" + bits(b->impurity) + "g" + bits(b->gain);
            } else {
                const auto& w = std::get<ClassifierMultiway>(node);
                s += " M" + fingerprint(w.class_counts) + "f" + std::to_string(w.feature) + "u" +
                     std::to_string(w.unmatched_class_index) + "i" + bits(w.impurity) + "g" +
                     bits(w.gain) + "{";
                for (const auto& br : w.branches) {
                    s += std::to_string(br.bin) + ":" + std::to_string(br.child) + ",";
                }
                s += "}";
            }
        }
    } else {
        const auto& o = std::get<ClassifierObliviousTree>(m.tree);
        for (const auto& l : o.levels) {
            s += " V" + std::to_string(l.feature) + "t" + std::to_string(l.threshold_bin) + "n" +
                 std::to_string(l.sample_count) + "i" + bits(l.impurity) + "g" + bits(l.gain);
        }
        for (std::size_t i = 0; i < o.leaf_class_indices.size(); ++i) {
            s += " leaf" + std::to_string(o.leaf_class_indices[i]) + "/" +
                 std::to_string(o.leaf_sample_counts[i]) + fingerprint(o.leaf_class_counts[i]);
        }
    }
    return s;
}

}  // namespace wendlemoor::testing
