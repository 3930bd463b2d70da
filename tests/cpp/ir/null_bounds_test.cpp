// Bin upper bounds written as null: the value each null is restored to from its place in the
// feature's list, and the lists that cannot have been written (a null between finite bounds).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ir/import.hpp"
#include "ir/null_bounds.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
const double NUL = JSON_NULL_PLACEHOLDER;  // a null as the JSON reader hands it over
// In total order a negative NaN sorts below minus infinity and a positive NaN above plus infinity.
// These two can therefore fill the outermost places of a list and leave it ascending.
const double NEG_NAN = NEGATIVE_QUIET_NAN;
const double POS_NAN = POSITIVE_QUIET_NAN;

// Bins are numbered 0, 2, 4 and so on, so a bin never equals its position except at the start. A
// restore that renumbered bins by position would be noticed.
std::vector<NumericBinBoundary> list_of(const std::vector<double>& bounds) {
    std::vector<NumericBinBoundary> out;
    for (std::size_t i = 0; i < bounds.size(); ++i) out.push_back({static_cast<std::uint16_t>(i * 2), bounds[i]});
    return out;
}

// Bounds are compared as bits because a NaN is unequal even to itself and -0.0 equals 0.0 under
// ==. The sign of a restored NaN matters here.
std::vector<std::uint64_t> bits_of(const std::vector<NumericBinBoundary>& list) {
    std::vector<std::uint64_t> out;
    for (const NumericBinBoundary& b : list) out.push_back(std::bit_cast<std::uint64_t>(b.upper_bound));
    return out;
}

// Next to finite bounds, the nearest null on the left becomes -INF and the nearest on the right
// INF; nulls further out become NaN of the matching sign. With no finite bound, one null is INF,
// two are -INF and INF, and a third adds POS_NAN at the end. In the rows for four and six, the
// extra ones are NEG_NAN at the front.
TEST(NullBounds, EachNullTakesTheValueOfItsPlace) {
    struct Case {
        const char* name;
        std::vector<double> written;
        std::vector<double> restored;
    };
    const std::vector<Case> cases = {
        {"no null", {-0.0, 1.0}, {-0.0, 1.0}},
        {"empty list", {}, {}},
        {"one before the finite bounds", {NUL, 1.0}, {-INF, 1.0}},
        {"two before", {NUL, NUL, 1.0}, {NEG_NAN, -INF, 1.0}},
        {"three before", {NUL, NUL, NUL, 1.0}, {NEG_NAN, NEG_NAN, -INF, 1.0}},
        {"one after the finite bounds", {1.0, NUL}, {1.0, INF}},
        {"two after", {1.0, NUL, NUL}, {1.0, INF, POS_NAN}},
        {"three after", {1.0, NUL, NUL, NUL}, {1.0, INF, POS_NAN, POS_NAN}},
        {"both ends", {NUL, NUL, -0.0, 2.0, NUL}, {NEG_NAN, -INF, -0.0, 2.0, INF}},
        {"one without a finite bound", {NUL}, {INF}},
        {"two without", {NUL, NUL}, {-INF, INF}},
        {"three without", {NUL, NUL, NUL}, {-INF, INF, POS_NAN}},
        {"four without", {NUL, NUL, NUL, NUL}, {NEG_NAN, -INF, INF, POS_NAN}},
        {"six without", {NUL, NUL, NUL, NUL, NUL, NUL}, {NEG_NAN, NEG_NAN, NEG_NAN, -INF, INF, POS_NAN}},
    };
    for (const Case& c : cases) {
        std::vector<NumericBinBoundary> list = list_of(c.written);
        // The list is changed in place, so the result must be checked before the contents mean
        // anything.
        ASSERT_TRUE(restore_null_bounds(list)) << c.name;
        EXPECT_EQ(bits_of(list), bits_of(list_of(c.restored))) << c.name;
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].bin, i * 2) << c.name;
    }
}

// The second list also has nulls at both ends that could be restored on their own. They must still
// hold the placeholder afterwards, so a refusal may not leave a half-restored list.
TEST(NullBounds, ANullBetweenFiniteBoundsIsRefusedAndLeavesTheListAlone) {
    for (const std::vector<double>& written :
         {std::vector<double>{1.0, NUL, 2.0}, std::vector<double>{NUL, 1.0, NUL, 2.0, NUL}}) {
        std::vector<NumericBinBoundary> list = list_of(written);
        EXPECT_FALSE(restore_null_bounds(list));
        EXPECT_EQ(bits_of(list), bits_of(list_of(written)));
    }
}

TEST(NullBounds, RestoredWhereTheImportCopiesEachListOfJsonText) {
    ModelPackageIr ir;
    ir.input_schema.feature_count = 3;
    ir.preprocessing.numeric_binning.features = {
        NumericFeatureBinning{0, list_of({NUL, 1.0})},
        BinaryFeatureBinning{1},
        NumericFeatureBinning{2, list_of({1.0, NUL})},
    };
    const auto restored = feature_binning_from_ir(ir, BoundsSource::JsonText);
    ASSERT_TRUE(restored);
    // The outer result is opened first and then the optional for one feature, with the feature
    // index as position.
    EXPECT_EQ(bits_of(*(*restored)[0]), bits_of(list_of({-INF, 1.0})));
    // A binary feature has no boundary list, so its place is kept but empty.
    EXPECT_FALSE((*restored)[1].has_value());
    EXPECT_EQ(bits_of(*(*restored)[2]), bits_of(list_of({1.0, INF})));
    // A document that holds its bounds exactly (from CBOR) keeps even the placeholder's bits.
    const auto exact = feature_binning_from_ir(ir);
    ASSERT_TRUE(exact);
    // The earlier JsonText call worked on the same ir, so finding the placeholder here also shows
    // that the import restored its own copy and left the document unchanged.
    EXPECT_EQ(bits_of(*(*exact)[0]), bits_of(list_of({NUL, 1.0})));

    // The feature count grows together with the new entry for feature 3, leaving the misplaced
    // null as the reason for the refusal.
    ir.input_schema.feature_count = 4;
    ir.preprocessing.numeric_binning.features.push_back(NumericFeatureBinning{3, list_of({0.0, NUL, 1.0})});
    const auto refused = feature_binning_from_ir(ir, BoundsSource::JsonText);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid preprocessing section: a null upper_bound of feature 3 stands between finite bounds.");
    // The same list is accepted with the default source, because there the placeholder counts as
    // an ordinary stored value and not as a null.
    EXPECT_TRUE(feature_binning_from_ir(ir));
}

}  // namespace
}  // namespace wendlemoor
