#pragma once
// Large buffers that a finished call leaves for the next one. A process that predicts big
// inputs one after another would otherwise free tens of megabytes at the end of every call;
// the C library may hand such a block straight back to the system (glibc trims the top of its
// heap once the free space there passes a threshold that follows the sizes freed so far), and
// the next call then faults every page in again, on the thread that fills the buffer. Kept
// buffers are bounded in bytes only: there is a slot for as many buffers as the byte limit can
// hold, so a model reading many features, or several callers at once, keeps all it can. Small
// buffers are left to the allocator.
//
// Lock-free (atomic slots): a forked child, which keeps only the calling thread, takes and gives
// back as its parent did; a buffer that a lost thread held is simply never returned.
#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "support/page_aligned.hpp"

namespace wendlemoor {

// Buffers below this size go back to the allocator at once: it keeps them anyway, and a small
// call should not pay for the slots.
inline constexpr std::size_t SPARE_BUFFER_MIN_BYTES = std::size_t{1} << 18;
// Bytes kept over every element type together.
inline constexpr std::size_t SPARE_BUFFER_MAX_BYTES = std::size_t{64} << 20;

namespace spare_detail {
inline constinit std::atomic<std::size_t> kept_bytes{0};
}

template <class T>
class SpareBuffers {
public:
    // Placed in their pages (support/page_aligned.hpp): the tree walks read these as bin columns.
    using Buffer = StaggeredPageVector<T>;

    // Every kept buffer holds at least SPARE_BUFFER_MIN_BYTES, so the byte limit binds first.
    static constexpr std::size_t SLOTS = SPARE_BUFFER_MAX_BYTES / SPARE_BUFFER_MIN_BYTES;

    // A buffer of n elements whose contents are unspecified (the caller writes every one): the
    // smallest kept buffer that holds n without growing, else a new one. Kept buffers too small
    // for n stay kept for a later, smaller request.
    static Buffer take(std::size_t n) {
        if (n * sizeof(T) >= SPARE_BUFFER_MIN_BYTES) {
            // A slot's capacity may be stale (it is written apart from the pointer), so a taken
            // buffer is checked, and one that does not fit goes back; a few tries, then a new one.
            for (int attempt = 0; attempt < 4; ++attempt) {
                Buffer* kept = claim(n, std::numeric_limits<std::size_t>::max());
                if (!kept) break;
                if (kept->capacity() < n) {
                    keep(kept);
                    continue;
                }
                spare_detail::kept_bytes.fetch_sub(bytes(*kept), std::memory_order_relaxed);
                Buffer buffer = std::move(*kept);
                delete kept;
                // Within the capacity: only elements beyond the kept size are written here.
                buffer.resize(n);
                return buffer;
            }
        }
        return Buffer(n);
    }

    // Keeps `buffer` for a later take when it is large and there is room, making room by
    // freeing kept buffers smaller than it (a process whose inputs grew keeps the sizes it now
    // uses); frees it otherwise.
    static void give_back(Buffer&& buffer) noexcept {
        const std::size_t size = bytes(buffer);
        if (size < SPARE_BUFFER_MIN_BYTES) return;
        std::size_t total = spare_detail::kept_bytes.fetch_add(size, std::memory_order_relaxed) + size;
        // Smaller buffers are freed only when that makes room (as their recorded sizes say).
        if (total > SPARE_BUFFER_MAX_BYTES && bytes_below(buffer.capacity()) < total - SPARE_BUFFER_MAX_BYTES) {
            spare_detail::kept_bytes.fetch_sub(size, std::memory_order_relaxed);
            return;
        }
        while (total > SPARE_BUFFER_MAX_BYTES) {
            Buffer* smaller = claim(0, buffer.capacity());
            if (smaller && smaller->capacity() >= buffer.capacity()) {
                keep(smaller);
                smaller = nullptr;
            }
            if (!smaller) {
                spare_detail::kept_bytes.fetch_sub(size, std::memory_order_relaxed);
                return;
            }
            const std::size_t freed = bytes(*smaller);
            delete smaller;
            total = spare_detail::kept_bytes.fetch_sub(freed, std::memory_order_relaxed) - freed;
        }
        auto* kept = new (std::nothrow) Buffer(std::move(buffer));
        if (!kept) {
            spare_detail::kept_bytes.fetch_sub(size, std::memory_order_relaxed);
            return;
        }
        keep(kept);
    }

private:
    struct Slot {
        std::atomic<Buffer*> buffer{nullptr};
        // The capacity of the buffer last put here, read without taking it.
        std::atomic<std::size_t> capacity{0};
    };

    static std::size_t bytes(const Buffer& buffer) { return buffer.capacity() * sizeof(T); }

    // Takes out the kept buffer of least capacity among those of capacity at least `at_least`
    // and below `below` (by the slots' recorded capacities), or nullptr when there is none. It
    // stays counted in kept_bytes.
    static Buffer* claim(std::size_t at_least, std::size_t below) {
        // Callers binning inputs of one size at once all choose the same first slot. One that
        // loses it takes the next best, for as long as the slots offer one: every buffer lost
        // went to another taker, so this ends. And a scan that finds none looks once more, since
        // a buffer given back meanwhile may have gone into a slot it had passed. Giving up after
        // a few lost races made a new buffer, faulted in anew, beside kept ones of the size.
        bool looked_again = false;
        for (std::size_t attempt = 0; attempt < SLOTS; ++attempt) {
            Slot* best = nullptr;
            std::size_t best_capacity = below;
            for (Slot& slot : slots_) {
                // Most slots are empty: a plain load passes them without writing the cache line.
                if (!slot.buffer.load(std::memory_order_relaxed)) continue;
                const std::size_t capacity = slot.capacity.load(std::memory_order_relaxed);
                if (capacity >= at_least && capacity < best_capacity) {
                    best = &slot;
                    best_capacity = capacity;
                    if (capacity == at_least) break;
                }
            }
            if (!best) {
                if (looked_again) return nullptr;
                looked_again = true;
                continue;
            }
            if (Buffer* kept = best->buffer.exchange(nullptr, std::memory_order_acquire)) return kept;
        }
        return nullptr;
    }

    // Bytes of the kept buffers of capacity below `below`, by the slots' recorded capacities.
    static std::size_t bytes_below(std::size_t below) {
        std::size_t total = 0;
        for (Slot& slot : slots_) {
            if (!slot.buffer.load(std::memory_order_relaxed)) continue;
            const std::size_t capacity = slot.capacity.load(std::memory_order_relaxed);
            if (capacity < below) total += capacity * sizeof(T);
        }
        return total;
    }

    // Puts a counted buffer into an empty slot; frees it (and its count) when there is none.
    static void keep(Buffer* kept) noexcept {
        const std::size_t capacity = kept->capacity();
        for (Slot& slot : slots_) {
            if (slot.buffer.load(std::memory_order_relaxed)) continue;
            Buffer* empty = nullptr;
            // The capacity goes first: a taker that sees the buffer mostly sees its capacity too,
            // and checks the buffer it takes in any case.
            slot.capacity.store(capacity, std::memory_order_relaxed);
            if (slot.buffer.compare_exchange_strong(empty, kept, std::memory_order_release,
                                                    std::memory_order_relaxed))
                return;
        }
        spare_detail::kept_bytes.fetch_sub(bytes(*kept), std::memory_order_relaxed);
        delete kept;
    }

    inline static constinit std::array<Slot, SLOTS> slots_{};
};

}  // namespace wendlemoor
