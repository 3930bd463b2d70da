#include "model/row_partition.hpp"

namespace wendlemoor {

namespace partition_detail {

std::atomic<int> blocks_state{-1};

int look_at_processor() {
#if defined(__x86_64__)
    const int state = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? 1 : 0;
#else
    const int state = 0;
#endif
    blocks_state.store(state, std::memory_order_relaxed);
    return state;
}

namespace {

template <class Bin>
std::size_t row_by_row(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi, const Bin* bins,
                       std::uint16_t threshold, bool front_if_greater) {
    const unsigned front_greater = front_if_greater ? 1u : 0u;
    return stable_partition_rows(perm, spill, lo, hi, [&](std::uint32_t r) -> std::size_t {
        return ((threshold < bins[r] ? 1u : 0u) ^ front_greater ^ 1u) & 1u;
    });
}

}  // namespace

std::size_t partition_row_by_row(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                                 const std::uint8_t* bins, std::uint16_t threshold, bool front_if_greater) {
    return row_by_row(perm, spill, lo, hi, bins, threshold, front_if_greater);
}

std::size_t partition_row_by_row(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                                 const std::uint16_t* bins, std::uint16_t threshold, bool front_if_greater) {
    return row_by_row(perm, spill, lo, hi, bins, threshold, front_if_greater);
}

#if defined(__x86_64__)
namespace {

// Masks of a bin column: each row's bin gathered as the low byte (or two bytes) of a 4-byte
// word and compared at 32 bits, with bins above the threshold to the front (Greater), or those
// at most the threshold (bound > bin, the bound one above the threshold).
template <class Bin, bool Greater>
struct BinMasks {
    const Bin* bins;
    __m256i bound;

    WENDLEMOOR_AVX2_INLINE unsigned full(const std::uint32_t*, __m256i rows) const {
        const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bins), rows, sizeof(Bin));
        const __m256i bin = _mm256_and_si256(words, _mm256_set1_epi32(sizeof(Bin) == 1 ? 0xFF : 0xFFFF));
        const __m256i front = Greater ? _mm256_cmpgt_epi32(bin, bound) : _mm256_cmpgt_epi32(bound, bin);
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(front)));
    }
};

template <class Bin>
WENDLEMOOR_AVX2_INLINE std::size_t blocks_by_bin(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                                 std::size_t hi, const Bin* bins, std::uint16_t threshold,
                                                 bool front_if_greater) {
    if (front_if_greater)
        return block_partition(perm, spill, lo, hi, BinMasks<Bin, true>{bins, _mm256_set1_epi32(threshold)});
    return block_partition(perm, spill, lo, hi, BinMasks<Bin, false>{bins, _mm256_set1_epi32(threshold + 1)});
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

PartitionKernel partition_kernel() {
    return partition_detail::blocks_run() ? PartitionKernel::Blocks : PartitionKernel::RowByRow;
}

}  // namespace wendlemoor
