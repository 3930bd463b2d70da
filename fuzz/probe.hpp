#pragma once
// What both fuzz targets do with a model that read: predict a few fixed rows through the
// model's own tree walk and through an optimized core, and stop the run (abort) when an
// invariant of the life cycle breaks.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "infer/predict.hpp"
#include "infer/runtime/executor.hpp"
#include "model/model.hpp"
#include "model/predict.hpp"

namespace wendlemoor::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Wider models are read and written in full but not evaluated: the rows are this harness's
// allocation, not the reader's.
constexpr std::size_t MAX_EVALUATED_FEATURES = 512;

// Five rows: every numeric feature takes values from a table of edge values (signed zeros,
// infinities, NaN, huge and tiny magnitudes), every binary feature 0 or 1.
inline InferenceRows probe_rows(const BinBoundaries& boundaries) {
    static const double VALUES[] = {0.0,
                                    -0.0,
                                    1.0,
                                    0.5,
                                    -1e300,
                                    1e300,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::denorm_min(),
                                    -3.0};
    constexpr std::size_t N_VALUES = sizeof(VALUES) / sizeof(VALUES[0]);
    InferenceRows rows(5, std::vector<double>(boundaries.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t f = 0; f < boundaries.size(); ++f)
            rows[r][f] = boundaries[f] ? VALUES[(r * 7 + f * 3) % N_VALUES] : double((r + f) % 2);
    return rows;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

// Predictions (and probabilities where the model gives them) of the model's walk, the first
// row alone (row rules) and all rows (batch).
struct Predictions {
    std::vector<double> values;
    std::vector<double> first;
    std::vector<double> probabilities;
    bool operator==(const Predictions& other) const {
        return same_bits(values, other.values) && same_bits(first, other.first) &&
               same_bits(probabilities, other.probabilities);
    }
};

inline void print_values(const char* name, const std::vector<double>& values) {
    std::fprintf(stderr, "  %s:", name);
    for (double v : values) std::fprintf(stderr, " %.17g", v);
    std::fprintf(stderr, "\n");
}

// Aborts, showing both, unless the two agree bit for bit.
inline void require_same(const Predictions& a, const Predictions& b, const char* what) {
    if (a == b) return;
    for (const Predictions* p : {&a, &b}) {
        print_values("values", p->values);
        print_values("first", p->first);
        print_values("probabilities", p->probabilities);
    }
    fail(what);
}

inline Predictions model_predictions(const TrainedModel& model, const InferenceRows& rows) {
    Predictions out;
    auto values = model_predict_rows(model, rows);
    require(values.has_value(), "the probe rows are refused by the model");
    out.values = std::move(*values);
    auto first = model_predict_rows(model, InferenceRows{rows[0]});
    require(first.has_value(), "the first probe row is refused by the model");
    out.first = std::move(*first);
    if (model_gives_probabilities(model)) {
        auto proba = model_predict_proba_rows(model, rows);
        require(proba.has_value(), "probabilities of the probe rows are refused by the model");
        out.probabilities = std::move(proba->values);
    }
    return out;
}

inline Predictions core_predictions(const OptimizedModelCore& core, const InferenceRows& rows) {
    Predictions out;
    auto values = optimized_predict_rows(core, rows);
    require(values.has_value(), "the probe rows are refused by the optimized model");
    out.values = std::move(*values);
    auto first = optimized_predict_rows(core, InferenceRows{rows[0]});
    require(first.has_value(), "the first probe row is refused by the optimized model");
    out.first = std::move(*first);
    if (core.runtime().is_classifier()) {
        auto proba = optimized_predict_proba_rows(core, rows);
        require(proba.has_value(), "probabilities of the probe rows are refused by the optimized model");
        out.probabilities = std::move(proba->values);
    }
    return out;
}

}  // namespace wendlemoor::fuzz
