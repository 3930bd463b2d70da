/*
 * Replaces the global operator new and delete of the test program. Each block stores its requested
 * size in front of the pointer handed out, so delete can subtract what new added.
 */
#include "allocation_count.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace wendlemoor::test {

std::atomic<bool> tracking{false};
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

}  // namespace wendlemoor::test

namespace {
// Only a size_t is stored here; 16 bytes rather than 8 keep the returned pointer on a 16-byte
// boundary when malloc's is.
constexpr std::size_t HEADER = 16;
}  // namespace

using wendlemoor::test::live_bytes;
using wendlemoor::test::peak_bytes;
using wendlemoor::test::tracking;

void* operator new(std::size_t n) {
    auto* block = static_cast<unsigned char*>(std::malloc(n + HEADER));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = n;
    if (tracking.load(std::memory_order_relaxed)) {
        const long long now = live_bytes += static_cast<long long>(n);
        long long peak = peak_bytes.load();
        // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
        // value.
        while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
        }
    }
    return block + HEADER;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - HEADER;
    if (tracking.load(std::memory_order_relaxed)) live_bytes -= static_cast<long long>(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
