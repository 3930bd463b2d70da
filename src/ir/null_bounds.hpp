#pragma once
// Bin upper bounds that JSON text could not hold. A bound is the largest training value of its
// bin, so a feature trained on NaN or infinite values has non-finite bounds, and the JSON
// writer writes them as null (the JSON reader reads that null as JSON_NULL_PLACEHOLDER). The
// bounds of a feature's list strictly increase in the total order (support/total_order.hpp),
// so its non-finite bounds stand before its first finite bound (-NaN, -inf) or after its last
// (+inf, +NaN), and the place of a null says which value it most likely was:
//
//   k nulls before the first finite bound   k = 1: -inf; else -NaN for all but the last, -inf
//   k nulls after the last finite bound     +inf for the first, +NaN for the rest
//   k nulls and no finite bound             k = 1: +inf; 2: -inf, +inf; 3: -inf, +inf, +NaN;
//                                           k >= 4: -NaN for all but the last three, then
//                                           -inf, +inf, +NaN
//
// (-NaN and +NaN being NEGATIVE_QUIET_NAN and POSITIVE_QUIET_NAN). Inputs are binned by the
// same total order, so in a list with a finite bound the restored list bins every input as
// the trained one did when the column's non-finite training values were -inf, +inf or +NaN (a
// lone trailing bound's value never matters: the last bin takes everything above). What no
// text can tell apart: the last bin before the finite bounds may have ended in -NaN rather
// than -inf (-inf absent, or binned with finite values), and then -inf takes that bin
// instead of the next; NaNs of other payloads, and NaN inputs where training held them, may
// bin otherwise; and a list without a finite bound (a column without finite values, or one
// whose few bins all ended in a non-finite value, such as two bins ending in +inf and +NaN)
// may bin any input otherwise.
//
// A non-finite bound between two finite ones has no place that could name it. Training never
// makes one, but a compiled artifact's list is loaded as stored, so a model may hold one: its
// text would not read back, and writing it is refused (ir/unwritable.hpp). A list whose
// non-finite bounds stand only at its ends but in an order training never makes (such as
// [+inf, 1, 2], or +NaN before +inf) is written, reads back in the order above, and may then
// bin inputs otherwise than the model that wrote it.
#include <cstddef>
#include <optional>
#include <span>

#include "data/binning.hpp"
#include "ir/describe.hpp"

namespace wendlemoor {

// The position of the first non-finite bound that stands between the list's first and last
// finite bound; none when the list has no such bound. In a list read from JSON text the only
// non-finite bounds are placeholders.
std::optional<std::size_t> inner_non_finite_bound(std::span<const NumericBinBoundary> list);

// Replaces every placeholder of one feature's list read from JSON text by its restored value;
// false, with the list unchanged, when one stands between finite bounds (no writer puts one
// there: inner_non_finite_bound).
bool restore_null_bounds(std::span<NumericBinBoundary> list);

}  // namespace wendlemoor
