/*
 * Predicts values and class probabilities along two paths. The prepared path bins the input with
 * the model's boundaries, passes on any input error and walks the resulting table. The raw path
 * serves single trees over a matrix read in place: raw_tests turns the model's thresholds into
 * value comparisons, then each chunk of rows is checked for bad binary values and walked through
 * RawColumns. An empty optional from the raw path means it does not apply and the caller has to
 * take the prepared one; a filled optional holds either the prediction or the input error.
 */
#include "infer/predict.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "model/walk.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

using namespace walk;

namespace {

// ---------------------------------------------------------------------------------------------
// Tests answered from raw values
//
// When a feature's bounds ascend and their bins rise along the list, "bin(v) <= t" holds
// exactly when v's total-order key is at most the key of the last bound whose bin is at most
// t: always when that is the last bound (values above every bound take its bin), never when
// there is none. A binary feature's checked value (+0.0 or 1.0) has bin 0 exactly at +0.0.
// So a walk can compare the input's own values and skip binning.

struct RawTest {
    // Never is the default, so table slots that raw_tests does not fill hold it too.
    enum Kind : std::uint8_t { Never, Always, AtMost } kind = Never;
    // Read only for AtMost; the other two kinds answer without looking at a value.
    std::uint64_t key = 0;
};

// Above this threshold a per-threshold table would waste memory: bin as usual.
constexpr std::size_t RAW_MAX_THRESHOLD = 4096;

// Stands in for binned columns in the walks: it is asked about bins and thresholds but answers
// from the matrix. The element type is a template parameter, so the loops load values without a
// type switch per row.
template <SourceElement E>
struct RawColumns {
    // Borrowed, not owned: the sources must outlive the walk.
    const ColumnSources* sources;
    std::vector<std::vector<RawTest>> tests;  // per feature, indexed by threshold

    // Looks up the test for one split. An unused feature has an empty table, so asking for it
    // fails the size check. A slot inside the table that the plan did not list would answer Never,
    // so the plan must name each threshold the walk asks for.
    const RawTest& test(std::uint64_t feature, std::uint16_t threshold) const {
        if (feature >= tests.size()) {
            index_out_of_bounds(tests.size(), feature, {"feature", "features the walk has tests for"});
        }
        expect(threshold < tests[feature].size(), "the model's tests were all seen");
        return tests[feature][threshold];
    }

    // Reorders perm[lo, hi) so that rows with a bin at most the threshold come first, and returns
    // where they end. The entries of perm are offsets within the chunk: with start 1000, entry 5
    // is matrix row 1005.
    std::size_t split(std::uint64_t feature, std::uint16_t threshold, std::uint32_t* perm, std::uint32_t* spill,
                      std::size_t lo, std::size_t hi, std::size_t start) const {
        const RawTest& t = test(feature, threshold);
        // A constant test moves no row and loads no value: the passing group is empty (lo) or the
        // whole range (hi).
        if (t.kind == RawTest::Never) return lo;
        if (t.kind == RawTest::Always) return hi;
        const char* base = sources->columns[feature];
        const std::ptrdiff_t stride = sources->strides[feature];
        return partition_rows_by(perm, spill, lo, hi, [&](std::uint32_t r) -> std::size_t {
            // Strides count bytes and are signed, so the row number is made signed before the
            // product; a negative stride then steps backwards.
            const double v = load_source_element<E>(base + static_cast<std::ptrdiff_t>(start + r) * stride);
            // Keys are compared instead of doubles because a plain <= is false for every NaN and
            // takes -0.0 and +0.0 as equal.
            return total_order_key(v) <= t.key ? 1 : 0;
        });
    }

    // Whether the bin of `row` would be at most `threshold`.
    bool at_most(std::uint64_t feature, std::uint16_t threshold, std::size_t row) const {
        // Here the row is a matrix row already, so no chunk start is added.
        const RawTest& t = test(feature, threshold);
        if (t.kind != RawTest::AtMost) return t.kind == RawTest::Always;
        const double v = load_source_element<E>(sources->columns[feature] + static_cast<std::ptrdiff_t>(row) * sources->strides[feature]);
        return total_order_key(v) <= t.key;
    }

