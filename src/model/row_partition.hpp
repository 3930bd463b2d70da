#pragma once
// The partition every chunked tree walk sends its rows through, and the row lists it works in.
//
// A node's rows perm[lo, hi) are split into those that go on to one child (moved to the front,
// in their order) and the others (behind them, also in order). Where a row goes is known only
// once its bin has been loaded and compared, and the place it is stored at depends on where the
// rows before it went. A loop that stores row by row therefore stores at addresses that wait on
// the comparisons just before, and its next loads may run only once the processor lets them pass
// stores whose addresses are not yet known. It does so by guessing, and some processes forbid it:
// where speculative store bypass is disabled (every process under a seccomp filter on older
// kernels, containers among them, and every process on hosts booted with the mitigation on) each
// load waits for the addresses of all stores before it, and the row-by-row loop ran 1.95 to 2.94
// times slower. Where it is allowed, a load that once overtook a store to its own address
// teaches the processor to wait, for a while, and whole processes ran up to 1.8 times slower by
// chance.
//
// So the block kernel works in blocks of 8 rows: a block's rows are loaded and their bins loaded
// and compared into an 8-bit mask, all before the stores of the block ahead of it; the block is
// then stored whole, its front rows compacted by a permutation picked by the mask, at places known
// from the counts of the blocks before. One dependency per block remains (the count of its front
// rows), on a mask computed a block earlier. Walks still visit a tree level by level (a node's
// rows were stored the rest of a level's work earlier), which keeps the guesses right where they
// are made.
//
// Where the bypass is allowed, the row-by-row loop's guesses come true and it is as fast as the
// block kernel on some processors and faster on others (up to 15 % on Intel Ice Lake, whose loads
// cost more), so a process runs the block kernel only where its bypass is disabled: looked up
// once, at its first partition.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "support/page_aligned.hpp"

namespace wendlemoor {


// Rows r of perm[lo, hi) with to_front(r) == 1 go to the front, in their order, the others
// behind them, also in order; returns the end of the front part. to_front returns 0 or 1 so
// that no branch depends on a row: the front part is compacted in place (it never overtakes
// the read position) and the back part goes through `spill` (room for hi - lo rows). The
// reference the block partitions are tested against, and the row-by-row kernel.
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

// Which partition runs: the block kernel where the processor has AVX2 and the process (the
// thread that first partitions) runs with speculative store bypass disabled, else the row-by-row
// loop. Tests force each in turn; nothing else sets it.
enum class PartitionKernel : std::uint8_t { Automatic, Blocks, RowByRow };
void force_partition_kernel(PartitionKernel kernel);
// The kernel that runs now (Blocks or RowByRow).
PartitionKernel partition_kernel();
// Whether this processor can run the block kernel (it has AVX2).
bool block_kernel_runs_here();

namespace partition_detail {

// 1 where the block kernel runs, 0 where it does not, -1 before the first look at the processor.
extern std::atomic<int> blocks_state;
int look_at_processor();

inline bool blocks_run() {
    const int state = blocks_state.load(std::memory_order_relaxed);
    return (state < 0 ? look_at_processor() : state) != 0;
}

struct CompressLanes {
    std::uint8_t lanes[256][8];
};

// Row `mask` lists the rows of a block in stored order: those whose mask bit is set, in order,
// then the others, in order.
constexpr CompressLanes make_compress_lanes() {
    CompressLanes table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned n = 0;
        for (unsigned j = 0; j < 8; ++j)
            if (mask >> j & 1u) table.lanes[mask][n++] = static_cast<std::uint8_t>(j);
        for (unsigned j = 0; j < 8; ++j)
            if (!(mask >> j & 1u)) table.lanes[mask][n++] = static_cast<std::uint8_t>(j);
    }
    return table;
}

alignas(64) inline constexpr CompressLanes COMPRESS_LANES = make_compress_lanes();

// Ranges of at least 8 rows by bins (row_partition.cpp): the block kernel, built for AVX2 and
// called only where it runs.
#if defined(__x86_64__)
std::size_t partition_blocks(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                             const std::uint8_t* bins, std::uint16_t threshold, bool front_if_greater);
std::size_t partition_blocks(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                             const std::uint16_t* bins, std::uint16_t threshold, bool front_if_greater);
#endif

}  // namespace partition_detail

#if defined(__x86_64__)
namespace partition_detail {

#define WENDLEMOOR_AVX2 __attribute__((target("avx2,popcnt")))
#define WENDLEMOOR_AVX2_INLINE __attribute__((target("avx2,popcnt"), always_inline)) inline

// The block's rows whose mask bit is set, in order, then the others: compress(rows, mask) puts
// its front rows first, compress(rows, ~mask) its back rows.
WENDLEMOOR_AVX2_INLINE __m256i compress(__m256i rows, unsigned mask) {
    const __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS_LANES.lanes[mask])));
    return _mm256_permutevar8x32_epi32(rows, lanes);
}


