// Callers sharing one pool (an optimized model's predictions): when they run at once and when
// they take turns, what a short call waits for, how many helpers are queued, and a call that a
// fork interrupts.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/panic.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "forked_child.hpp"

using namespace wendlemoor;
using wendlemoor::testing_support::wait_for_child;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Callers sharing a pool (an optimized model's predictions). A call runs at once; once it has
// run for a quantum it takes a turn, and as many hold one as the thread library allows threads:
// a long call beyond them waits, running none of its indices, and one whose stop is raised while
// it waits gets out at once (its work runs without a turn, skipping what it checks). Short calls,
// and calls made from inside the pool's own work, run while every turn is held. Every caller's
// indices run once each, and a panic on any thread reaches its caller, the pool going on.
TEST(ThreadPool, LongCallsTakeTurnsWhileShortOnesRunAtOnce) {
    for (const std::size_t limit : {1, 2, 4}) {
        SCOPED_TRACE("thread limit " + std::to_string(limit));
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, limit);
        testing::internal::CaptureStderr();
        {
            auto made = ThreadPool::create(8, ThreadPool::Callers::Many);
            ASSERT_TRUE(made.has_value()) << made.error();
            const ThreadPool& pool = **made;
            EXPECT_EQ(pool.threads(), 8u);
            // One arena, of the helpers, shared by every caller; none when one thread may run.
            const std::size_t arenas = limit > 1 ? 1 : 0;
            EXPECT_EQ(pool.arenas(), arenas);

            // A long call: its caller's first index outlasts the quantum, so the caller asks for
            // a turn after it; every later index (and any a helper takes) blocks until released.
            // More indices than helpers, so some are left for the caller to claim.
            std::atomic<bool> released{false};
            const std::size_t indices = 16;
            auto long_call = [&](std::atomic<std::size_t>& started, const StopSignal* stop) {
                const std::thread::id caller = std::this_thread::get_id();
                std::atomic<bool> first{true};
                pool.parallel_for(indices, [&](std::size_t) {
                    if (stop_requested(stop)) return;
                    ++started;
                    if (std::this_thread::get_id() == caller && first.exchange(false)) {
                        std::this_thread::sleep_for(30ms);
                        return;
                    }
                    while (!released) std::this_thread::sleep_for(100us);
                });
            };
            // `limit` long calls come to hold every turn, their work blocked.
            std::vector<std::atomic<std::size_t>> busy_started(limit);
            std::vector<std::thread> busy;
            for (std::size_t c = 0; c < limit; ++c) busy.emplace_back([&, c] { long_call(busy_started[c], nullptr); });
            // Each has run its first index and claimed its second (with the helpers, blocked).
            const auto settled = [&] {
                std::size_t total = 0;
                for (const auto& started : busy_started) total += started;
                return total;
            };
            while (settled() < 2 * limit + (limit - 1)) std::this_thread::sleep_for(1ms);

            // One more long call runs its first index, then waits for a turn and runs nothing.
            std::atomic<std::size_t> late_started{0};
            std::thread late([&] { long_call(late_started, nullptr); });
            std::this_thread::sleep_for(150ms);
            EXPECT_EQ(late_started.load(), 1u);

            // A long call whose stop is raised while it waits gets out while every turn is
            // still held, on its own thread; the work it skips by its own check.
            {
                std::atomic<bool> raise{false};
                std::atomic<std::size_t> started{0};
                std::atomic<bool> returned{false};
                std::thread stopped([&] {
                    const StopSignal stop(StopCheck{[](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); },
                                                    &raise});
                    const ScopedStop scoped(stop);
                    long_call(started, &stop);
                    EXPECT_TRUE(stop.raised());
                    returned = true;
                });
                // However long a loaded machine takes to start it, the call is inside its first index
                // before the stop is raised.
                for (const Clock::time_point start = Clock::now(); started == 0 && Clock::now() - start < 20s;)
                    std::this_thread::sleep_for(1ms);
                ASSERT_EQ(started.load(), 1u) << "the stopped call's thread was not scheduled within 20 s";
                EXPECT_FALSE(returned.load());
                const Clock::time_point raised_at = Clock::now();
                raise = true;
                while (!returned && Clock::now() - raised_at < 20s) std::this_thread::sleep_for(1ms);
                ASSERT_TRUE(returned.load()) << "the raised stop never reached the call: it waited out its long index";
                // The index is far longer; a check falls due every 50 ms, and a loaded machine may
                // keep the thread from a CPU for a few hundred.
                EXPECT_LT(Clock::now() - raised_at, 2s) << "the raised stop reached the call only after seconds";
                stopped.join();
                EXPECT_EQ(started.load(), 1u);
            }

            // Short calls run meanwhile, and so do calls made inside a call.
            std::atomic<std::size_t> short_ran{0};
            pool.parallel_for(5, [&](std::size_t) {
                pool.parallel_for(3, [&](std::size_t) { ++short_ran; });
            });
            EXPECT_EQ(short_ran.load(), 15u);
            EXPECT_EQ(late_started.load(), 1u);

            released = true;
            for (auto& caller : busy) caller.join();
            late.join();
            EXPECT_EQ(late_started.load(), indices);

            // Many callers at once, each covering its own indices once, some calling the pool
            // again from inside their work.
            std::vector<std::vector<int>> seen(limit + 3, std::vector<int>(3000));
            std::vector<std::thread> callers;
            for (auto& mine : seen) {
                callers.emplace_back([&pool, &mine] {
                    for (int round = 0; round < 20; ++round) {
                        pool.parallel_chunks(mine.size(), 64, [&](std::size_t b, std::size_t e) {
                            if (b % 1024 == 0) {
                                pool.parallel_for(e - b, [&](std::size_t i) { ++mine[b + i]; });
                                return;
                            }
                            for (std::size_t i = b; i < e; ++i) ++mine[i];
                        });
                    }
                });
            }
            for (auto& caller : callers) caller.join();
            for (const auto& mine : seen) {
                EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [](int h) { return h == 20; }));
            }

            EXPECT_THROW(pool.parallel_for(10, [](std::size_t i) { if (i == 3) panic("boom"); }), Panic);
            std::atomic<std::size_t> covered{0};
            pool.parallel_for(100, [&](std::size_t) { ++covered; });
            EXPECT_EQ(covered.load(), 100u);
            EXPECT_EQ(pool.arenas(), arenas);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// A turn held for a quantum is handed on to a long call that waits; a call whose indices are all
