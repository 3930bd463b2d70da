#pragma once
// The branch-free stable partition every chunked tree walk sends its rows through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wendlemoor {

// Rows r of perm[lo, hi) with to_front(r) == 1 go to the front, in their order, the others
// behind them, also in order; returns the end of the front part. to_front returns 0 or 1 so
// that no branch depends on a row: the front part is compacted in place (it never overtakes
// the read position) and the back part goes through `spill` (room for hi - lo rows).
// Sizes the buffers of a partitioned walk over `len` rows: perm holds offsets 0 .. len-1, in
// order; spill is scratch.
inline void reset_row_partition(std::vector<std::uint32_t>& perm, std::vector<std::uint32_t>& spill,
                                std::size_t len) {
    perm.resize(len);
    spill.resize(len);
    for (std::size_t k = 0; k < len; ++k) perm[k] = static_cast<std::uint32_t>(k);
}

template <class ToFront>
inline std::size_t stable_partition_rows(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                         std::size_t hi, ToFront&& to_front) {
    std::size_t front = lo;
    std::size_t back = 0;
    for (std::size_t k = lo; k < hi; ++k) {
        const std::uint32_t r = perm[k];
        const std::size_t goes_front = to_front(r);
        perm[front] = r;
        spill[back] = r;
        front += goes_front;
        back += 1 - goes_front;
    }
    std::copy_n(spill, back, perm + front);
    return front;
}

}  // namespace wendlemoor