// The block partition of a range of at least 8 rows. masks.full(rows) gives the front
// mask of the 8 rows at `rows`.
template <class Masks>
WENDLEMOOR_AVX2_INLINE std::size_t block_partition(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                            std::size_t hi, const Masks& masks) {
    // Each block's front rows are stored at perm + front: the 8 lanes written end at most at the
    // block's own end, whose rows are loaded already, and the next block is loaded before them.
    // Its back rows go to spill + back, and come behind the front part at the end. A range that
    // is not a multiple of 8 starts with a block of its first len % 8 rows.
    std::size_t front = lo;
    std::size_t back = 0;
    std::size_t k = lo;
    __m256i rows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(perm + k));
    unsigned mask = masks.full(perm + k);
    const std::size_t width = (hi - lo) % 8;
    if (width != 0) {
        mask &= (1u << width) - 1;
        k += width;
        const __m256i next_rows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(perm + k));
        const unsigned next_mask = masks.full(perm + k);
        const auto n = static_cast<unsigned>(__builtin_popcount(mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(perm + front), compress(rows, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(spill + back), compress(rows, ~mask & 0xFFu));
        front += n;
        back += width - n;
        rows = next_rows;
        mask = next_mask;
    }
    k += 8;
    while (true) {
        __m256i next_rows = rows;
        unsigned next_mask = 0;
        const bool more = k < hi;
        if (more) {
            next_rows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(perm + k));
            next_mask = masks.full(perm + k);
        }
        const auto n = static_cast<unsigned>(__builtin_popcount(mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(perm + front), compress(rows, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(spill + back), compress(rows, ~mask & 0xFFu));
        front += n;
        back += 8 - n;
        if (!more) break;
        rows = next_rows;
        mask = next_mask;
        k += 8;
    }
    // The back part behind the front part: 8 rows at a time, the last 8 overlapping the ones
    // before (a shorter part row by row, since nothing past hi may be written).
    std::uint32_t* to = perm + front;
    if (back < 8) {
        for (std::size_t j = 0; j < back; ++j) to[j] = spill[j];
    } else {
        for (std::size_t j = 0; j + 8 < back; j += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + j), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(spill + j)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + back - 8),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(spill + back - 8)));
    }
    return front;
}

// Masks of any test, asked row by row.
template <class ToFront>
struct TestMasks {
    const ToFront& to_front;
    WENDLEMOOR_AVX2_INLINE unsigned full(const std::uint32_t* rows) const {
        unsigned mask = 0;
        for (std::size_t j = 0; j < 8; ++j) mask |= static_cast<unsigned>(to_front(rows[j])) << j;
        return mask;
    }
};

template <class ToFront>
WENDLEMOOR_AVX2 std::size_t partition_blocks_by(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                                std::size_t hi, const ToFront& to_front) {
    return block_partition(perm, spill, lo, hi, TestMasks<ToFront>{to_front});
}

}  // namespace partition_detail
#endif

// A range of fewer than 8 rows: every row is read and tested before any is stored, and each is
// stored at the place its turn in the stored order gives, so no store address waits on a test.
template <class ToFront>
inline std::size_t partition_few_rows(std::uint32_t* perm, std::size_t lo, std::size_t hi, ToFront&& to_front) {
    const std::size_t len = hi - lo;
    if (len == 1) return lo + to_front(perm[lo]);
    std::uint32_t rows[8];
    unsigned mask = 0;
    for (std::size_t j = 0; j < len; ++j) {
        rows[j] = perm[lo + j];
        mask |= static_cast<unsigned>(to_front(rows[j])) << j;
    }
    const std::uint8_t* order = partition_detail::COMPRESS_LANES.lanes[mask];
    for (std::size_t j = 0; j < len; ++j) perm[lo + j] = rows[order[j]];
    return lo + static_cast<std::size_t>(std::popcount(mask));
}

// The rows r of perm[lo, hi) whose bin bins[r] is above `threshold` go to the front when
// `front_if_greater`, those at most `threshold` otherwise; stable, as `stable_partition_rows`.
// `bins` points at the chunk's first row. The row-by-row kernel, whichever is chosen.
template <class Bin>
inline std::size_t partition_rows_by_bin_one_by_one(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                                    std::size_t hi, const Bin* bins, std::uint16_t threshold,
                                                    bool front_if_greater) {
    const unsigned front_greater = front_if_greater ? 1u : 0u;
    return stable_partition_rows(perm, spill, lo, hi, [&](std::uint32_t r) -> std::size_t {
        const unsigned greater = threshold < bins[r] ? 1u : 0u;
        return (greater ^ front_greater ^ 1u) & 1u;
    });
}