// claimed keeps or gives back its turn, and never queues again behind a waiting call.
TEST(ThreadPool, ACallHandsItsTurnOnAfterAQuantumButNeverAfterItsLastIndex) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 1);
    auto made = ThreadPool::create(4, ThreadPool::Callers::Many);
    ASSERT_TRUE(made.has_value()) << made.error();
    const ThreadPool& pool = **made;
    {
        // Two long calls of 400 indices of 2 ms: the second runs well beyond its first quantum
        // while the first still has most of its indices left.
        std::atomic<std::size_t> first_done{0}, second_done{0};
        std::thread first([&] {
            pool.parallel_for(400, [&](std::size_t) {
                std::this_thread::sleep_for(2ms);
                ++first_done;
            });
        });
        while (first_done < 20) std::this_thread::sleep_for(1ms);
        std::thread second([&] {
            pool.parallel_for(400, [&](std::size_t) {
                std::this_thread::sleep_for(2ms);
                ++second_done;
            });
        });
        for (const Clock::time_point start = Clock::now(); second_done < 40 && Clock::now() - start < 20s;)
            std::this_thread::sleep_for(1ms);
        EXPECT_GE(second_done.load(), 40u) << "the second call ran fewer than 40 indices in 20 s";
        EXPECT_LT(first_done.load(), 400u) << "the second call ran its indices only once the first had ended";
        first.join();
        second.join();
    }
    {
        // A call whose last index takes 30 ms, beside a waiting call with an index of 1 s ahead:
        // it returns once its own indices are done. The other call reaches its turn (after its
        // first index, past the quantum) only once the shorter one runs its last index, so the
        // shorter one holds the turn, or needs none, whatever order the threads are run in.
        std::atomic<bool> short_began{false}, short_last_began{false};
        Clock::duration short_took{};
        std::thread shorter([&] {
            const Clock::time_point start = Clock::now();
            pool.parallel_for(2, [&](std::size_t i) {
                short_began = true;
                if (i == 1) short_last_began = true;
                std::this_thread::sleep_for(i == 0 ? 25ms : 30ms);
            });
            short_took = Clock::now() - start;
        });
        while (!short_began) std::this_thread::sleep_for(100us);
        pool.parallel_for(2, [&](std::size_t i) {
            if (i == 0) {
                while (!short_last_began) std::this_thread::sleep_for(100us);
                std::this_thread::sleep_for(25ms);  // past the quantum: it asks for a turn next
            } else {
                std::this_thread::sleep_for(1000ms);
            }
        });
        shorter.join();
        // It would take the other call's 1 s index if it waited for it.
        EXPECT_LT(short_took, 800ms) << "the shorter call waited for the other call's long index";
    }
}

