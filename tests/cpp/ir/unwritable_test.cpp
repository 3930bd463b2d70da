// The values a model's IR JSON text cannot carry (it writes them as null, which cannot stand
// for them): which one is found first and how the refusal names it.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace wendlemoor
