// Every kind of trained model comes back from its IR predicting bit for bit as it did and
// writing the same IR again.
//
// These tests train models, so they need the training, inference and IR code together.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "infer/predict.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "train/entry.hpp"

namespace wendlemoor {
namespace {

// Trains small models on generated data, turns each into IR and back, and checks that nothing was
// lost on the way. round_trip_cases lists the setups; for each one training_table makes the data,
// options_for the settings, and the main test compares predictions, probabilities and the JSON
// text of the original and the imported model. Ensembles need a detour: their text is compared
// with a copy whose members have the ensemble's boundaries. A second test empties a boosted
// model's tree list in the IR and expects the bare base score. Target picks the label formula,
// which has to suit the case's task.
enum class Target { ThreeClasses, TwoClasses, Linear };

// Test data: f0 and f2 numeric, f1 binary, f3 numeric with few distinct values.
Table training_table(Target target, std::size_t canaries = 0) {
    // The fixed seed and wrapping unsigned arithmetic give the same table in each run. All draws
    // share this state, so adding, removing or reordering a call to next() changes all later rows.
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 fit a double exactly and give a value from 0 up to, but
        // not including, 1.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<std::vector<double>> rows;
    std::vector<double> y;
    for (int r = 0; r < 240; ++r) {
        // Values are rounded down to a grid so that they repeat: f0 runs from 0 to 9.99 in steps
        // of 0.01, f2 from -20 to 19.9 in steps of 0.1, and f3 takes the five values 0 to 4.
        const double f0 = std::floor(next() * 1000.0) / 100.0;
        const double f1 = next() < 0.5 ? 0.0 : 1.0;
        const double f2 = std::floor(next() * 400.0) / 10.0 - 20.0;
        const double f3 = std::floor(next() * 5.0);
        rows.push_back({f0, f1, f2, f3});
        // Drawn for every target, so the feature rows are the same whichever label formula is
        // used.
        const double noise = next();
        switch (target) {
            case Target::ThreeClasses:
                // With f0 = 2, f1 = 0 and noise 0.5 the sum is 3, giving 3.5; f0 = 2 and f1 = 1
                // reach 5, giving -1; f0 = 6 and f1 = 1 reach 9, giving 7.25. The labels are
                // unlike class indexes, so an import that mixed up the two would show.
                y.push_back(f0 + 3.0 * f1 + noise * 2.0 < 4.0 ? 3.5 : (f0 + 3.0 * f1 < 8.0 ? -1.0 : 7.25));
                break;
            case Target::TwoClasses: y.push_back(f0 + 2.0 * f1 + noise * 3.0 > 6.0 ? 1.0 : 0.0); break;
            case Target::Linear: y.push_back(2.0 * f0 - f2 * 0.5 + 4.0 * f1 + f3 * f3 + noise); break;
        }
    }
    return *build_table(std::move(rows), std::move(y), canaries, BinsSetting::automatic());
}

TrainingOptions options_for(Algorithm algorithm, Task task, TreeType tree_type, Criterion criterion) {
    TrainingOptions options;
    options.algorithm = algorithm;
    options.task = task;
    options.tree_type = tree_type;
    options.criterion = criterion;
    options.physical_cores = 1;
    // An oblivious tree has 2^depth leaves, one for each combination of its level splits, so depth
    // 4 already means 16 of them.
    options.max_depth = tree_type == TreeType::Oblivious ? 4 : 6;
    // A single decision tree keeps the default tree count.
    if (algorithm != Algorithm::DecisionTree) options.n_trees = 6;
    return options;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, while two NaNs
// with the same bits match.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

// Null means a single tree; an ensemble without members gives an empty list instead. The pointer
// leads into the model and is valid no longer than it.
const std::vector<TrainedModel>* members_of(const TrainedModel& model) {
    if (const auto* forest = std::get_if<RandomForest>(&model)) return &forest->members;
    if (const auto* boosted = std::get_if<GradientBoostedTrees>(&model)) return &boosted->members;
    return nullptr;
}

// The model with every ensemble member carrying the ensemble's own boundaries, which is what
// the import gives each member.
TrainedModel with_model_boundaries_in_members(TrainedModel model) {
    auto set = [](auto& ensemble) {
        for (TrainedModel& member : ensemble.members) {
            std::visit(
                [&](auto& tree) {
                    // Member types without a bin_boundaries field are skipped at compile time, so
                    // one lambda can visit all alternatives of the variant.
                    if constexpr (requires { tree.bin_boundaries; }) tree.bin_boundaries = ensemble.bin_boundaries;
                },
                member.as_variant());
        }
    };
    // The model came in by value, so the caller's stays as it was. A single tree matches neither
    // line and is returned unchanged.
    if (auto* forest = std::get_if<RandomForest>(&model)) set(*forest);
    if (auto* boosted = std::get_if<GradientBoostedTrees>(&model)) set(*boosted);
    return model;
}

bool members_carry_model_boundaries(const TrainedModel& model) {
    return with_model_boundaries_in_members(model) == model;
}

struct RoundTripCase {
    std::string name;
    Algorithm algorithm;
    Task task;
    TreeType tree_type;
    Criterion criterion;
    Target target;
    // The cases are filled in by position; these two come last with defaults so that most entries
    // can leave them out.
    bool compute_oob = false;
    std::size_t canaries = 0;
};

std::vector<RoundTripCase> round_trip_cases() {
    using A = Algorithm;
    using T = TreeType;
    using C = Criterion;
    std::vector<RoundTripCase> cases;
    for (T type : {T::Id3, T::C45, T::Cart, T::Randomized, T::Oblivious}) {
        for (C criterion : {C::Gini, C::Entropy}) {
            cases.push_back({"dt classification " + std::string(option_text(type)) + " " +
                                 std::string(option_text(criterion)),
                             A::DecisionTree, Task::Classification, type, criterion, Target::ThreeClasses});
        }
    }
    for (T type : {T::Cart, T::Randomized, T::Oblivious}) {
        for (C criterion : {C::Mean, C::Median}) {
            cases.push_back({"dt regression " + std::string(option_text(type)) + " " +
                                 std::string(option_text(criterion)),
                             A::DecisionTree, Task::Regression, type, criterion, Target::Linear});
        }
    }
    // The trailing false and 2 are compute_oob and canaries; the first has to be spelled out to
    // reach the second.
    cases.push_back({"dt classification with canaries", A::DecisionTree, Task::Classification, T::Cart, C::Gini,
                     Target::ThreeClasses, false, 2});
    cases.push_back({"rf classification cart with oob", A::RandomForest, Task::Classification, T::Cart, C::Auto,
                     Target::ThreeClasses, true});
    cases.push_back({"rf classification id3", A::RandomForest, Task::Classification, T::Id3, C::Auto,
                     Target::ThreeClasses});
    cases.push_back({"rf classification oblivious", A::RandomForest, Task::Classification, T::Oblivious, C::Auto,
                     Target::ThreeClasses});
    cases.push_back({"rf regression randomized with oob", A::RandomForest, Task::Regression, T::Randomized,
                     C::Auto, Target::Linear, true});
    cases.push_back({"rf regression oblivious", A::RandomForest, Task::Regression, T::Oblivious, C::Auto,
                     Target::Linear});
    // Boosted classification gets the two-class target because its IR passes one summed score
    // through a sigmoid, which yields a single probability.
    for (T type : {T::Cart, T::Randomized, T::Oblivious}) {
        cases.push_back({"gbm classification " + std::string(option_text(type)), A::GradientBoosting,
                         Task::Classification, type, C::Auto, Target::TwoClasses});
        cases.push_back({"gbm regression " + std::string(option_text(type)), A::GradientBoosting,
                         Task::Regression, type, C::Auto, Target::Linear});
    }
    return cases;
}

TEST(IrImportRoundTrip, EveryTrainedModelKindPredictsAndWritesAsBefore) {
    for (const RoundTripCase& c : round_trip_cases()) {
        // Adds the case name to each failure message, since all cases share one test. A failed
        // ASSERT ends the whole test, so later cases then do not run.
        SCOPED_TRACE(c.name);
        const Table table = training_table(c.target, c.canaries);
        TrainingOptions options = options_for(c.algorithm, c.task, c.tree_type, c.criterion);
        options.compute_oob = c.compute_oob;
        auto trained = train_model(table, options);
        ASSERT_TRUE(trained.has_value()) << trained.error().message();
        const TrainedModel& model = *trained;
        if (const auto* members = members_of(model)) {
            // An ensemble without trees would make the comparisons below nearly empty.
            ASSERT_FALSE(members->empty());
        }

        // The import reads the IR structure directly; the JSON text further down is written and
        // compared, not parsed.
        auto imported = model_from_ir(build_model_package_ir(model));
        ASSERT_TRUE(imported.has_value()) << imported.error().message();

        EXPECT_EQ(bits(model_predict(*imported, table)), bits(model_predict(model, table)));
        if (c.task == Task::Classification) {
            auto expected = model_predict_proba(model, table);
            auto got = model_predict_proba(*imported, table);
            ASSERT_TRUE(expected.has_value());
            ASSERT_TRUE(got.has_value());
            // The probabilities are one flat list, so equal values alone would not prove the same
            // number of classes per row.
            EXPECT_EQ(got->n_classes, expected->n_classes);
            EXPECT_EQ(bits(got->values), bits(expected->values));
        }

        const std::string again = model_to_ir_json(*imported);
        if (members_of(model) == nullptr) {
            EXPECT_EQ(again, model_to_ir_json(model));
        } else {
            // Ensemble members are to carry the ensemble's boundaries (a training change made
            // on another branch); until it is merged, members trained on samples keep their
            // own, so compare against the model with the ensemble's boundaries in its members,
            // and compare the untouched text as soon as training already gives them.
            EXPECT_EQ(again, model_to_ir_json(with_model_boundaries_in_members(model)));
            if (members_carry_model_boundaries(model)) EXPECT_EQ(again, model_to_ir_json(model));
        }

        // The rebuilt model reads back once more to the same model.
        auto twice = model_from_ir(build_model_package_ir(*imported));
        ASSERT_TRUE(twice.has_value()) << twice.error().message();
        // Whole models are compared here, which also covers fields that predictions do not reveal.
        EXPECT_TRUE(*twice == *imported);
    }
}

TEST(IrImportRoundTrip, BoostedModelWithoutTreesPredictsItsBaseScore) {
    const Table table = training_table(Target::Linear);
    auto trained = train_model(table, options_for(Algorithm::GradientBoosting, Task::Regression, TreeType::Cart,
                                                  Criterion::Auto));
    ASSERT_TRUE(trained.has_value()) << trained.error().message();
    ModelPackageIr ir = build_model_package_ir(*trained);
    // Weights belong to trees one to one, so both lists are emptied together.
    ir.model.trees.clear();
    ir.model.aggregation.tree_weights.clear();
    auto imported = model_from_ir(ir);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    const double base = *ir.model.aggregation.base_score;
    // With no tree output to add, the sum is the base score itself, hence exact equality.
    for (double value : model_predict(*imported, table)) EXPECT_EQ(value, base);
    // And it writes itself again: an empty tree list, representation by the tree type.
    const ModelPackageIr again = build_model_package_ir(*imported);
    EXPECT_TRUE(again.model.trees.empty());
    EXPECT_EQ(again.model.representation, "node_tree");
}

}  // namespace
}  // namespace wendlemoor
