#pragma once
// Buffers that start on a page boundary, so that where their bytes fall within a page is set by
// the code, not by the allocator's history (which differs between builds, inputs, and runs of
// the same program whose threads freed memory in another order).
//
// Why it matters: a processor may first compare a load with the stores still in flight by their
// low 12 address bits, and hold the load back on a match (4K aliasing); only a full compare
// later finds there was none. A hot loop whose load and store streams keep a distance close to
// a multiple of the page pays that on nearly every iteration. The tree walk's row partition
// (model/row_partition.hpp) loads bins while it stores row offsets, and at some nodes the two
// advance together; their distance was left to where the bin columns and the row lists
// happened to land. So the bin columns of prediction inputs start on a page, and the walk's row
// lists half a page in (`RowPartitionScratch`).
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace wendlemoor {

inline constexpr std::size_t PAGE_BYTES = 4096;
// Smaller requests take the allocator's own alignment: too short to be read in step with
// anything, and too many (a call of a few rows) to pay for a page each.
inline constexpr std::size_t PAGE_ALIGNED_MIN_BYTES = 256;

template <class T>
struct PageAlignedAllocator {
    using value_type = T;

    PageAlignedAllocator() noexcept = default;
    template <class U>
    PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < PAGE_ALIGNED_MIN_BYTES) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(::operator new(bytes, std::align_val_t{PAGE_BYTES}));
    }

    // `n` is the count given to allocate, so the same size rule picks the matching delete.
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < PAGE_ALIGNED_MIN_BYTES) {
            ::operator delete(p);
        } else {
            ::operator delete(p, std::align_val_t{PAGE_BYTES});
        }
    }

    template <class U>
    bool operator==(const PageAlignedAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using PageAlignedVector = std::vector<T, PageAlignedAllocator<T>>;

}  // namespace wendlemoor