    // Appends one bit per row to its index, 1 when the bin is above the threshold. Earlier calls
    // end up in the higher bits: from 0, the bits 1, 0, 1 give 1, 2, 5.
    void add_greater_bits(std::uint64_t feature, std::uint16_t threshold, std::size_t start, std::size_t len,
                          std::uint64_t* index) const {
        const RawTest& t = test(feature, threshold);
        if (t.kind != RawTest::AtMost) {
            // Never means that no bin is at most the threshold, so every row is above it and gets
            // a 1.
            const std::uint64_t bit = t.kind == RawTest::Never ? 1 : 0;
            // The doubling is needed even for a 0 bit, or the bits of earlier calls would sit one
            // place too low.
            for (std::size_t r = 0; r < len; ++r) index[r] = index[r] * 2 + bit;
            return;
        }
        const char* base = sources->columns[feature];
        const std::ptrdiff_t stride = sources->strides[feature];
        for (std::size_t r = 0; r < len; ++r) {
            const double v = load_source_element<E>(base + static_cast<std::ptrdiff_t>(start + r) * stride);
            // The exact opposite of the <= in split, so a value equal to the bound falls on the
            // same side in both.
            index[r] = index[r] * 2 + (total_order_key(v) > t.key ? 1 : 0);
        }
    }
};

// The raw test of "bin <= t" for every threshold the model uses, per feature; nullopt when a
// feature's tests cannot be answered from raw values (exact bins needed, bounds not
// ascending, bins not rising, a huge threshold).
std::optional<std::vector<std::vector<RawTest>>> raw_tests(const TrainedModel& model) {
    const BinBoundaries& boundaries = model_bin_boundaries(model);
    const PreparePlan plan = model_prepare_plan(model);
    std::vector<std::vector<RawTest>> tests(boundaries.size());
    for (std::size_t f = 0; f < boundaries.size(); ++f) {
        // Unused features keep an empty table, and their bounds cannot rule the model out.
        if (!plan.used[f]) continue;
        // The emptiness test has to come before the calls of back() below, which are undefined on
        // an empty vector.
        if (!plan.thresholds[f] || plan.thresholds[f]->empty()) return std::nullopt;
        const std::vector<std::uint16_t>& thresholds = *plan.thresholds[f];
        // The last threshold is taken as the largest, so the list must ascend. 4095 is still
        // accepted and gives a table of 4096 entries.
        if (thresholds.back() >= RAW_MAX_THRESHOLD) return std::nullopt;
        std::vector<RawTest>& table = tests[f];
        // Indexed directly by threshold: thresholds 2 and 7 give eight entries, of which only
        // those two are filled below.
        table.resize(std::size_t{thresholds.back()} + 1);
        if (!boundaries[f]) {
            // No boundaries marks a binary feature. Threshold 0 passes only the zeros; from 1 on,
            // both bins pass.
            for (std::uint16_t t : thresholds)
                table[t] = t >= 1 ? RawTest{RawTest::Always, 0} : RawTest{RawTest::AtMost, total_order_key(0.0)};
            continue;
        }
        const std::vector<NumericBinBoundary>& list = *boundaries[f];
        // Bins must rise strictly, which the binary search below relies on, while equal
        // neighbouring bounds are accepted. Bounds are compared by key, the same order the tests
        // use.
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (list[i].bin <= list[i - 1].bin) return std::nullopt;
            if (total_order_key(list[i].upper_bound) < total_order_key(list[i - 1].upper_bound)) return std::nullopt;
        }
        for (std::uint16_t t : thresholds) {
            if (list.empty()) {  // every value has bin 0
                table[t] = RawTest{RawTest::Always, 0};
                continue;
            }
            // Finds the first bound whose bin is above t; the ones before it are those at or
            // below. With bounds 1.5, 3.0, 7.0 in bins 0, 2, 5, threshold 3 counts two bounds and
            // becomes "at most 3.0", while threshold 5 counts all three and becomes Always.
            const auto past = std::upper_bound(list.begin(), list.end(), t,
                                               [](std::uint16_t x, const NumericBinBoundary& b) { return x < b.bin; });
            const auto at_or_below = static_cast<std::size_t>(past - list.begin());
            // Happens when even the first bin is above t, such as a first bin of 1 with threshold
            // 0. It must be handled first, since the last case reads the entry before the count.
            if (at_or_below == 0) table[t] = RawTest{RawTest::Never, 0};
            else if (at_or_below == list.size()) table[t] = RawTest{RawTest::Always, 0};
            else table[t] = RawTest{RawTest::AtMost, total_order_key(list[at_or_below - 1].upper_bound)};
        }
    }
    return tests;
}

// The binary check of the input, chunk by chunk while the chunk's rows are in cache: the
// first bad row of each binary feature.
template <SourceElement E>
struct BinaryChecks {
    const ColumnSources* sources;
    std::vector<std::size_t> features;     // the binary features, in order
    std::vector<std::size_t> first_bad;    // per entry of features; SIZE_MAX: none yet

