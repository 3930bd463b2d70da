/*
 * Replaces the program's global new and delete to count live and peak heap bytes and, while a
 * WatchAllocations object has the flag set, to record request sizes and refuse huge ones. The
 * counters are process-wide, so other threads' allocations count too.
 */
#include "allocation_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_total{0};
constexpr std::size_t kRefusedRequest = std::size_t{1} << 30;
constexpr std::size_t kRefusedTotal = std::size_t{1} << 32;

// A failed exchange reloads `seen`, so the loop ends once another thread has stored something as
// large.
void raise_to(std::atomic<std::size_t>& slot, std::size_t value) {
    std::size_t seen = slot.load(std::memory_order_relaxed);
    while (value > seen && !slot.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        if (size > kRefusedRequest) throw std::bad_alloc();
        raise_to(g_largest, size);
        if (g_total.fetch_add(size, std::memory_order_relaxed) + size > kRefusedTotal) throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhaustion here.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // The usable size can be read back from the pointer, so delete subtracts exactly what was
    // added here.
    raise_to(g_peak, g_live += malloc_usable_size(p));
    return p;
}

// The replacement new above allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace wendlemoor::test {

std::size_t live_bytes() { return g_live; }
std::size_t peak_bytes() { return g_peak; }
void reset_peak() { g_peak = g_live.load(); }

WatchAllocations::WatchAllocations() {
    // Both counts restart before watching begins, so scopes share one set.
    g_largest = 0;
    g_total = 0;
    g_watching = true;
}
WatchAllocations::~WatchAllocations() { g_watching = false; }
std::size_t WatchAllocations::largest() const { return g_largest; }
std::size_t WatchAllocations::total() const { return g_total; }

}  // namespace wendlemoor::test
