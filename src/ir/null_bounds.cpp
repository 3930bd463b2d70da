#include "ir/null_bounds.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The first and last finite bounds (both the list's size when there is none).
struct FiniteStretch {
    std::size_t first;
    std::size_t last;
};

FiniteStretch finite_stretch(std::span<const NumericBinBoundary> list) {
    const std::size_t n = list.size();
    FiniteStretch out{n, n};
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(list[i].upper_bound)) continue;
        if (out.first == n) out.first = i;
        out.last = i;
    }
    return out;
}

}  // namespace

std::optional<std::size_t> inner_non_finite_bound(std::span<const NumericBinBoundary> list) {
    const FiniteStretch finite = finite_stretch(list);
    if (finite.first == list.size()) return std::nullopt;
    for (std::size_t i = finite.first; i < finite.last; ++i) {
        if (!std::isfinite(list[i].upper_bound)) return i;
    }
    return std::nullopt;
}

bool restore_null_bounds(std::span<NumericBinBoundary> list) {
    if (inner_non_finite_bound(list)) return false;
    // Text holds no non-finite number, so the bounds outside the finite stretch are exactly
    // the placeholders.
    const std::size_t n = list.size();
    const auto [first, last] = finite_stretch(list);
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
    for (std::size_t i = 0; i < first; ++i) {
        list[i].upper_bound = i + 1 == first ? -INF : NEGATIVE_QUIET_NAN;
    }
    for (std::size_t i = last + 1; i < n; ++i) {
        list[i].upper_bound = i == last + 1 ? INF : POSITIVE_QUIET_NAN;
    }
    return true;
}

}  // namespace wendlemoor
