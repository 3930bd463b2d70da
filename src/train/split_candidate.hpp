#pragma once
#include <cstdint>

namespace wendlemoor {

// The best split of one column (shared by every learner's split search).
struct SplitCandidate {
    std::uint64_t feature = 0;
    double score = 0.0;
    std::uint16_t threshold_bin = 0;  // 0 for a boolean column
    friend bool operator==(const SplitCandidate&, const SplitCandidate&) = default;
};

}  // namespace wendlemoor
