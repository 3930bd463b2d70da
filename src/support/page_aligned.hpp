#pragma once
// Buffers placed at a chosen distance past a page boundary, so that where their bytes fall
// within a page is set by the code, not by the allocator's history (which differs between
// builds, inputs, and runs of the same program whose threads freed memory in another order).
//
// Why it matters: a processor may first compare a load with the stores still in flight by their
// low 12 address bits, and hold the load back on a match (4K aliasing); only a full compare
// later finds there was none. A hot loop whose load and store streams keep a distance close to
// a multiple of the page pays that on nearly every iteration. The tree walk's row partition
// (model/row_partition.hpp) loads bins while it stores row offsets, and at some nodes the two
// advance together; their distance was left to where the bin columns and the row lists
// happened to land. So the walk's row lists start half a page in (`PageAlignedVector`), and
// the bin columns of prediction inputs 64 to 1,024 bytes past a page (`StaggeredPageVector`):
// between a quarter and half a page from the lists, in every process. (That a process ran the
// walk slower for long stretches, by chance, was another matter, not of placement: the same
// addresses were slow in one run and not in the next; model/row_partition.hpp.)
//
// The columns' leads differ from one allocation to the next (sixteen in turn), since binning
// writes a block of rows into every column in turn: columns that all started at one place in
// their pages would map those writes to the same few cache sets, and evict each other and the
// block being read (28 columns were 8 % slower that way).
//
// The memory comes from the ordinary allocator, with room to move the start: the C library's
// aligned allocation handles large blocks differently (a process freeing and asking again for
// 64 columns of 2 MB each got every page faulted in anew on each call), and the offset to the
// block's start is kept just below the address handed out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace wendlemoor {

inline constexpr std::size_t PAGE_BYTES = 4096;
// Smaller requests take the allocator's own placement: too short to be read in step with
// anything, and too many (a call of a few rows) to pay for a page each.
inline constexpr std::size_t PAGE_ALIGNED_MIN_BYTES = 256;
// A staggered buffer starts LEAD_STEP_BYTES times 1 to LEAD_STEPS bytes past a page.
inline constexpr std::size_t LEAD_STEP_BYTES = 64;
inline constexpr std::size_t LEAD_STEPS = 16;

namespace page_detail {

inline constexpr std::size_t MAX_LEAD = LEAD_STEP_BYTES * LEAD_STEPS;
inline constexpr std::size_t EXTRA = PAGE_BYTES + sizeof(std::size_t) + MAX_LEAD;
inline constinit std::atomic<unsigned> next_lead{0};

inline std::size_t staggered_lead() {
    return LEAD_STEP_BYTES * (1 + next_lead.fetch_add(1, std::memory_order_relaxed) % LEAD_STEPS);
}

// `bytes` at `lead` bytes past a page boundary.
inline void* place(std::size_t bytes, std::size_t lead) {
    if (bytes > std::numeric_limits<std::size_t>::max() - EXTRA) throw std::bad_array_new_length();
    char* const raw = static_cast<char*>(::operator new(bytes + EXTRA));
    const auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(std::size_t);
    const std::uintptr_t page = (start + PAGE_BYTES - 1) & ~std::uintptr_t{PAGE_BYTES - 1};
    const std::size_t offset = page - reinterpret_cast<std::uintptr_t>(raw) + lead;
    std::memcpy(raw + offset - sizeof offset, &offset, sizeof offset);
    return raw + offset;
}

inline void release(void* p) noexcept {
    std::size_t offset;
    std::memcpy(&offset, static_cast<char*>(p) - sizeof offset, sizeof offset);
    ::operator delete(static_cast<char*>(p) - offset);
}

}  // namespace page_detail

template <class T, bool Staggered>
struct PagePlacedAllocator {
    static_assert(alignof(T) <= LEAD_STEP_BYTES);
    using value_type = T;
    template <class U>
    struct rebind {
        using other = PagePlacedAllocator<U, Staggered>;
    };

    PagePlacedAllocator() noexcept = default;
    template <class U>
    PagePlacedAllocator(const PagePlacedAllocator<U, Staggered>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < PAGE_ALIGNED_MIN_BYTES) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(page_detail::place(bytes, Staggered ? page_detail::staggered_lead() : 0));
    }

    // `n` is the count given to allocate, so the same size rule picks the matching release.
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < PAGE_ALIGNED_MIN_BYTES) {
            ::operator delete(p);
        } else {
            page_detail::release(p);
        }
    }

    template <class U>
    bool operator==(const PagePlacedAllocator<U, Staggered>&) const noexcept {
        return true;
    }
};

// Starts on a page.
template <class T>
using PageAlignedVector = std::vector<T, PagePlacedAllocator<T, false>>;
// Starts 64 to 1,024 bytes past a page, a different lead for each allocation in turn.
template <class T>
using StaggeredPageVector = std::vector<T, PagePlacedAllocator<T, true>>;

}  // namespace wendlemoor
