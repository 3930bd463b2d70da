// The values a model's IR JSON text cannot carry (it writes them as null, which cannot stand
// for them): which one is found first and how the refusal names it.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/import.hpp"
#include "ir/unwritable.hpp"
#include "ir_read_fixtures.hpp"

namespace wendlemoor {
namespace {

namespace fx = read_fixtures;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

DecisionTreeRegressor regressor_with_leaf(double value) {
    DecisionTreeRegressor tree = fx::regressor();
    std::get<RegressorLeaf>(std::get<RegressorNodeTree>(tree.tree).nodes[3]).value = value;
    return tree;
}

GradientBoostedTrees boosted() {
    GradientBoostedTrees model;
    model.members = {TrainedModel(fx::regressor()), TrainedModel(fx::regressor())};
    model.tree_weights = {0.1, 0.1};
    model.base_score = 0.5;
    model.class_labels = std::vector<double>{0.0, 1.0};
    return model;
}

std::string refusal(const TrainedModel& model) {
    const std::optional<UnwritableValue> found = first_unwritable_value(model);
    return found ? found->message() : std::string();
}

std::string text(const std::string& where, const std::string& value) {
    return "Cannot write this model as IR JSON: " + where + " is not finite (" + value +
           "), and JSON text writes such a value as null, which cannot be read back as it. "
           "serialize_compiled keeps the model bit for bit.";
}

TEST(UnwritableValues, EachPlaceAndTheOrderTheyAreFoundIn) {
    // Statistics and bounds that are not finite are written as null and read back as none or
    // restored: they are no reason to refuse.
    DecisionTreeRegressor statistics = fx::regressor();
    std::get<RegressorBinary>(std::get<RegressorNodeTree>(statistics.tree).nodes[4]).impurity = NAN_;
    std::get<RegressorLeaf>(std::get<RegressorNodeTree>(statistics.tree).nodes[0]).variance = INF;
    statistics.bin_boundaries = {std::vector<NumericBinBoundary>{{0, -INF}, {1, 2.5}, {2, NAN_}}, std::nullopt};

    DecisionTreeRegressor oblivious = fx::regressor();
    oblivious.tree = RegressorObliviousTree{{TreeLevel{}}, {1.0, -INF}, {1, 1}, {std::nullopt, std::nullopt}};
    oblivious.tree_type = RegressionTreeKind::Oblivious;

    DecisionTreeClassifier labels = fx::multiway_classifier();
    labels.class_labels = {3.0, NAN_};

    RandomForest forest;
    forest.members = {TrainedModel(fx::regressor()), TrainedModel(regressor_with_leaf(INF)),
                      TrainedModel(regressor_with_leaf(-INF))};

    GradientBoostedTrees base = boosted();
    base.base_score = INF;
    base.tree_weights = {NAN_, 0.1};
    GradientBoostedTrees weight = boosted();
    weight.tree_weights = {0.1, -INF};
    weight.members[0] = TrainedModel(regressor_with_leaf(NAN_));
    GradientBoostedTrees member = boosted();
    member.members[1] = TrainedModel(regressor_with_leaf(NAN_));

    struct Case {
        const char* name;
        TrainedModel model;
        std::string message;
    };
    const Case cases[] = {
        {"finite", TrainedModel(fx::regressor()), ""},
        {"statistics and bounds", TrainedModel(statistics), ""},
        {"finite boosted", TrainedModel(boosted()), ""},
        {"leaf value", TrainedModel(regressor_with_leaf(INF)), text("the leaf value of node 3 of tree 0", "inf")},
        {"oblivious leaf", TrainedModel(oblivious), text("the value of leaf 1 of tree 0", "-inf")},
        {"class label", TrainedModel(labels), text("class label 1", "NaN")},
        {"forest member", TrainedModel(forest), text("the leaf value of node 3 of tree 1", "inf")},
        {"base score first", TrainedModel(base), text("the base score", "inf")},
        {"tree weight before members", TrainedModel(weight), text("the weight of tree 1", "-inf")},
        {"boosted member", TrainedModel(member), text("the leaf value of node 3 of tree 1", "NaN")},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.model), c.message) << c.name;
}

std::string bound_text(std::size_t position, const std::string& value) {
    return "Cannot write this model as IR JSON: the upper bound at position " + std::to_string(position) +
           " of the bin list of feature 0 is not finite (" + value +
           ") and stands between finite bounds, where JSON text cannot carry it. "
           "serialize_compiled keeps the model bit for bit.";
}

BinBoundaries feature_0_bounds(const std::vector<double>& bounds) {
    std::vector<NumericBinBoundary> list;
    for (std::size_t i = 0; i < bounds.size(); ++i) list.push_back({static_cast<std::uint16_t>(i), bounds[i]});
    return {list, std::nullopt};
}

// A model holds whatever bounds a compiled artifact stored. Its text is refused exactly when a
// non-finite bound stands between finite ones; any other list is written as a text that loads
// (the non-finite bounds at its ends are restored by their place, not necessarily as they were).
TEST(UnwritableValues, ANonFiniteBinBoundBetweenFiniteBoundsAndNoOther) {
    const double NEG_NAN = -NAN_;
    struct Case {
        const char* name;
        std::vector<double> bounds;
        std::string message;
    };
    const Case cases[] = {
        {"NaN at the first inner place", {1.0, NAN_, 2.0, 3.0}, bound_text(1, "NaN")},
        {"-NaN at the last inner place", {1.0, 2.0, NEG_NAN, 3.0}, bound_text(2, "NaN")},
        {"inf inside", {1.0, INF, 2.0, 3.0}, bound_text(1, "inf")},
        {"-inf inside, ends non-finite too", {-INF, 1.0, -INF, 3.0, NAN_}, bound_text(2, "-inf")},
        {"the first of two inner bounds", {1.0, NAN_, INF, 3.0}, bound_text(1, "NaN")},
        {"trained order at both ends", {NEG_NAN, -INF, 1.0, INF, NAN_}, ""},
        {"+inf in front", {INF, 1.0, 2.0, 3.0}, ""},
        {"-inf behind", {1.0, 2.0, 3.0, -INF}, ""},
        {"NaN before inf behind", {1.0, 2.0, NAN_, INF}, ""},
        {"no finite bound", {NAN_, INF, -INF, NEG_NAN}, ""},
    };
    for (const Case& c : cases) {
        DecisionTreeRegressor tree = fx::regressor();
        tree.bin_boundaries = feature_0_bounds(c.bounds);
        RandomForest forest;
        forest.members = {TrainedModel(tree)};
        forest.bin_boundaries = tree.bin_boundaries;
        forest.n_features = 2;
        GradientBoostedTrees gbm = boosted();
        gbm.class_labels.reset();
        gbm.bin_boundaries = tree.bin_boundaries;
        gbm.n_features = 2;
        for (const TrainedModel& model : {TrainedModel(tree), TrainedModel(forest), TrainedModel(gbm)}) {
            EXPECT_EQ(refusal(model), c.message) << c.name;
            if (!c.message.empty()) continue;
            for (const std::string& text : {model_to_ir_json(model), model_to_ir_json_pretty(model)}) {
                const auto loaded = model_from_ir_json(text);
                EXPECT_TRUE(loaded) << c.name << ": " << (loaded ? "" : loaded.error().message());
            }
        }
    }

    // A leaf value is named before a bound; a member's own list is not written as the
    // ensemble's bins (a split's bound is written from it but never read), so it refuses nothing.
    DecisionTreeRegressor both = regressor_with_leaf(INF);
    both.bin_boundaries = feature_0_bounds({1.0, NAN_, 2.0});
    EXPECT_EQ(refusal(TrainedModel(both)), text("the leaf value of node 3 of tree 0", "inf"));
    DecisionTreeRegressor member = fx::regressor();
    member.bin_boundaries = feature_0_bounds({1.0, NAN_, 2.0});
    RandomForest forest;
    forest.members = {TrainedModel(member)};
    forest.bin_boundaries = fx::two_features();
    forest.n_features = 2;
    EXPECT_EQ(refusal(TrainedModel(forest)), "");
    EXPECT_TRUE(model_from_ir_json(model_to_ir_json(TrainedModel(forest))));
}

}  // namespace
}  // namespace wendlemoor