// A short call beside long ones that take every turn finishes before they have run more than
// about a quantum's worth of their indices.
TEST(ThreadPool, AShortCallBesideLongOnesFinishesWithinAQuantumOfTheirIndices) {
    for (const std::size_t limit : {1, 2}) {
        SCOPED_TRACE("thread limit " + std::to_string(limit));
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, limit);
        auto made = ThreadPool::create(4, ThreadPool::Callers::Many);
        ASSERT_TRUE(made.has_value()) << made.error();
        const ThreadPool& pool = **made;
        std::atomic<std::size_t> long_done{0};  // indices of 2 ms each
        std::vector<std::thread> long_callers;
        for (std::size_t c = 0; c < limit + 2; ++c) {
            long_callers.emplace_back([&] {
                pool.parallel_for(400, [&](std::size_t) {
                    std::this_thread::sleep_for(2ms);
                    ++long_done;
                });
            });
        }
        std::this_thread::sleep_for(100ms);  // past their first quanta: they take turns now
        // The short call's own indices take no time, so whatever the long calls run meanwhile
        // is time it waited: under a quantum (10 of their indices for each thread running them,
        // callers and helpers), however slow a loaded or instrumented machine makes it.
        const std::size_t before = long_done;
        std::atomic<std::size_t> short_ran{0};
        pool.parallel_for(8, [&](std::size_t) { ++short_ran; });
        const std::size_t during = long_done - before;
        EXPECT_EQ(short_ran.load(), 8u);
        EXPECT_LT(during, 10 * (2 * limit - 1));
        for (auto& caller : long_callers) caller.join();
        EXPECT_EQ(long_done.load(), 400 * (limit + 2));
    }
}

// Helpers are queued only for workers that can take them: a million calls while the one worker
// is held up queue nothing that grows.
TEST(ThreadPool, QueuedHelpersStayBoundedWhileTheWorkersAreBusy) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 2);
    auto made = ThreadPool::create(2, ThreadPool::Callers::Many);
    ASSERT_TRUE(made.has_value()) << made.error();
    const ThreadPool& pool = **made;
    ASSERT_EQ(pool.arenas(), 1u);
    std::atomic<bool> helper_in{false}, released{false};
    std::thread blocker([&] {
        const std::thread::id caller = std::this_thread::get_id();
        pool.parallel_for(2, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) {
                const Clock::time_point deadline = Clock::now() + 10s;
                while (!helper_in && Clock::now() < deadline) std::this_thread::sleep_for(100us);
                return;
            }
            helper_in = true;
            while (!released) std::this_thread::sleep_for(100us);
        });
    });
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!helper_in && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(helper_in.load());

    const std::size_t heap_before = mallinfo2().uordblks;
    std::size_t ran = 0;
    for (int call = 0; call < 1'000'000; ++call) pool.parallel_for(2, [&](std::size_t) { ++ran; });
    const std::size_t heap_after = mallinfo2().uordblks;
    released = true;
    blocker.join();
    EXPECT_EQ(ran, 2'000'000u);
    EXPECT_LT(heap_after, heap_before + (std::size_t{16} << 20));
}

