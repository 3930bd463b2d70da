#pragma once
// The enumerations every layer shares (stored codes, display names, Python option texts) and
// the option defaults that trained models keep.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

// Option defaults.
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

}  // namespace wendlemoor
