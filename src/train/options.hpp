#pragma once
// The vocabulary of training: the options of one `train` call, the enumerations they use
// (stored codes, display names, Python option texts) and the errors of the training layer.
//
// Errors are values: a struct whose `value` is a std::variant of one struct per case, each
// carrying the offending values; `message()` gives the user-facing text. An outer error
// that wraps an inner one shows the inner text unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wendlemoor {

// ---------------------------------------------------------------------------------------
// Enumerations. The numeric value is the stored code.

enum class Task : std::uint8_t { Regression = 0, Classification = 1 };
enum class Algorithm : std::uint8_t { DecisionTree = 0, RandomForest = 1, GradientBoosting = 2 };
enum class TreeType : std::uint8_t { Id3 = 0, C45 = 1, Cart = 2, Randomized = 3, Oblivious = 4 };
enum class Criterion : std::uint8_t {
    Auto = 0,
    Gini = 1,
    Entropy = 2,
    Mean = 3,
    Median = 4,
    SecondOrder = 5,  // never offered to Python callers; chosen by the entry for boosting
};

// How many candidate columns a forest or boosting member draws per node or level.
struct MaxFeatures {
    enum class Kind : std::uint8_t { Auto = 0, All = 1, Sqrt = 2, Third = 3, Count = 4 };
    Kind kind = Kind::Auto;
    std::size_t count = 0;  // only meaningful for Kind::Count

    static MaxFeatures automatic() { return {Kind::Auto, 0}; }
    static MaxFeatures all() { return {Kind::All, 0}; }
    static MaxFeatures sqrt() { return {Kind::Sqrt, 0}; }
    static MaxFeatures third() { return {Kind::Third, 0}; }
    static MaxFeatures of_count(std::size_t k) { return {Kind::Count, k}; }
    std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }
    friend bool operator==(const MaxFeatures&, const MaxFeatures&) = default;
};

// Display names used in messages: "Regression", "Id3", "Auto", ...
std::string_view display_name(Task task);
std::string_view display_name(Algorithm algorithm);
std::string_view display_name(TreeType tree_type);
std::string_view display_name(Criterion criterion);

// Python option texts: "regression", "dt", "cart", "gini", "auto", ... (SecondOrder has
// "second_order", used only for reporting; `parse_criterion` does not accept it).
std::string_view option_text(Task task);
std::string_view option_text(Algorithm algorithm);
std::string_view option_text(TreeType tree_type);
std::string_view option_text(Criterion criterion);

// Exact, case-sensitive parsing of the Python option texts; nullopt for anything else.
std::optional<Task> parse_task(std::string_view text);  // "regression", "classification"
std::optional<Algorithm> parse_algorithm(std::string_view text);
std::optional<TreeType> parse_tree_type(std::string_view text);
std::optional<Criterion> parse_criterion(std::string_view text);  // auto/gini/entropy/mean/median

// Codes back to enumerations (nullopt for an unknown code); for readers of stored models.
std::optional<TreeType> tree_type_from_code(std::uint8_t code);
std::optional<Criterion> criterion_from_code(std::uint8_t code);

// An oblivious tree keeps 2^levels leaves, so its depth is capped: a larger max_depth for
// an oblivious tree (single tree, forest or boosting) is refused before training starts
// with TrainError::InvalidObliviousDepth. 2^20 leaves is already far beyond any useful
// oblivious model and keeps the leaf lists within tens of megabytes.
inline constexpr std::size_t MAX_OBLIVIOUS_LEVELS = 20;

// ---------------------------------------------------------------------------------------
// The options of one `train` call. Absent values are defaulted by the component that
// reads them (the training entry, the forest, boosting), never by the Python layer.

struct TrainingOptions {
    std::optional<std::size_t> max_depth;          // 8
    std::optional<std::size_t> min_samples_split;  // 2
    std::optional<std::size_t> min_samples_leaf;   // 1
    std::optional<std::size_t> physical_cores;     // the physical core count
    std::optional<std::size_t> n_trees;            // 1000 for forests, 100 for boosting
    std::optional<std::uint64_t> seed;             // forests 0x5EEDF0E57, boosting 0xB0057EED
    std::optional<double> learning_rate;            // 0.1
    std::optional<double> top_gradient_fraction;    // 0.2
    std::optional<double> other_gradient_fraction;  // 0.1
    MaxFeatures max_features = MaxFeatures::automatic();
    Task task = Task::Classification;  // always set by the caller
    bool compute_oob = false;
    bool bootstrap = false;
    Algorithm algorithm = Algorithm::DecisionTree;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Auto;
};

