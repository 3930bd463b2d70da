#pragma once
// Large buffers that a finished call leaves for the next one. A process that predicts big
// inputs one after another would otherwise free tens of megabytes at the end of every call;
// the C library may hand such a block straight back to the system (glibc trims the top of its
// heap once the free space there passes a threshold that follows the sizes freed so far), and
// the next call then faults every page in again, on the thread that fills the buffer. Kept
// buffers are bounded in count and in bytes, and small ones are left to the allocator.
//
// Lock-free (a few atomic slots): a forked child, which keeps only the calling thread, takes
// and gives back as its parent did; a buffer that a lost thread held is simply never returned.
#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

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
    // A buffer of n elements whose contents are unspecified (the caller writes every one): a
    // kept buffer that holds n without growing, else a new one.
    static std::vector<T> take(std::size_t n) {
        if (n * sizeof(T) >= SPARE_BUFFER_MIN_BYTES) {
            for (auto& slot : slots_) {
                std::vector<T>* kept = slot.exchange(nullptr, std::memory_order_acquire);
                if (!kept) continue;
                spare_detail::kept_bytes.fetch_sub(bytes(*kept), std::memory_order_relaxed);
                // One too small is dropped: the buffer this call gives back replaces it.
                std::vector<T> buffer = std::move(*kept);
                delete kept;
                if (buffer.capacity() < n) continue;
                // Within the capacity: only elements beyond the kept size are written here.
                buffer.resize(n);
                return buffer;
            }
        }
        return std::vector<T>(n);
    }

    // Keeps `buffer` for a later take when it is large and there is room; frees it otherwise.
    static void give_back(std::vector<T>&& buffer) noexcept {
        const std::size_t size = bytes(buffer);
        if (size < SPARE_BUFFER_MIN_BYTES) return;
        if (spare_detail::kept_bytes.fetch_add(size, std::memory_order_relaxed) + size > SPARE_BUFFER_MAX_BYTES) {
            spare_detail::kept_bytes.fetch_sub(size, std::memory_order_relaxed);
            return;
        }
        auto* kept = new (std::nothrow) std::vector<T>(std::move(buffer));
        if (kept) {
            for (auto& slot : slots_) {
                std::vector<T>* empty = nullptr;
                if (slot.compare_exchange_strong(empty, kept, std::memory_order_release, std::memory_order_relaxed))
                    return;
            }
            delete kept;
        }
        spare_detail::kept_bytes.fetch_sub(size, std::memory_order_relaxed);
    }

private:
    static std::size_t bytes(const std::vector<T>& buffer) { return buffer.capacity() * sizeof(T); }

    static constexpr std::size_t SLOTS = 16;
    inline static constinit std::array<std::atomic<std::vector<T>*>, SLOTS> slots_{};
};

}  // namespace wendlemoor
