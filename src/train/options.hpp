#pragma once
// The options of one `train` call (the enumerations they use live in model/enums.hpp; the
// errors of the training layer in train/errors.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/enums.hpp"
#include "train/errors.hpp"

namespace wendlemoor {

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

}  // namespace wendlemoor