inline constexpr std::size_t DEFAULT_MAX_DEPTH = 8;
inline constexpr std::size_t DEFAULT_MIN_SAMPLES_SPLIT = 2;
inline constexpr std::size_t DEFAULT_MIN_SAMPLES_LEAF = 1;
inline constexpr std::size_t DEFAULT_FOREST_TREES = 1000;
inline constexpr std::size_t DEFAULT_BOOSTING_TREES = 100;
inline constexpr std::uint64_t DEFAULT_FOREST_SEED = 0x5EEDF0E57ULL;
inline constexpr std::uint64_t DEFAULT_BOOSTING_SEED = 0xB0057EEDULL;
inline constexpr double DEFAULT_LEARNING_RATE = 0.1;
inline constexpr double DEFAULT_TOP_GRADIENT_FRACTION = 0.2;
inline constexpr double DEFAULT_OTHER_GRADIENT_FRACTION = 0.1;

// ---------------------------------------------------------------------------------------
// Errors.

// A target problem found by a learner.
struct TargetError {
    struct EmptyTarget {};
    struct NonFiniteTarget {
        std::size_t row = 0;
        double value = 0.0;
    };
    std::variant<EmptyTarget, NonFiniteTarget> value;

    // The text inside a TrainError; `kind` is "Classification" or "Regression".
    std::string message(std::string_view kind) const;
};

// Errors of the second-order (boosting member) tree learner.
struct SecondOrderTreeError {
    struct EmptyTable {};
    struct GradientLengthMismatch {
        std::size_t expected = 0;
        std::size_t found = 0;
    };
    struct HessianLengthMismatch {
        std::size_t expected = 0;
        std::size_t found = 0;
    };
    struct NonFiniteGradient {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct NonFiniteHessian {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct NegativeHessian {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct InvalidL2Regularization {
        double value = 0.0;
    };
    struct InvalidMinSumHessianInLeaf {
        double value = 0.0;
    };
    struct InvalidMinGainToSplit {
        double value = 0.0;
    };
    std::variant<EmptyTable, GradientLengthMismatch, HessianLengthMismatch, NonFiniteGradient,
                 NonFiniteHessian, NegativeHessian, InvalidL2Regularization,
                 InvalidMinSumHessianInLeaf, InvalidMinGainToSplit>
        value;

    std::string message() const;
};

// Errors of gradient boosting.
struct BoostingError {
    struct Tree {
        SecondOrderTreeError error;
    };
    struct NonFiniteTarget {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct UnsupportedClassCount {
        std::size_t count = 0;
    };
    struct InvalidLearningRate {
        double value = 0.0;
    };
    struct InvalidTopGradientFraction {
        double value = 0.0;
    };
    struct InvalidOtherGradientFraction {
        double value = 0.0;
    };
    std::variant<Tree, NonFiniteTarget, UnsupportedClassCount, InvalidLearningRate,
                 InvalidTopGradientFraction, InvalidOtherGradientFraction>
        value;

    std::string message() const;
};

// The error of the training entry; the variant order is the documented order, with
// InvalidObliviousDepth added last.
struct TrainError {
    struct ClassificationTarget {
        TargetError error;
    };
    struct RegressionTarget {
        TargetError error;
    };
    struct Boosting {
        BoostingError error;
    };
    struct InvalidPhysicalCoreCount {
        std::size_t requested = 0;
        std::size_t available = 0;
    };
    struct ThreadPoolBuildFailed {
        std::string message;
    };
    struct UnsupportedConfiguration {
        Task task = Task::Classification;
        TreeType tree_type = TreeType::Cart;
        Criterion criterion = Criterion::Auto;  // as requested
    };
    struct InvalidMaxDepth {
        std::size_t value = 0;
    };
    struct InvalidMinSamplesSplit {
        std::size_t value = 0;
    };
    struct InvalidMinSamplesLeaf {
        std::size_t value = 0;
    };
    struct InvalidTreeCount {
        std::size_t value = 0;
    };
    struct InvalidMaxFeatures {
        std::size_t value = 0;
    };
    // max_depth above MAX_OBLIVIOUS_LEVELS for an oblivious tree.
    struct InvalidObliviousDepth {
        std::size_t value = 0;
        std::size_t limit = MAX_OBLIVIOUS_LEVELS;
    };
    std::variant<ClassificationTarget, RegressionTarget, Boosting, InvalidPhysicalCoreCount,
                 ThreadPoolBuildFailed, UnsupportedConfiguration, InvalidMaxDepth,
                 InvalidMinSamplesSplit, InvalidMinSamplesLeaf, InvalidTreeCount,
                 InvalidMaxFeatures, InvalidObliviousDepth>
        value;

    std::string message() const;
};

}  // namespace wendlemoor
