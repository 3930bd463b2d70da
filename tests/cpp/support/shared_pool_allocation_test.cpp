// A failed allocation while a call of a shared pool registers for helpers reaches that call's
// caller, and leaves the pool and every other call as they were.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "support/thread_pool.hpp"
#include "failing_allocation.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;
using wendlemoor::testing_support::allocation_failed;
using wendlemoor::testing_support::fail_next_allocation_of;

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker may take to come on a loaded machine, and more.
constexpr std::chrono::seconds GENEROUS{20};

// Whether a helper takes an index of a call made now: the caller holds its own index until one
// does (or GENEROUS has passed).
bool a_helper_comes(const ThreadPool& pool) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    const Clock::time_point start = Clock::now();
    pool.parallel_for(2, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) {
            helped = true;
            return;
        }
        while (!helped && Clock::now() - start < GENEROUS) std::this_thread::sleep_for(100us);
    });
    return helped;
}

}  // namespace

// The list of running calls holds one entry per call; its growth is the allocation that fails:
// from no entry (the call is alone) and from one (another call is running).
TEST(SharedPoolAllocation, AFailedRegistrationReachesItsCallerAlone) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 2);
    for (const bool beside_another : {false, true}) {
        SCOPED_TRACE(beside_another ? "beside another call" : "alone");
        auto made = ThreadPool::create(2, ThreadPool::Callers::Many);
        ASSERT_TRUE(made.has_value()) << made.error();
        const ThreadPool& pool = **made;
        std::atomic<bool> other_in{false}, released{false};
        std::atomic<std::size_t> other_ran{0};
        std::thread other;
        if (beside_another) {
            other = std::thread([&] {
                pool.parallel_for(40, [&](std::size_t) {
                    other_in = true;
                    while (!released) std::this_thread::sleep_for(100us);
                    ++other_ran;
                });
            });
            while (!other_in) std::this_thread::sleep_for(1ms);
        }
        // The list's growth: from capacity 0 to 1, or from 1 to 2 entries.
        fail_next_allocation_of(sizeof(std::shared_ptr<int>) * (beside_another ? 2 : 1));
        std::atomic<std::size_t> ran{0};
        EXPECT_THROW(pool.parallel_for(8, [&](std::size_t) { ++ran; }), std::bad_alloc);
        EXPECT_TRUE(allocation_failed());
        fail_next_allocation_of(0);
        released = true;
        if (other.joinable()) other.join();
        if (beside_another) {
            EXPECT_EQ(other_ran.load(), 40u);
        }
        // The pool goes on, its helpers with it, and the list holds no stale entry.
        std::atomic<std::size_t> covered{0};
        pool.parallel_for(100, [&](std::size_t) { ++covered; });
        EXPECT_EQ(covered.load(), 100u);
        EXPECT_TRUE(a_helper_comes(pool)) << "no worker took a helper's index within " << GENEROUS.count() << " s";
    }
}
