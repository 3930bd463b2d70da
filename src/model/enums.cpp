/*
 * Translates enum values to text and back. display_name gives the capitalised names and
 * option_text the lower-case ones, which the parse functions accept in return. Parsing and code
 * conversion report unknown input as nullopt, but the text functions cannot fail: a value outside
 * the enum gets a fixed, valid-looking name. A raw code should therefore be range-checked before
 * its text is taken.
 */
#include "model/enums.hpp"

namespace wendlemoor {

// With two tasks a single test is enough; any value other than Classification reads as Regression.
std::string_view display_name(Task task) {
    return task == Task::Classification ? "Classification" : "Regression";
}

std::string_view display_name(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::DecisionTree: return "DecisionTree";
        case Algorithm::RandomForest: return "RandomForest";
        case Algorithm::GradientBoosting: return "GradientBoosting";
    }
    // Reached only by a value that matches no enumerator. Leaving out a default case lets
    // compilers warn when a new enumerator is not handled above.
    return "DecisionTree";
}

std::string_view display_name(TreeType tree_type) {
    switch (tree_type) {
        case TreeType::Id3: return "Id3";
        case TreeType::C45: return "C45";
        case TreeType::Cart: return "Cart";
        case TreeType::Randomized: return "Randomized";
        case TreeType::Oblivious: return "Oblivious";
    }
    return "Cart";
}

std::string_view display_name(Criterion criterion) {
    switch (criterion) {
        case Criterion::Auto: return "Auto";
        case Criterion::Gini: return "Gini";
        case Criterion::Entropy: return "Entropy";
        case Criterion::Mean: return "Mean";
        case Criterion::Median: return "Median";
        case Criterion::SecondOrder: return "SecondOrder";
    }
    return "Auto";
}

std::string_view option_text(Task task) {
    return task == Task::Classification ? "classification" : "regression";
}

std::string_view option_text(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::DecisionTree: return "dt";
        case Algorithm::RandomForest: return "rf";
        case Algorithm::GradientBoosting: return "gbm";
    }
    return "dt";
}

// Returns views of string literals, which live for the whole program and end in a zero byte.
// tree_type_name hands out data() as a C string and depends on that.
std::string_view option_text(TreeType tree_type) {
    switch (tree_type) {
        case TreeType::Id3: return "id3";
        case TreeType::C45: return "c45";
        case TreeType::Cart: return "cart";
        case TreeType::Randomized: return "randomized";
        case TreeType::Oblivious: return "oblivious";
    }
    // This fallback cannot be told from a real Cart, which is why tree_type_name checks the code
    // before calling.
    return "cart";
}

std::string_view option_text(Criterion criterion) {
    switch (criterion) {
        case Criterion::Auto: return "auto";
        case Criterion::Gini: return "gini";
        case Criterion::Entropy: return "entropy";
        case Criterion::Mean: return "mean";
        case Criterion::Median: return "median";
        case Criterion::SecondOrder: return "second_order";
    }
    return "auto";
}

// The match is exact and case-sensitive, so the display form "Regression" gives nullopt.
std::optional<Task> parse_task(std::string_view text) {
    if (text == "regression") return Task::Regression;
    if (text == "classification") return Task::Classification;
    return std::nullopt;
}

std::optional<Algorithm> parse_algorithm(std::string_view text) {
    if (text == "dt") return Algorithm::DecisionTree;
    if (text == "rf") return Algorithm::RandomForest;
    if (text == "gbm") return Algorithm::GradientBoosting;
    return std::nullopt;
}

std::optional<TreeType> parse_tree_type(std::string_view text) {
    // Tries each code in turn and uses option_text as the table, so names are kept in one place.
    // This needs codes without gaps from 0 to 4; a new tree type also has to raise this limit and
    // the one in tree_type_from_code.
    for (std::uint8_t code = 0; code <= 4; ++code) {
        auto t = static_cast<TreeType>(code);
        if (option_text(t) == text) return t;
    }
    return std::nullopt;
}

std::optional<Criterion> parse_criterion(std::string_view text) {
    // Stops at 4 although criterion_from_code accepts 5, so the criterion with code 5 can be
    // stored and named but not chosen by text.
    for (std::uint8_t code = 0; code <= 4; ++code) {
        auto c = static_cast<Criterion>(code);
        if (option_text(c) == text) return c;
    }
    return std::nullopt;
}

std::optional<TreeType> tree_type_from_code(std::uint8_t code) {
    // Checked before the cast, because a cast alone would yield a TreeType that matches no
    // enumerator and is then named "cart".
    if (code > 4) return std::nullopt;
    return static_cast<TreeType>(code);
}

std::optional<Criterion> criterion_from_code(std::uint8_t code) {
    // One code more than parse_criterion tries, since a stored model may hold the criterion that
    // text cannot select.
    if (code > 5) return std::nullopt;
    return static_cast<Criterion>(code);
}

}  // namespace wendlemoor
