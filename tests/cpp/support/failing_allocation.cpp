/*
 * Replaces the program's global operator new and delete with malloc and free, and lets a thread
 * arm one failure by size. The array and nothrow forms of new forward to the plain one, so they
 * meet the same trap.
 */
#include "failing_allocation.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t fail_size = 0;
thread_local bool failed = false;

}  // namespace

namespace wendlemoor::testing_support {

void fail_next_allocation_of(std::size_t bytes) {
    fail_size = bytes;
    failed = false;
}

bool allocation_failed() { return failed; }

}  // namespace wendlemoor::testing_support

void* operator new(std::size_t n) {
    // Zero means disarmed, so a zero-byte request must not match it.
    if (n != 0 && n == fail_size) {
        // Disarmed before the throw: after arming 16, the first 16-byte request fails and the next
        // succeeds.
        fail_size = 0;
        failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhaustion here.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
