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

// Children forked while the parent's threads are inside the thread library. Each child runs every
// pool's work, copied or its own, in order on its one thread, drops its copies of the parent's
// pools, forks a grandchild that does the same, and ends through the exit handlers with its own
// status and its buffered output written. The parent goes on using its threads.
TEST(ThreadPool, ForkedChildrenRunTheWorkInOrderOnTheirOwnThread) {
    auto single = ThreadPool::create(4);
    auto many = ThreadPool::create(4, ThreadPool::Callers::Many);
    ASSERT_TRUE(single.has_value() && many.has_value());
    // None for a shared pool when the thread library lets one thread run (a one-CPU mask).
    const std::size_t many_arenas = (*many)->arenas();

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
    EXPECT_EQ((*single)->arenas(), 1u);  // the parent still has its threads
    EXPECT_EQ((*many)->arenas(), many_arenas);
}

// A child forked by a stop check that runs inside a training pool's parallel work (a signal
// handler run by the caller's check): with more than one slot, the threads doing the rest are
// not in the child, which ends at once with status 70 and says why on stderr, its pending
// output written out; with one slot, all of the work is on its thread, and it finishes it. The
// parent finishes either way.
TEST(ThreadPool, AChildForkedInsideParallelWorkEndsAtOnceOrFinishesIt) {
    for (const std::size_t limit : {4, 1}) {
        SCOPED_TRACE("thread limit " + std::to_string(limit));
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, limit);
        auto made = ThreadPool::create(4);
        ASSERT_TRUE(made.has_value()) << made.error();
        const ThreadPool& pool = **made;
        std::FILE* err = std::tmpfile();
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(err != nullptr && out != nullptr);
        struct Fork {
            std::FILE* err;
            std::FILE* out;
            pid_t child = -1;
        } state{err, out};
        const StopSignal stop(StopCheck{
            [](void* s) {
                auto* f = static_cast<Fork*>(s);
                if (f->child != -1) return false;
                std::fflush(nullptr);
                f->child = fork();
                if (f->child == 0) {
                    dup2(fileno(f->err), STDERR_FILENO);
                    std::fputs("pending output", f->out);  // left in the stream's buffer
                }
                return false;
            },
            &state});
        std::vector<int> results(1024, 0);  // well past the check's first due time
        const std::thread::id caller = std::this_thread::get_id();
        pool.run([&] {
            pool.parallel_for(results.size(), [&](std::size_t i) {
                std::this_thread::sleep_for(1ms);
                if (std::this_thread::get_id() == caller) static_cast<void>(stop.requested());
                results[i] = static_cast<int>(i) + 1;
            });
        });
        bool all = true;
        for (std::size_t i = 0; i < results.size(); ++i) all = all && results[i] == static_cast<int>(i) + 1;
        if (state.child == 0) _exit(all ? 21 : 1);
        EXPECT_TRUE(all);
        ASSERT_GT(state.child, 0) << "no fork happened";
        const std::optional<int> code = testing_support::wait_for_child(state.child, 20s);
        ASSERT_TRUE(code.has_value()) << "the child hung";
        const auto text_of = [](std::FILE* file) {
            std::string text(4096, '\0');
            const ssize_t got = pread(fileno(file), text.data(), text.size(), 0);
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            return text;
        };
        if (limit > 1) {
            EXPECT_EQ(*code, 70);
            EXPECT_NE(text_of(err).find("forked in the middle of parallel work"), std::string::npos) << text_of(err);
            EXPECT_EQ(text_of(out), "pending output");
        } else {
            EXPECT_EQ(*code, 21);
            EXPECT_EQ(text_of(err), "");
        }
        std::fclose(err);
        std::fclose(out);
    }
}