    // Chunks must come in ascending row order, or the row kept would not be the first bad one. A
    // feature that already has a bad row is not scanned again.
    void check(std::size_t start, std::size_t len) {
        for (std::size_t k = 0; k < features.size(); ++k) {
            if (first_bad[k] != SIZE_MAX) continue;
            const char* base = sources->columns[features[k]];
            const std::ptrdiff_t stride = sources->strides[features[k]];
            for (std::size_t r = start; r < start + len; ++r) {
                // Comparing bits refuses -0.0, which == would accept as 0.0, along with NaN and
                // every other value.
                const auto bits = std::bit_cast<std::uint64_t>(
                    load_source_element<E>(base + static_cast<std::ptrdiff_t>(r) * stride));
                if (bits != std::bit_cast<std::uint64_t>(0.0) && bits != std::bit_cast<std::uint64_t>(1.0)) {
                    // A matrix row, not an offset in the chunk, so error() can reload the value
                    // from it.
                    first_bad[k] = r;
                    break;
                }
            }
        }
    }

    // The error of the first feature with a bad row, as preparation reports it.
    std::optional<InferenceError> error() const {
        // Feature order decides, not row order: with feature 2 bad at row 900 and feature 5 bad at
        // row 3, feature 2 is reported.
        for (std::size_t k = 0; k < features.size(); ++k) {
            if (first_bad[k] == SIZE_MAX) continue;
            const std::size_t f = features[k];
            const double value =
                load_source_element<E>(sources->columns[f] + static_cast<std::ptrdiff_t>(first_bad[k]) * sources->strides[f]);
            return InferenceError{InferenceError::InvalidBinaryValue{f, first_bad[k], value}};
        }
        return std::nullopt;
    }
};

// Runs body(raw columns, binary checks) for a matrix the raw walk can read; nullopt when the
// raw walk does not apply. The body checks each chunk before walking it.
template <class Result, class Body>
std::optional<std::expected<Result, InferenceError>> with_raw_columns(const TrainedModel& model,
                                                                      const ColumnSources& sources, Body&& body) {
    const BinBoundaries& boundaries = model_bin_boundaries(model);
    // Single trees only: an ensemble tests each row's values many times over, and reads bins
    // (a byte per test, in a small column) much faster than values scattered over the matrix.
    const bool single_tree =
        std::holds_alternative<DecisionTreeClassifier>(model) || std::holds_alternative<DecisionTreeRegressor>(model);
    // The width must match exactly because tests and source columns are indexed by the same
    // feature number.
    if (!single_tree || sources.n_rows < MODEL_CHUNK_MIN_ROWS || sources.columns.size() != boundaries.size())
        return std::nullopt;
    auto tests = raw_tests(model);
    if (!tests) return std::nullopt;
    std::vector<std::size_t> binary;
    // Lists binary features the tree never splits on as well, so a bad value there is still an
    // error although raw_tests skips the feature.
    for (std::size_t f = 0; f < boundaries.size(); ++f)
        if (!boundaries[f]) binary.push_back(f);
    auto run = [&]<SourceElement E>() -> std::expected<Result, InferenceError> {
        // The tests are moved out, so run may be called only once; the switch below takes a single
        // case.
        const RawColumns<E> columns{&sources, std::move(*tests)};
        BinaryChecks<E> checks{&sources, binary, std::vector<std::size_t>(binary.size(), SIZE_MAX)};
        Result result = body(columns, checks);
        // Asked after the walk: answers computed from bad values are dropped here. After an early
        // stop, only the chunks already checked can give an error.
        if (auto error = checks.error()) return std::unexpected(std::move(*error));
        return result;
    };
    // Turns the element type known at run time into a template argument; a new element type needs
    // its own case.
    switch (sources.element) {
        case SourceElement::Float64: return run.template operator()<SourceElement::Float64>();
        case SourceElement::Bool: return run.template operator()<SourceElement::Bool>();
        case SourceElement::Int64: return run.template operator()<SourceElement::Int64>();
        case SourceElement::Int32: return run.template operator()<SourceElement::Int32>();
        case SourceElement::Float32: return run.template operator()<SourceElement::Float32>();
    }
    unreachable("source element type");
}

// Takes the outcome of a preparation step: its error is passed on and the model is not walked;
// otherwise the prepared table is predicted on.
template <class Prepared>
std::expected<std::vector<double>, InferenceError> predict_prepared(const TrainedModel& model,
                                                                    Prepared&& table) {
    if (!table) return std::unexpected(std::move(table.error()));
    return model_predict(model, *table);
}

