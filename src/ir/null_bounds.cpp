#include "ir/null_bounds.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

bool is_placeholder(double value) {
    return std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(JSON_NULL_PLACEHOLDER);
}

constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

bool restore_null_bounds(std::span<NumericBinBoundary> list) {
    const std::size_t n = list.size();
    std::size_t first = n, last = n;  // the first and last bounds that are not placeholders
    for (std::size_t i = 0; i < n; ++i) {
        if (is_placeholder(list[i].upper_bound)) continue;
        if (first == n) first = i;
        last = i;
    }
    if (first == n) {
        // No finite bound: a lone null is +inf; two are -inf and +inf; a third is +NaN, and
        // any more are -NaN in front.
        if (n == 1) {
            list[0].upper_bound = INF;
            return true;
        }
        constexpr double order[4] = {NEGATIVE_QUIET_NAN, -INF, INF, POSITIVE_QUIET_NAN};
        const std::size_t nans = n > 3 ? n - 3 : 0;
        for (std::size_t i = 0; i < n; ++i) list[i].upper_bound = order[i < nans ? 0 : i - nans + 1];
        return true;
    }
    for (std::size_t i = first; i < last; ++i) {
        if (is_placeholder(list[i].upper_bound)) return false;
    }
    for (std::size_t i = 0; i < first; ++i) {
        list[i].upper_bound = i + 1 == first ? -INF : NEGATIVE_QUIET_NAN;
    }
    for (std::size_t i = last + 1; i < n; ++i) {
        list[i].upper_bound = i == last + 1 ? INF : POSITIVE_QUIET_NAN;
    }
    return true;
}

}  // namespace wendlemoor
