// What a caller of a shared pool may wait for: never for a turn while its stop check runs code
// that waits for another call of the pool, never for a turn once its work is all taken, never
// out of reach of its stop, and never for ever behind newer requests; callers of two pools take
// their turns together.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/panic.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A hang would block the test program for good: past `limit`, it is reported and the program
// ends failing.
class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = 20s)
        : thread_([this, what = std::move(what), limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "hung: %s\n", what.c_str());
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// A shared pool of 4 threads, under a thread limit set for as long as it lives (the pool's turns
// and helpers follow the limit in force when it is made).
class LimitedPool {
public:
    explicit LimitedPool(std::size_t limit)
        : control_(tbb::global_control::max_allowed_parallelism, limit),
          pool_(ThreadPool::create(4, ThreadPool::Callers::Many).value()) {}
    const ThreadPool& operator*() const { return *pool_; }

private:
    const tbb::global_control control_;
    const std::shared_ptr<ThreadPool> pool_;
};

// A long call: `n` indices of `each` (the calling thread asks `stop` inside each, as prediction
// work does).
void long_call(const ThreadPool& pool, std::size_t n, std::chrono::microseconds each,
               const StopSignal* stop = nullptr, std::atomic<std::size_t>* done = nullptr) {
    pool.parallel_for(n, [&](std::size_t) {
        static_cast<void>(stop_requested(stop));
        std::this_thread::sleep_for(each);
        if (done) ++*done;
    });
}

// What the module's check on the main thread reports: it waits for the interpreter lock, then
// runs code (the signal handlers).
void reports_lock_then_code() {
    AroundStopChecks::waiting_for_lock();
    AroundStopChecks::running_code();
}

bool check_of_nested_work(void*) {
    reports_lock_then_code();
    return false;
}

// What a signal handler does before it waits for another thread's call.
enum class FirstInHandler {
    Nothing,
    // Work of its own long enough for its own check to run (a module call without a pool).
    WorkWithItsOwnCheck,
    // The same as a call of the pool the caller is in.
    CallWithItsOwnCheck,
};

// A stop check that, once armed, starts a thread making a long call on the same pool and joins
// it, as a signal handler that waits for another thread's prediction does.
struct JoiningCheck {
    const ThreadPool* pool;
    FirstInHandler first = FirstInHandler::Nothing;
    std::atomic<bool> armed{true};
    std::atomic<std::size_t> joined{0};

    static bool check(void* state) {
        auto* self = static_cast<JoiningCheck*>(state);
        reports_lock_then_code();
        if (!self->armed.exchange(false)) return false;
        if (self->first != FirstInHandler::Nothing) {
            // Its checks run inside this one: their ends must not take back the turn lent for
            // this one, which still runs.
            const StopSignal inner(StopCheck{&check_of_nested_work, nullptr});
            const auto index = [&](std::size_t) {
                static_cast<void>(inner.requested());
                std::this_thread::sleep_for(1ms);
            };
            if (self->first == FirstInHandler::CallWithItsOwnCheck) {
                self->pool->parallel_for(80, index);
            } else {
                for (std::size_t i = 0; i < 80; ++i) index(i);
            }
        }
        std::thread other([self] { long_call(*self->pool, 60, 1000us); });
        other.join();
        ++self->joined;
        return false;
    }
};

}  // namespace

// A caller holds its turn while its check runs inside the work: the check's thread gets a turn
// all the same (the caller lends its own), at one turn with one caller and at two turns with two
// callers that both do so, also when the handler first does work whose own checks run inside
// the outer one. Every call runs all its indices.
TEST(SharedPoolWaits, AStopCheckThatWaitsForAnotherCallOfThePoolGetsIt) {
    const std::pair<FirstInHandler, const char*> firsts[] = {
        {FirstInHandler::Nothing, "joins at once"},
        {FirstInHandler::WorkWithItsOwnCheck, "first works with a check of its own"},
        {FirstInHandler::CallWithItsOwnCheck, "first calls the pool with a check of its own"},
    };
    for (const auto& [first, name] : firsts) {
        for (const std::size_t limit : {1, 2}) {
            const std::string what = std::string("a stop check that ") + name +
                                     ", then joins a call of the pool, thread limit " + std::to_string(limit);
            SCOPED_TRACE(what);
            const LimitedPool limited(limit);
            const ThreadPool& pool = *limited;
            const Watchdog watchdog(what);
            std::vector<JoiningCheck> checks(limit);
            std::vector<std::atomic<std::size_t>> ran(limit);
            std::vector<std::thread> callers;
            for (std::size_t c = 0; c < limit; ++c) {
                checks[c].pool = &pool;
                checks[c].first = first;
                callers.emplace_back([&, c] {
                    const StopSignal stop(StopCheck{&JoiningCheck::check, &checks[c]});
                    const ScopedStop scoped(stop);
                    // Past the quantum before the check is due: the caller holds a turn then.
                    long_call(pool, 300, 1000us, &stop, &ran[c]);
                });
            }
            for (auto& caller : callers) caller.join();
            for (std::size_t c = 0; c < limit; ++c) {
                EXPECT_EQ(checks[c].joined.load(), 1u);
                EXPECT_EQ(ran[c].load(), 300u);
            }
        }
    }
}

