// Models trained on columns holding NaN and infinities load back from their own IR JSON text,
// where those bin upper bounds stand as null: each documented case of the restoration, from
// the training column through the text to the bins of prediction inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "support/total_order.hpp"
#include "train/entry.hpp"

namespace wendlemoor {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
const double N = NEGATIVE_QUIET_NAN;   // 0/0 on x86
const double P = POSITIVE_QUIET_NAN;   // NumPy's NaN
const double OTHER_NEGATIVE_NAN = std::bit_cast<double>(0xFFF0'0000'0000'0001ULL);
const double R_NA = std::bit_cast<double>(0x7FF0'0000'0000'07A2ULL);

// Every probe, by name, so that a failure says which.
struct Probe {
    const char* name;
    double value;
};
const std::vector<Probe> PROBES = {
    {"-NaN", N}, {"other -NaN", OTHER_NEGATIVE_NAN}, {"-inf", -INF}, {"-max", -1.7976931348623157e308},
    {"-0.0", -0.0}, {"0.0", 0.0}, {"1.5", 1.5}, {"2.0", 2.0}, {"max", 1.7976931348623157e308},
    {"+inf", INF}, {"R NA", R_NA}, {"+NaN", P},
};

std::vector<std::uint64_t> bits_of(const std::vector<NumericBinBoundary>& list) {
    std::vector<std::uint64_t> out;
    for (const NumericBinBoundary& b : list) {
        out.push_back(b.bin);
        out.push_back(std::bit_cast<std::uint64_t>(b.upper_bound));
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<double> column;
    BinsSetting bins;
    std::vector<NumericBinBoundary> trained;   // the bounds training keeps
    std::vector<NumericBinBoundary> restored;  // the bounds read back from the text
    std::set<std::string> moved;               // probes the loaded model bins otherwise
};

TEST(NonFiniteBounds, EachDocumentedCaseFromColumnToText) {
    const BinsSetting a = BinsSetting::automatic(), f = BinsSetting::fixed(128);
    const std::vector<Case> cases = {
        {"pandas NaN cells", {1, 2, P, P}, a, {{0, 2}, {1, P}}, {{0, 2}, {1, INF}}, {}},
        {"+inf and +NaN in bins of their own", {1, 1, 2, 2, INF, INF, P, P}, a,
         {{0, 1}, {1, 2}, {2, INF}, {3, P}}, {{0, 1}, {1, 2}, {2, INF}, {3, P}}, {}},
        {"-inf in a bin of its own (log of zero)", {-INF, -INF, 1, 2}, a, {{0, -INF}, {1, 2}},
         {{0, -INF}, {1, 2}}, {}},
        {"-NaN and -inf in bins of their own", {N, N, -INF, -INF, 1, 1, 2, 2}, a,
         {{0, N}, {1, -INF}, {2, 1}, {3, 2}}, {{0, N}, {1, -INF}, {2, 1}, {3, 2}}, {}},
        {"-NaN and -inf in one bin", {N, -INF, 1, 2}, a, {{0, -INF}, {1, 2}}, {{0, -INF}, {1, 2}}, {}},
        // The text cannot tell a lowest bin that ended in -NaN from one that ended in -inf.
        {"-NaN alone in the lowest bin, no -inf", {N, N, 1, 2}, a, {{0, N}, {1, 2}}, {{0, -INF}, {1, 2}},
         {"-inf", "other -NaN"}},
        {"-NaN alone in the lowest bin, -inf beside finite values", {N, N, -INF, 1, 2, 3, 4, 5}, a,
         {{0, N}, {1, 1}, {2, 3}, {3, 5}}, {{0, -INF}, {1, 1}, {2, 3}, {3, 5}}, {"-inf", "other -NaN"}},
        {"+NaN only", {P, P}, a, {{0, P}}, {{0, INF}}, {}},
        {"-inf and +inf only", {-INF, -INF, INF, INF}, a, {{0, -INF}, {1, INF}}, {{0, -INF}, {1, INF}}, {}},
        {"-inf, +inf and +NaN only", {-INF, INF, P}, f, {{0, -INF}, {1, INF}, {2, P}},
         {{0, -INF}, {1, INF}, {2, P}}, {}},
        {"-NaN and +NaN only", {N, P}, f, {{0, N}, {1, P}}, {{0, -INF}, {1, INF}}, {"-inf", "other -NaN"}},
        // Few bins can end every bin in a value that is not finite even though the column has
        // finite values: its text is that of "-inf and +inf only".
        {"finite values, +inf and +NaN in two bins", {1, 2, INF, P}, BinsSetting::fixed(2), {{0, INF}, {1, P}},
         {{0, -INF}, {1, INF}}, {"-max", "-0.0", "0.0", "1.5", "2.0", "max", "+inf"}},
        {"all four non-finite values", {N, -INF, INF, P}, f, {{0, N}, {1, -INF}, {2, INF}, {3, P}},
         {{0, N}, {1, -INF}, {2, INF}, {3, P}}, {}},
        {"-0.0 and +0.0 beside NaN", {-0.0, 0.0, P}, f, {{0, -0.0}, {1, 0.0}, {2, P}},
         {{0, -0.0}, {1, 0.0}, {2, INF}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<double>> rows;
        std::vector<double> y;
        for (std::size_t r = 0; r < c.column.size(); ++r) {
            rows.push_back({c.column[r]});
            y.push_back(static_cast<double>(r));
        }
        auto table = build_table(std::move(rows), std::move(y), 0, c.bins);
        ASSERT_TRUE(table.has_value());
        TrainingOptions options;
        options.algorithm = Algorithm::DecisionTree;
        options.task = Task::Regression;
        options.tree_type = TreeType::Cart;
        options.physical_cores = 1;
        auto model = train_model(*table, options);
        ASSERT_TRUE(model.has_value()) << model.error().message();
        const std::vector<NumericBinBoundary>& trained = *model_bin_boundaries(*model)[0];
        EXPECT_EQ(bits_of(trained), bits_of(c.trained));

        const std::string text = model_to_ir_json(*model);
        for (const std::string& written : {text, model_to_ir_json_pretty(*model)}) {
            auto loaded = model_from_ir_json(written);
            ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
            const std::vector<NumericBinBoundary>& restored = *model_bin_boundaries(*loaded)[0];
            EXPECT_EQ(bits_of(restored), bits_of(c.restored));
            EXPECT_EQ(model_to_ir_json(*loaded), text);

            InferenceRows probe_rows;
            for (const Probe& probe : PROBES) probe_rows.push_back({probe.value});
            const auto before = model_predict_rows(*model, probe_rows);
            const auto after = model_predict_rows(*loaded, probe_rows);
            ASSERT_TRUE(before.has_value() && after.has_value());
            for (std::size_t i = 0; i < PROBES.size(); ++i) {
                const Probe& probe = PROBES[i];
                const bool moved = c.moved.contains(probe.name);
                EXPECT_EQ(bin_numeric_value(probe.value, restored) != bin_numeric_value(probe.value, trained), moved)
                    << probe.name;
                if (!moved) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>((*after)[i]), std::bit_cast<std::uint64_t>((*before)[i]))
                        << probe.name;
                }
            }
        }
    }
}

}  // namespace
}  // namespace wendlemoor
