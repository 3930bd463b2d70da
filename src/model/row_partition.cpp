#include "model/row_partition.hpp"

#include "support/store_bypass.hpp"

namespace wendlemoor {

namespace partition_detail {

std::atomic<int> blocks_state{-1};

namespace {

bool processor_has_avx2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

}  // namespace

int look_at_processor() {
    const int state = processor_has_avx2() && store_bypass_disabled() ? 1 : 0;
    blocks_state.store(state, std::memory_order_relaxed);
    return state;
}

#if defined(__x86_64__)
namespace {

// Masks of a bin column: each row's bin loaded and compared on its own, rows above the threshold
// to the front (Greater) or those at most it. Eight plain loads cost less than a gather where
// gathers are slow (Intel's, under the microcode that mitigates gather data sampling: about 26
// cycles for 8 rows against 17 for the loads).
template <class Bin, bool Greater>
struct BinMasks {
    const Bin* bins;
    unsigned threshold;

    WENDLEMOOR_AVX2_INLINE unsigned full(const std::uint32_t* rows) const {
        unsigned mask = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            const unsigned bin = bins[rows[j]];
            mask |= static_cast<unsigned>(Greater ? threshold < bin : bin <= threshold) << j;
        }
        return mask;
    }
};

template <class Bin>
WENDLEMOOR_AVX2_INLINE std::size_t blocks_by_bin(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                                 std::size_t hi, const Bin* bins, std::uint16_t threshold,
                                                 bool front_if_greater) {
    if (front_if_greater) return block_partition(perm, spill, lo, hi, BinMasks<Bin, true>{bins, threshold});
    return block_partition(perm, spill, lo, hi, BinMasks<Bin, false>{bins, threshold});
}

}  // namespace

WENDLEMOOR_AVX2 std::size_t partition_blocks(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                             std::size_t hi, const std::uint8_t* bins, std::uint16_t threshold,
                                             bool front_if_greater) {
    return blocks_by_bin(perm, spill, lo, hi, bins, threshold, front_if_greater);
}

WENDLEMOOR_AVX2 std::size_t partition_blocks(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                             std::size_t hi, const std::uint16_t* bins, std::uint16_t threshold,
                                             bool front_if_greater) {
    return blocks_by_bin(perm, spill, lo, hi, bins, threshold, front_if_greater);
}
#endif

}  // namespace partition_detail

void force_partition_kernel(PartitionKernel kernel) {
    switch (kernel) {
        case PartitionKernel::Automatic:
            partition_detail::look_at_processor();
            return;
        case PartitionKernel::Blocks:
            partition_detail::blocks_state.store(1, std::memory_order_relaxed);
            return;
        case PartitionKernel::RowByRow:
            partition_detail::blocks_state.store(0, std::memory_order_relaxed);
            return;
    }
}

bool block_kernel_runs_here() { return partition_detail::processor_has_avx2(); }

PartitionKernel partition_kernel() {
    return partition_detail::blocks_run() ? PartitionKernel::Blocks : PartitionKernel::RowByRow;
}

}  // namespace wendlemoor
