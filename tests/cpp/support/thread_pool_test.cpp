#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/panic.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "forked_child.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;
using wendlemoor::testing_support::exit_code_of_child;

namespace {

using Clock = std::chrono::steady_clock;

// Whether the pool runs f(i) for every i in order, each on the calling thread.
bool runs_in_order_here(const ThreadPool& pool) {
    const std::thread::id me = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::size_t> order;
    bool elsewhere = false;
    pool.parallel_for(2000, [&](std::size_t i) {
        volatile double sink = std::sqrt(double(i));  // a little work, so idle workers would take some
        static_cast<void>(sink);
        const std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        elsewhere |= std::this_thread::get_id() != me;
    });
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] != i) return false;
    return order.size() == 2000 && !elsewhere;
}

void spin(std::size_t) {
    volatile double sink = 0;
    for (int k = 0; k < 2000; ++k) sink = sink + std::sqrt(double(k));
}

}  // namespace

TEST(ThreadPool, BuildsOnlyForTwoOrMoreAndPropagatesPanics) {
    EXPECT_FALSE(ThreadPool::create(1).has_value());
    EXPECT_FALSE(ThreadPool::create(0).has_value());
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ((*pool)->threads(), 4u);

    std::vector<double> out(1000);
    (*pool)->parallel_for(out.size(), [&](std::size_t i) { out[i] = std::sqrt(double(i)); });
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], std::sqrt(double(i)));

    std::atomic<std::size_t> covered{0};
    (*pool)->parallel_chunks(4097, 256, [&](std::size_t b, std::size_t e) { covered += e - b; });
    EXPECT_EQ(covered.load(), 4097u);

    EXPECT_THROW((*pool)->parallel_for(10, [](std::size_t i) { if (i == 3) panic("boom"); }), Panic);

    std::vector<int> order;
    for_each_index(nullptr, 3, [&](std::size_t i) { order.push_back(int(i)); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A lower thread limit set elsewhere in the process (as a CPU mask lowers the library's own
// default): the pool keeps its logical size, its work still covers every index once, from
// several calling threads at a time and nested, and the thread library prints nothing.
TEST(ThreadPool, KeepsItsSizeAndStaysSilentUnderALowerThreadLimit) {
    // A size the library's default never matches, so the larger request cannot pass as it.
    const std::size_t beyond_machine = std::max(2u, std::thread::hardware_concurrency()) + 2;
    const struct {
        std::size_t limit;
        std::size_t threads;
    } cases[] = {{1, 4}, {2, 4}, {1, beyond_machine}, {2, beyond_machine}};
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", pool of " + std::to_string(c.threads));
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, c.limit);
        testing::internal::CaptureStderr();
        {
            auto pool = ThreadPool::create(c.threads);
            ASSERT_TRUE(pool.has_value()) << pool.error();
            EXPECT_EQ((*pool)->threads(), c.threads);

            std::vector<std::atomic<int>> hits(5000);
            (*pool)->parallel_for(hits.size(), [&](std::size_t i) { ++hits[i]; });
            (*pool)->parallel_chunks(hits.size(), 97, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) ++hits[i];
            });
            (*pool)->run([&] {
                (*pool)->run([&] { (*pool)->parallel_for(hits.size(), [&](std::size_t i) { ++hits[i]; }); });
            });
            EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h == 3; }));

            // More callers than the arena has slots: each waits its turn, none is lost.
            std::vector<std::vector<int>> seen(3, std::vector<int>(2000));
            std::vector<std::thread> callers;
            for (auto& mine : seen) {
                callers.emplace_back([&pool, &mine] {
                    (*pool)->parallel_chunks(mine.size(), 64, [&](std::size_t b, std::size_t e) {
                        for (std::size_t i = b; i < e; ++i) ++mine[i];
                    });
                });
            }
            for (auto& caller : callers) caller.join();
            for (const auto& mine : seen) {
                EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [](int h) { return h == 1; }));
            }

            EXPECT_THROW((*pool)->parallel_for(10, [](std::size_t i) { if (i == 3) panic("boom"); }), Panic);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

namespace {

bool stop_now(void*) { return true; }

}  // namespace