// A call forked in the middle (a signal handler that forks, run by the caller's stop check): the
// child, which keeps only the calling thread, finishes the call with every index's result, the
// ones the lost helpers had claimed run again; it takes no lock the parent's threads held, and
// never waits for a turn. The parent's call finishes as well.
TEST(ThreadPool, AForkedChildFinishesTheCallItWasForkedIn) {
    enum class When { Running, WaitingForATurn };
    for (const When when : {When::Running, When::WaitingForATurn}) {
        SCOPED_TRACE(when == When::Running ? "while running" : "while waiting for a turn");
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 2);
        auto made = ThreadPool::create(4, ThreadPool::Callers::Many);
        ASSERT_TRUE(made.has_value()) << made.error();
        const ThreadPool& pool = **made;
        std::atomic<bool> released{false};
        std::atomic<std::size_t> blocked{0};

        // Calls that take both turns: a first index past the quantum on the caller's thread,
        // then every index blocked until released (the one helper's too).
        std::atomic<std::size_t> holding{0};
        std::vector<std::thread> holders;
        if (when == When::WaitingForATurn) {
            for (int h = 0; h < 2; ++h) {
                holders.emplace_back([&] {
                    const std::thread::id caller = std::this_thread::get_id();
                    std::atomic<bool> first{true};
                    pool.parallel_for(16, [&](std::size_t) {
                        if (std::this_thread::get_id() == caller) {
                            if (first.exchange(false)) {
                                std::this_thread::sleep_for(30ms);
                                return;
                            }
                            ++holding;
                        }
                        while (!released) std::this_thread::sleep_for(100us);
                    });
                });
            }
            const Clock::time_point deadline = Clock::now() + 10s;
            while (holding < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(holding.load(), 2u);
        }

        std::vector<int> results(64, 0);
        // Written by the forking thread while this one waits for it.
        std::atomic<pid_t> child{-1};
        {
            // The forking call: on its own thread, so that the gtest thread stays the parent's.
            std::thread forking([&] {
                const std::thread::id caller = std::this_thread::get_id();
                std::atomic<bool> first{true};
                struct Fork {
                    std::atomic<pid_t>* child;
                    std::atomic<bool>* armed;
                };
                std::atomic<bool> armed{when == When::WaitingForATurn};
                Fork fork_state{&child, &armed};
                const StopSignal stop(StopCheck{
                    [](void* state) {
                        auto* s = static_cast<Fork*>(state);
                        if (s->armed->exchange(false)) *s->child = fork();
                        return false;
                    },
                    &fork_state});
                const ScopedStop scoped(stop);
                pool.parallel_for(results.size(), [&](std::size_t i) {
                    if (std::this_thread::get_id() != caller) {
                        ++blocked;  // a helper: held up until after the fork
                        while (!released) std::this_thread::sleep_for(100us);
                    } else if (first.exchange(false)) {
                        if (when == When::Running) {
                            const Clock::time_point deadline = Clock::now() + 10s;
                            while (blocked == 0 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
                            child = fork();
                        } else {
                            std::this_thread::sleep_for(30ms);  // past the quantum: it asks for a turn
                        }
                    }
                    results[i] = static_cast<int>(i) + 1;
                });
                if (child == 0) {
                    for (std::size_t i = 0; i < results.size(); ++i)
                        if (results[i] != static_cast<int>(i) + 1) _exit(1);
                    _exit(21);
                }
            });
            const Clock::time_point deadline = Clock::now() + 10s;
            while (child == -1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            released = true;
            forking.join();
        }
        for (auto& h : holders) h.join();
        ASSERT_GT(child.load(), 0) << "no fork happened";
        const std::optional<int> code = wait_for_child(child.load(), 20s);
        ASSERT_TRUE(code.has_value()) << "the child hung";
        EXPECT_EQ(*code, 21);
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], static_cast<int>(i) + 1);
    }
}

// A pool released as soon as its last call returns: the helpers that were still leaving that
// call (or looking for another) touch nothing the pool owned.
TEST(ThreadPool, APoolReleasedRightAfterItsCallLeavesItsHelpersSafe) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 4);
    for (int round = 0; round < 2000; ++round) {
        auto made = ThreadPool::create(4, ThreadPool::Callers::Many);
        ASSERT_TRUE(made.has_value()) << made.error();
        std::atomic<std::size_t> ran{0};
        (*made)->parallel_for(8, [&](std::size_t) { ++ran; });
        made->reset();
        ASSERT_EQ(ran.load(), 8u);
    }
}
