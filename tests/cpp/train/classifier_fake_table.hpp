#pragma once
// Classifier test helpers over the hand-made FakeTable: it has no direct bin storage, so
// learners read it through their fallback (gather / per-cell) paths; the same data built as
// a real Table exercises the fast paths.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_table.hpp"
#include "support/panic.hpp"
#include "model/model.hpp"

namespace wendlemoor::testing {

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