// Callers sharing a pool (an optimized model's predictions): as many run at once as the thread
// library allows threads; the ones beyond wait for a turn, and one whose stop is raised while it
// waits gets out at once (its work runs without a turn, skipping what it checks). A call made
// from inside the pool's own work runs in place. Every caller's indices run once each, and a
// panic on any thread reaches its caller, the pool going on.
TEST(ThreadPool, ManyCallersTakeTurnsAndAStoppedOneLeavesTheQueue) {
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

            // `limit` callers hold every turn, their work blocked until released.
            std::atomic<bool> released{false};
            std::atomic<std::size_t> inside{0};
            std::vector<std::thread> busy;
            for (std::size_t c = 0; c < limit; ++c) {
                busy.emplace_back([&] {
                    std::atomic<bool> counted{false};
                    pool.parallel_for(limit, [&](std::size_t) {
                        if (!counted.exchange(true)) ++inside;
                        while (!released) std::this_thread::sleep_for(100us);
                    });
                });
            }
            while (inside < limit) std::this_thread::sleep_for(1ms);

            // One more caller waits for its turn, and runs nothing meanwhile.
            std::atomic<std::size_t> late_ran{0};
            std::thread late([&] { pool.parallel_for(limit, [&](std::size_t) { ++late_ran; }); });
            // A caller whose stop is raised gets out while every turn is still held, on its
            // own thread; the work it skips by its own check.
            {
                const StopSignal stop(StopCheck{&stop_now, nullptr});
                const ScopedStop scoped(stop);
                const Clock::time_point start = Clock::now();
                std::atomic<std::size_t> ran{0};
                pool.parallel_for(16, [&](std::size_t) {
                    if (!stop_requested(&stop)) ++ran;
                });
                EXPECT_LT(Clock::now() - start, 2s);
                EXPECT_TRUE(stop.raised());
                EXPECT_EQ(ran.load(), 0u);
            }
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(late_ran.load(), 0u);
            released = true;
            for (auto& caller : busy) caller.join();
            late.join();
            EXPECT_EQ(late_ran.load(), limit);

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

// Long calls that hold every turn hand them on to a short call that comes later, which so ends
// long before they do.
TEST(ThreadPool, LongCallsHandTheirTurnsToAShortOneThatWaits) {
    for (const std::size_t limit : {1, 2}) {
        SCOPED_TRACE("thread limit " + std::to_string(limit));
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, limit);
        auto made = ThreadPool::create(4, ThreadPool::Callers::Many);
        ASSERT_TRUE(made.has_value()) << made.error();
        const ThreadPool& pool = **made;
        std::atomic<std::size_t> long_done{0};  // indices of the long calls run so far
        std::atomic<std::size_t> started{0};
        std::vector<std::thread> long_callers;
        for (std::size_t c = 0; c < limit; ++c) {
            long_callers.emplace_back([&] {
                pool.parallel_for(400, [&](std::size_t i) {
                    if (i == 0) ++started;
                    std::this_thread::sleep_for(2ms);
                    ++long_done;
                });
            });
        }
        while (started < limit) std::this_thread::sleep_for(1ms);
        pool.parallel_for(1, [](std::size_t) {});
        // Each long call runs for 0.8 s or more (400 indices of 2 ms, shared with the helpers).
        EXPECT_LT(long_done.load(), 400 * limit / 2);
        for (auto& caller : long_callers) caller.join();
        EXPECT_EQ(long_done.load(), 400 * limit);
    }
}

// Children forked while the parent's threads are inside the thread library. Each child runs every
// pool's work, copied or its own, in order on its one thread, drops its copies of the parent's
// pools, forks a grandchild that does the same, and ends through the exit handlers with its own
// status and its buffered output written. The parent goes on using its threads.
TEST(ThreadPool, ForkedChildrenRunTheWorkInOrderOnTheirOwnThread) {
    auto single = ThreadPool::create(4);
    auto many = ThreadPool::create(4, ThreadPool::Callers::Many);
    ASSERT_TRUE(single.has_value() && many.has_value());

    struct Busy {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        ~Busy() {
            stop = true;
            for (auto& thread : threads) thread.join();
        }
    } busy;
    busy.threads.emplace_back([&] {
        while (!busy.stop) (*single)->run([&] { (*single)->parallel_for(64, spin); });
    });
    busy.threads.emplace_back([&] {
        while (!busy.stop) (*many)->parallel_chunks(4096, 64, [](std::size_t b, std::size_t) { spin(b); });
    });
    std::this_thread::sleep_for(20ms);

    // Each failed check ends the child with a code of its own.
    constexpr int OK = 21;  // not 0, so that the status is seen to come through the exit
    const char* const failures[] = {
        "ok", "copied pool", "copied pool shared by callers", "chunks", "nested run", "pools made in the child",
        "panic", "grandchild"};
    for (int child = 0; child < 6; ++child) {
        SCOPED_TRACE("child " + std::to_string(child));
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const std::optional<int> code = exit_code_of_child([&]() -> int {
            close(pipe_ends[0]);
            if (!runs_in_order_here(**single)) return 1;
            if (!runs_in_order_here(**many)) return 2;
            std::vector<std::size_t> begins;
            (*many)->parallel_chunks(1000, 7, [&](std::size_t b, std::size_t) { begins.push_back(b); });
            if (begins.size() != 143) return 3;
            for (std::size_t k = 0; k < begins.size(); ++k)
                if (begins[k] != 7 * k) return 3;
            bool nested = false;
            (*single)->run([&] { nested = runs_in_order_here(**single); });
            if (!nested) return 4;
            for (const auto callers : {ThreadPool::Callers::Single, ThreadPool::Callers::Many}) {
                auto own = ThreadPool::create(6, callers);
                if (!own || (*own)->threads() != 6 || (*own)->arenas() != 0 || !runs_in_order_here(**own)) return 5;
            }
            try {
                (*many)->parallel_for(10, [](std::size_t i) { if (i == 3) panic("boom"); });
                return 6;
            } catch (const Panic&) {
            }
            const std::optional<int> grandchild = exit_code_of_child([] {
                auto own = ThreadPool::create(3);
                return own && runs_in_order_here(**own) ? OK : 1;
            });
            if (grandchild != OK) return 7;
            single->reset();  // the child's copies: never released through the library
            many->reset();
            std::FILE* out = fdopen(pipe_ends[1], "w");
            std::fputs("written at exit", out);  // left in the stream's buffer
            return OK;
        });
        close(pipe_ends[1]);
        std::string written;
        char buffer[64];
        for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) written.append(buffer, got);
        close(pipe_ends[0]);
        ASSERT_TRUE(code.has_value()) << "the child hung";
        EXPECT_EQ(*code, OK) << (*code >= 0 && *code < 8 ? failures[*code] : "ended otherwise");
        EXPECT_EQ(written, "written at exit");
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_GE((*many)->arenas(), 1u);  // the parent still has its threads
}
