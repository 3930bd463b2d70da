// The process's workers help the calls of every shared pool, not of one: two models served at a
// thread limit of 2 share its one worker, and a pool's size still bounds the threads of a call.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/thread_pool.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Spins until `ready` answers true or the deadline passes; returns what it last answered.
template <class Ready>
bool wait_until(Ready&& ready, Clock::time_point deadline) {
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

}  // namespace

// At a limit of 2, two pools, each with a call that holds a turn: the callers block in their
// second index until the one worker has run an index of both calls. The worker goes round the
// calls an index at a time, so when it first takes up the second call, the first still has most
// of its indices left. (With a worker per pool, the second call never saw one; with a worker
// that stayed on its call until it ran out, the first call had none left.)
TEST(SharedWorkers, TheOneWorkerGoesRoundTheCallsOfTwoPools) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 2);
    auto first_pool = ThreadPool::create(2, ThreadPool::Callers::Many);
    auto second_pool = ThreadPool::create(2, ThreadPool::Callers::Many);
    ASSERT_TRUE(first_pool.has_value() && second_pool.has_value());
    ASSERT_EQ((*first_pool)->arenas(), 1u);

    constexpr std::size_t indices = 200;
    const Clock::time_point deadline = Clock::now() + 20s;
    std::array<std::atomic<std::thread::id>, 2> caller{};
    std::array<std::atomic<bool>, 2> caller_past_first{};
    std::array<std::atomic<std::size_t>, 2> started{}, by_worker{};
    std::array<std::atomic<std::size_t>, 2> other_started_at_first_help{};
    std::array<std::atomic<bool>, 2> gate_timed_out{};

    const auto call = [&](std::size_t c, const ThreadPool& pool) {
        caller[c] = std::this_thread::get_id();
        std::atomic<bool> first{true};
        pool.parallel_for(indices, [&](std::size_t) {
            ++started[c];
            if (std::this_thread::get_id() == caller[c].load()) {
                // Past a quantum, the caller takes a turn before its next index.
                if (first.exchange(false)) {
                    std::this_thread::sleep_for(30ms);
                    return;
                }
                caller_past_first[c] = true;
                if (!wait_until([&] { return by_worker[0] > 0 && by_worker[1] > 0; }, deadline))
                    gate_timed_out[c] = true;
                return;
            }
            // The worker: only once both callers hold their turns and wait in an index.
            if (!wait_until([&] { return caller_past_first[0] && caller_past_first[1]; }, deadline)) return;
            if (by_worker[c]++ == 0) other_started_at_first_help[c] = started[1 - c].load();
        });
    };
    std::thread a([&] { call(0, **first_pool); });
    std::thread b([&] { call(1, **second_pool); });
    a.join();
    b.join();

    EXPECT_FALSE(gate_timed_out[0] || gate_timed_out[1]);
    for (std::size_t c : {0u, 1u}) {
        SCOPED_TRACE("call " + std::to_string(c));
        EXPECT_GT(by_worker[c].load(), 0u);
        EXPECT_EQ(started[c].load(), indices);
    }
    // Whichever call the worker took up second, the other still had at least 100 indices left.
    const std::size_t second = other_started_at_first_help[0] > other_started_at_first_help[1] ? 0 : 1;
    EXPECT_LE(other_started_at_first_help[second].load(), indices - 100);
}

// A pool of k threads runs one call on at most k threads however many workers the process has,
// beside another pool's call that may have more.
TEST(SharedWorkers, APoolsThreadsBoundEachOfItsCalls) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 4);
    if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 4)
        GTEST_SKIP() << "needs a thread limit of 4";
    auto small = ThreadPool::create(2, ThreadPool::Callers::Many);
    auto large = ThreadPool::create(4, ThreadPool::Callers::Many);
    ASSERT_TRUE(small.has_value() && large.has_value());

    struct Seen {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<std::size_t> inside{0}, most{0};
    };
    const auto call = [](const ThreadPool& pool, Seen& seen) {
        pool.parallel_for(64, [&](std::size_t) {
            const std::size_t now = ++seen.inside;
            std::size_t most = seen.most.load();
            while (now > most && !seen.most.compare_exchange_weak(most, now)) {
            }
            {
                const std::lock_guard<std::mutex> lock(seen.mutex);
                seen.threads.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(1ms);
            --seen.inside;
        });
    };
    Seen on_small, on_large;
    std::thread s([&] { call(**small, on_small); });
    std::thread l([&] { call(**large, on_large); });
    s.join();
    l.join();
    EXPECT_LE(on_small.most.load(), 2u);
    EXPECT_LE(on_large.most.load(), 4u);
}
