#pragma once
// The working memory a boosting run's trees grow in, one tree after another.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wendlemoor {

// Memory that trees grow in, kept from one tree to the next (a boosting run grows its trees
// one after another): each tree then finds its row lists and row copies' pages already
// mapped instead of faulting in and zeroing fresh ones. Contents are whatever the previous
// tree left; every user writes before it reads.
class TreeScratch {
public:
    enum Slot : std::size_t {
        RowList,
        Derivatives,
        RowCopy,
        PackedCopy,
        MovedRows,
        MovedDerivatives,
        MoveSources,
        Sides,
        SLOTS
    };
    // Room for n values of the trivially copyable T in `slot`, on a cache-line boundary; it
    // stays valid until the slot is taken again.
    template <class T>
    T* take(Slot slot, std::size_t n) {
        return reinterpret_cast<T*>(bytes(slot, n, sizeof(T)));
    }

private:
    std::uint8_t* bytes(Slot slot, std::size_t n, std::size_t size);

    std::unique_ptr<std::uint8_t[]> owned_[SLOTS];
    std::size_t capacity_[SLOTS] = {};
};

}  // namespace wendlemoor