// The same through the chosen kernel.
template <class Bin>
inline std::size_t partition_rows_by_bin(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                                         const Bin* bins, std::uint16_t threshold, bool front_if_greater) {
    static_assert(std::is_same_v<Bin, std::uint8_t> || std::is_same_v<Bin, std::uint16_t>);
#if defined(__x86_64__)
    if (partition_detail::blocks_run()) {
        if (hi - lo >= 8)
            return partition_detail::partition_blocks(perm, spill, lo, hi, bins, threshold, front_if_greater);
        const unsigned front_greater = front_if_greater ? 1u : 0u;
        return partition_few_rows(perm, lo, hi, [&](std::uint32_t r) -> std::size_t {
            return ((threshold < bins[r] ? 1u : 0u) ^ front_greater ^ 1u) & 1u;
        });
    }
#endif
    return partition_rows_by_bin_one_by_one(perm, spill, lo, hi, bins, threshold, front_if_greater);
}

// The same for any test of a row (to_front(r) is 0 or 1; it is asked of the rows of the range
// only): with the block kernel, blocks of 8 rows tested one by one, then stored as above.
template <class ToFront>
inline std::size_t partition_rows_by(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                                     ToFront&& to_front) {
#if defined(__x86_64__)
    if (partition_detail::blocks_run()) {
        if (hi - lo < 8) return partition_few_rows(perm, lo, hi, to_front);
        return partition_detail::partition_blocks_by(perm, spill, lo, hi, to_front);
    }
#endif
    return stable_partition_rows(perm, spill, lo, hi, to_front);
}

// Calls f(r) for every row r of rows[0, count), in order. LoadsFirst: the row numbers are read
// 4 at a time into registers, before any store f makes, so that a leaf's writes out[r] have
// their addresses at once and the next rows' loads need not wait for them; else one by one.
template <bool LoadsFirst = true, class F>
inline void for_each_row(const std::uint32_t* rows, std::size_t count, F&& f) {
    if constexpr (!LoadsFirst) {
        for (std::size_t i = 0; i < count; ++i) f(rows[i]);
        return;
    }
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::uint32_t r0 = rows[i];
        const std::uint32_t r1 = rows[i + 1];
        const std::uint32_t r2 = rows[i + 2];
        const std::uint32_t r3 = rows[i + 3];
        f(r0);
        f(r1);
        f(r2);
        f(r3);
    }
    for (; i < count; ++i) f(rows[i]);
}

// The row lists of a partitioned walk over up to a chunk of rows, in one page-aligned block:
// perm (the row offsets, 0 .. len - 1 after `reset`) and spill, each starting half a page into
// a page. The prediction inputs' bin columns start 64 to 1,024 bytes into a page
// (support/page_aligned.hpp) and a chunk starts at a multiple of 4,096 rows, so the bin of a
// chunk's row r lies that lead plus r (two-byte bins: 2r) bytes into a page in every process.
// At a node whose rows thin out as fast as its stores advance (a root sending a quarter of its
// rows back, a child of the root holding half the rows and sending half of them on), the bin
// loads and the row stores move forward together, and their distance hardly changes over the
// node; down the left of a tree, where the rows start at perm[0] and spill[0], it starts at the
// lists' distance from the columns. Half a page keeps that between a quarter and half a page
// from a multiple of the page, in every process, where the addresses the allocator happened to
// give could put it next to one.
class RowPartitionScratch {
public:
    // Sizes the lists for `len` rows and sets perm to 0 .. len - 1.
    void reset(std::size_t len) {
        const std::size_t list = (len + PAGE_WORDS - 1) / PAGE_WORDS * PAGE_WORDS;
        const std::size_t words = HALF_PAGE_WORDS + 2 * list;
        if (block_.size() < words) block_.resize(words);
        perm_ = block_.data() + HALF_PAGE_WORDS;
        spill_ = perm_ + list;
        for (std::size_t k = 0; k < len; ++k) perm_[k] = static_cast<std::uint32_t>(k);
    }

    std::uint32_t* perm() { return perm_; }
    std::uint32_t* spill() { return spill_; }

private:
    static constexpr std::size_t PAGE_WORDS = PAGE_BYTES / sizeof(std::uint32_t);
    static constexpr std::size_t HALF_PAGE_WORDS = PAGE_WORDS / 2;

    PageAlignedVector<std::uint32_t> block_;
    std::uint32_t* perm_ = nullptr;
    std::uint32_t* spill_ = nullptr;
};

}  // namespace wendlemoor