// A caller whose check runs while it waits for a turn is not admitted during the check: the
// turn goes to the call its check waits for.
TEST(SharedPoolWaits, ACallerIsNotAdmittedWhileItsCheckRuns) {
    const LimitedPool limited(1);
    const ThreadPool& pool = *limited;
    const Watchdog watchdog("a caller admitted while its check waited for another call");

    // A holder takes the one turn and keeps it inside an index until released.
    std::atomic<bool> holding{false}, released{false};
    std::thread holder([&] {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> first{true};
        pool.parallel_for(4, [&](std::size_t) {
            if (std::this_thread::get_id() != caller) return;
            if (first.exchange(false)) {
                std::this_thread::sleep_for(25ms);  // past the quantum: it takes the turn after
                return;
            }
            holding = true;
            while (!released) std::this_thread::sleep_for(100us);
        });
    });
    while (!holding) std::this_thread::sleep_for(1ms);

    // The waiter's check is due while it waits (its own work is quick, and asks no stop).
    JoiningCheck check{&pool};
    std::atomic<std::size_t> ran{0};
    std::thread waiter([&] {
        const StopSignal stop(StopCheck{&JoiningCheck::check, &check});
        const ScopedStop scoped(stop);
        long_call(pool, 200, 1000us, nullptr, &ran);
    });
    // The check has started the other call, which waits for the turn as well by now.
    std::this_thread::sleep_for(150ms);
    released = true;  // the holder hands its turn on, to the call the check waits for
    waiter.join();
    holder.join();
    EXPECT_EQ(check.joined.load(), 1u);
    EXPECT_EQ(ran.load(), 200u);
}

// How long a thread that is ready to run may wait for a CPU on a loaded machine, and more: what
// a test waits for a worker to come, or for a call to end, before it reports the cause. A
// passing test never waits that long.
constexpr std::chrono::seconds GENEROUS{20};

// A call queued for a turn whose indices the helpers then take and run returns once they have
// run, not when a turn comes; so does its failure. Two callers hold both turns inside an index
// meanwhile, until the call has returned (or GENEROUS has passed).
TEST(SharedPoolWaits, ACallWhoseIndicesOthersRanReturnsWithoutATurn) {
    const LimitedPool limited(2);
    const ThreadPool& pool = *limited;
    ASSERT_EQ(pool.arenas(), 1u);
    const Watchdog watchdog("a call whose indices were all run by helpers", 3 * GENEROUS);
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "with a failing index" : "every index succeeding");
        // Each holder's thread runs a first index past the quantum, then one that holds its turn
        // until released; its other indices are quick, left to the helper.
        std::atomic<std::size_t> holding{0}, let_go{0};
        std::atomic<bool> released{false};
        std::vector<std::thread> holders;
        for (int h = 0; h < 2; ++h) {
            holders.emplace_back([&] {
                const std::thread::id caller = std::this_thread::get_id();
                std::atomic<int> mine{0};
                pool.parallel_for(200, [&](std::size_t) {
                    if (std::this_thread::get_id() != caller) {
                        std::this_thread::sleep_for(200us);
                        return;
                    }
                    const int k = mine++;
                    if (k == 0) {
                        std::this_thread::sleep_for(25ms);
                    } else if (k == 1) {
                        ++holding;
                        const Clock::time_point until = Clock::now() + GENEROUS;
                        while (!released && Clock::now() < until) std::this_thread::sleep_for(1ms);
                        ++let_go;
                    }
                });
            });
        }
        while (holding < 2) std::this_thread::sleep_for(1ms);

        std::atomic<std::size_t> ran{0};
        bool threw = false;
        try {
            pool.parallel_for(60, [&](std::size_t i) {
                std::this_thread::sleep_for(1ms);
                if (failing && i == 45) panic("index 45 failed");
                ++ran;
            });
        } catch (const Panic&) {
            threw = true;
        }
        const std::size_t turns_given_back = let_go;
        released = true;
        for (auto& h : holders) h.join();
        EXPECT_EQ(threw, failing);
        if (!failing) {
            EXPECT_EQ(ran.load(), 60u);
        }
        EXPECT_EQ(turns_given_back, 0u) << "the call returned only once a holder gave its turn back, after "
                                        << GENEROUS.count() << " s: no helper ran its indices meanwhile";
    }
}

