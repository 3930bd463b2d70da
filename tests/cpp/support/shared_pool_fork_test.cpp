// A child forked by a caller's stop check (a signal handler) in the middle of a call of a shared
// pool finishes the call on its one thread without touching the process's turns: another thread
// of the parent may have held their lock at the fork, and nothing in the child would release it.
#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "forked_child.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "support/turns.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;

namespace {

// Once armed, the check has another thread take the turns' lock, forks while that thread holds
// it, and lets it go in the parent.
struct ForkingCheck {
    Turns* turns;
    std::atomic<int> calls{0};
    std::atomic<pid_t> child{0};

    static bool check(void* state) {
        auto* self = static_cast<ForkingCheck*>(state);
        // By the second check the caller has run past its first quantum and holds a turn.
        if (++self->calls != 2) return false;
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            const auto lock = self->turns->hold_lock_for_testing();
            held = true;
            while (!release) std::this_thread::sleep_for(1ms);
        });
        while (!held) std::this_thread::sleep_for(100us);
        const pid_t pid = fork();
        if (pid == 0) {  // the child goes on with the call; `holder` is not in it
            holder.detach();
            return false;
        }
        self->child = pid;
        release = true;
        holder.join();
        return false;
    }
};

}  // namespace

TEST(SharedPoolFork, AChildForkedByAStopCheckFinishesItsCallWithoutTheTurnsLock) {
    struct Case {
        const char* name;
        bool check_inside_work;  // else only between the caller's indices
    };
    const Case cases[] = {{"check inside the work", true}, {"check between indices", false}};
    for (const std::size_t limit : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", thread limit " + std::to_string(limit));
            const tbb::global_control control(tbb::global_control::max_allowed_parallelism, limit);
            const auto pool = ThreadPool::create(4, ThreadPool::Callers::Many).value();
            const std::shared_ptr<Turns> turns = Turns::shared(limit);  // the set the pool's calls take
            ForkingCheck forking{turns.get()};
            const pid_t parent = getpid();
            constexpr std::size_t n = 400;
            std::vector<std::size_t> out(n, 0);
            {
                const StopSignal stop(StopCheck{&ForkingCheck::check, &forking});
                const ScopedStop scoped(stop);
                pool->parallel_for(n, [&](std::size_t i) {
                    if (c.check_inside_work) static_cast<void>(stop_requested(&stop));
                    std::this_thread::sleep_for(1ms);
                    out[i] = i + 1;
                });
            }
            std::size_t right = 0;
            for (std::size_t i = 0; i < n; ++i) right += out[i] == i + 1;
            if (getpid() != parent) _exit(right == n ? 0 : 1);
            EXPECT_EQ(right, n);
            ASSERT_GT(forking.child.load(), 0) << "the check never forked";
            const std::optional<int> code = testing_support::wait_for_child(forking.child, 20s);
            ASSERT_TRUE(code.has_value()) << "the child hung: it waited for the turns' lock";
            EXPECT_EQ(*code, 0) << "the child's call did not write every index";
        }
    }
}
