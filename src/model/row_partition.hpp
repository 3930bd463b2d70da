#pragma once
// The branch-free stable partition every chunked tree walk sends its rows through, and the row
// lists it works in.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "support/page_aligned.hpp"

namespace wendlemoor {

// Rows r of perm[lo, hi) with to_front(r) == 1 go to the front, in their order, the others
// behind them, also in order; returns the end of the front part. to_front returns 0 or 1 so
// that no branch depends on a row: the front part is compacted in place (it never overtakes
// the read position) and the back part goes through `spill` (room for hi - lo rows).
//
// Its speed rests on the processor letting each row's loads run ahead of the stores before
// them, whose addresses (perm[front], spill[back]) wait on the tests of the rows before: the
// loop runs about twice as slow where loads must wait (with speculative store bypass disabled
// for the process, every call of a 256-row walk took 2.0 ms instead of 1.0). The processor
// guesses per load whether it may; a load that ran ahead of a store to its own address teaches
// it to wait, for a while. Such a load is a node's first rows read while its parent's stores of
// those very rows are still in flight, which a depth-first walk does at every node. A process
// then ran whole stretches of calls, or all of them, up to 1.8 times slower, by chance (the
// same process image, at the same addresses, was slow in one run and not the next). So the
// walks that use this partition (model/walk.hpp, infer/runtime/batch.cpp) visit a tree level
// by level: a node's rows were stored the rest of a level's work earlier, out of flight.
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