// A caller whose indices are all claimed still asks its stop while it waits for its helpers: a
// stop raised then ends the helpers' indices early too. The stop is raised by the first check
// after the helper has begun its index, which is the caller's wait for it: after its own last
// index, with none left, the caller asks no stop until then.
TEST(SharedPoolWaits, ACallerWaitingForItsHelpersSeesItsStop) {
    const LimitedPool limited(2);
    const ThreadPool& pool = *limited;
    ASSERT_EQ(pool.arenas(), 1u);
    const Watchdog watchdog("a caller waiting for its helpers", 3 * GENEROUS);
    std::atomic<bool> helper_in{false}, helper_stopped{false};
    const StopSignal stop(StopCheck{[](void* in) { return static_cast<std::atomic<bool>*>(in)->load(); }, &helper_in});
    const ScopedStop scoped(stop);
    const Clock::time_point start = Clock::now();
    const std::thread::id caller = std::this_thread::get_id();
    pool.parallel_for(2, [&](std::size_t) {
        if (std::this_thread::get_id() == caller) {
            while (!helper_in && Clock::now() - start < GENEROUS) std::this_thread::sleep_for(100us);
            return;
        }
        helper_in = true;
        // A helper's index that ends early once the stop is raised.
        while (!stop.requested() && Clock::now() - start < 2 * GENEROUS) std::this_thread::sleep_for(1ms);
        helper_stopped = stop.requested();
    });
    ASSERT_TRUE(helper_in.load()) << "no worker took the helper's index within " << GENEROUS.count() << " s";
    EXPECT_TRUE(stop.raised());
    EXPECT_TRUE(helper_stopped.load()) << "the helper's index ran to its end: its caller asked no stop while it waited";
}

// Calls coming back for a turn are admitted within a bounded time however many first requests
// keep coming: one turn, four streams of short calls, each asking a first turn, beside a long
// call.
TEST(SharedPoolWaits, ACallComingBackIsNotStarvedByNewFirstRequests) {
    const LimitedPool limited(1);
    const ThreadPool& pool = *limited;
    const Watchdog watchdog("a long call behind streams of first requests", 60s);
    std::atomic<bool> finished{false};
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s) {
        streams.emplace_back([&] {
            while (!finished) long_call(pool, 35, 1000us);
        });
    }
    std::this_thread::sleep_for(100ms);
    const Clock::time_point start = Clock::now();
    std::atomic<std::size_t> ran{0};
    long_call(pool, 200, 1000us, nullptr, &ran);
    const Clock::duration took = Clock::now() - start;
    finished = true;
    for (auto& s : streams) s.join();
    EXPECT_EQ(ran.load(), 200u);
    // Its own 200 ms, plus its share beside four others: far below the seconds it was starved.
    EXPECT_LT(took, 5s) << "the returning call was starved by the streams of first requests";
}

// Two pools at the same thread limit take turns together: a long call of one waits while a long
// call of the other holds the one turn, and runs once it is handed on.
TEST(SharedPoolWaits, CallersOfTwoPoolsShareOneSetOfTurns) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 1);
    auto first = ThreadPool::create(4, ThreadPool::Callers::Many);
    auto second = ThreadPool::create(4, ThreadPool::Callers::Many);
    ASSERT_TRUE(first.has_value() && second.has_value());
    const Watchdog watchdog("callers of two pools");
    std::atomic<bool> holding{false}, released{false};
    std::thread holder([&] {
        std::atomic<bool> head{true};
        (*first)->parallel_for(4, [&](std::size_t) {
            if (head.exchange(false)) {
                std::this_thread::sleep_for(25ms);
                return;
            }
            holding = true;
            while (!released) std::this_thread::sleep_for(100us);
        });
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    std::atomic<std::size_t> ran{0};
    std::thread other([&] { long_call(**second, 100, 1000us, nullptr, &ran); });
    std::this_thread::sleep_for(200ms);
    // About a quantum's worth before it asked for the turn, and nothing since.
    EXPECT_LT(ran.load(), 40u);
    released = true;
    other.join();
    holder.join();
    EXPECT_EQ(ran.load(), 100u);
}