// As predict_prepared, but a second error is possible after a good preparation: the model may give
// no probabilities.
template <class Prepared>
std::expected<ProbabilityRows, InferenceError> predict_proba_prepared(const TrainedModel& model,
                                                                      Prepared&& table) {
    if (!table) return std::unexpected(std::move(table.error()));
    return model_predict_proba(model, *table);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<ProbabilityRows, InferenceError> model_predict_proba(const TrainedModel& model,
                                                                   const TableAccess& table,
                                                                   const StopSignal* stop) {
    auto proba = model_class_probabilities(model, table, stop);
    if (!proba) {
        return std::unexpected(
            InferenceError{InferenceError::ProbabilityPredictionRequiresClassification{}});
    }
    return std::move(*proba);
}

// Binning with the model's own boundaries makes the bins comparable with the thresholds in its
// splits.
std::expected<std::vector<double>, InferenceError> model_predict_rows(const TrainedModel& model,
                                                                      const InferenceRows& rows) {
    return predict_prepared(model, prepare_row_input(rows, model_bin_boundaries(model)));
}

// The columns are taken by value and moved on into preparation, so a caller that moves them in
// avoids a copy at this step.
std::expected<std::vector<double>, InferenceError> model_predict_named(const TrainedModel& model,
                                                                       NamedColumns columns) {
    return predict_prepared(model,
                            prepare_named_input(std::move(columns), model_bin_boundaries(model)));
}

std::expected<std::vector<double>, InferenceError> model_predict_sparse(
    const TrainedModel& model, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists) {
    return predict_prepared(
        model, prepare_sparse_input(n_rows, n_features, row_lists, model_bin_boundaries(model)));
}

std::expected<std::vector<double>, InferenceError> model_predict_table(const TrainedModel& model,
                                                                       const TableAccess& table) {
    return predict_prepared(model, prepare_table_input(table, model_bin_boundaries(model)));
}

// The input is judged before the model: bad rows given to a regression model report the rows, not
// the missing probabilities.
std::expected<ProbabilityRows, InferenceError> model_predict_proba_rows(const TrainedModel& model,
                                                                        const InferenceRows& rows) {
    return predict_proba_prepared(model, prepare_row_input(rows, model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_named(const TrainedModel& model,
                                                                         NamedColumns columns) {
    return predict_proba_prepared(
        model, prepare_named_input(std::move(columns), model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_sparse(
    const TrainedModel& model, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists) {
    return predict_proba_prepared(
        model, prepare_sparse_input(n_rows, n_features, row_lists, model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_table(
    const TrainedModel& model, const TableAccess& table) {
    return predict_proba_prepared(model, prepare_table_input(table, model_bin_boundaries(model)));
}

std::optional<std::expected<std::vector<double>, InferenceError>> model_predict_source(
    const TrainedModel& model, const ColumnSources& sources, const StopSignal* stop) {
    return with_raw_columns<std::vector<double>>(model, sources, [&](const auto& columns, auto& checks) {
        std::vector<double> out;
        // A stop here returns with no row checked or walked. The result still counts as a value,
        // so the caller has to look at its own stop signal before using it.
        if (!resize_asking_stop(out, sources.n_rows, stop)) return out;
        // Shared by all chunks of the call, so its buffers can be reused.
        ModelChunkScratch scratch;
        scratch.stop = stop;
        for (std::size_t begin = 0; begin < out.size(); begin += MODEL_CHUNK_ROWS) {
            if (stop_requested(stop)) break;
            const std::size_t len = std::min(MODEL_CHUNK_ROWS, out.size() - begin);
            // A bad value does not end the loop; it is only recorded, and the error replaces the
            // result once the walk is over.
            checks.check(begin, len);
            // There are no bins on this path, hence the null reader. That holds because raw_tests
            // has turned away models that need exact bins.
            values_chunk(model, columns, static_cast<const BinReader*>(nullptr), begin,
                         std::span<double>(out).subspan(begin, len), scratch);
        }
        return out;
    });
}

std::optional<std::expected<ProbabilityRows, InferenceError>> model_predict_proba_source(
    const TrainedModel& model, const ColumnSources& sources, const StopSignal* stop) {
    // An empty optional rather than an error: the caller then goes through preparation, which
    // reports input errors first and the missing probabilities after them.
    if (refuses_proba(model)) return std::nullopt;
    return with_raw_columns<ProbabilityRows>(model, sources, [&](const auto& columns, auto& checks) {
        ProbabilityRows out;
        out.n_rows = sources.n_rows;
        out.n_classes = proba_classes(model);
        // One flat buffer, row after row. On a stop the row and class counts are already set
        // though the values are not finished.
        if (!resize_asking_stop(out.values, out.n_rows * out.n_classes, stop)) return out;
        ModelChunkScratch scratch;
        scratch.stop = stop;
        for (std::size_t begin = 0; begin < out.n_rows; begin += MODEL_CHUNK_ROWS) {
            if (stop_requested(stop)) break;
            const std::size_t len = std::min(MODEL_CHUNK_ROWS, out.n_rows - begin);
            checks.check(begin, len);
            // The chunk's first row begins n_classes entries per earlier row into the buffer: with
            // 3 classes, row 100 starts at entry 300.
            proba_chunk(model, columns, static_cast<const BinReader*>(nullptr), begin, len,
                        out.values.data() + begin * out.n_classes, scratch);
        }
        return out;
    });
}

}  // namespace wendlemoor
