// What lending a turn around stop checks costs a caller of a shared pool, at a thread limit of
// one (one turn). X loops calls of 100 indices of 100 ms; C makes one call of 200 indices of
// 1 ms, with no stop check, with a check that returns at once, and with a check that once starts
// a thread making a call of 50 indices of 1 ms on the same pool and joins it (a signal handler
// waiting for another thread's prediction). Prints C's seconds, the mean of --reps runs. Then
// two callers that loop calls of 1 to 5 ms indices for some seconds, one with a check that
// returns at once and one without: the indices each ran, and their ratio.
//
//     cmake --build build --target bench_lending && build/bench_lending [reps] [share seconds]
#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/stop.hpp"
#include "support/thread_pool.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool never(void*) { return false; }

struct JoiningCheck {
    const ThreadPool* pool;
    std::atomic<bool> armed{true};
    static bool check(void* state) {
        auto* self = static_cast<JoiningCheck*>(state);
        if (!self->armed.exchange(false)) return false;
        std::thread other([self] {
            self->pool->parallel_for(50, [](std::size_t) { std::this_thread::sleep_for(1ms); });
        });
        other.join();
        return false;
    }
};

// C's call, with its check asked inside each index as prediction work does.
double timed_call(const ThreadPool& pool, const StopCheck* check) {
    std::unique_ptr<StopSignal> stop;
    std::unique_ptr<ScopedStop> scoped;
    if (check) {
        stop = std::make_unique<StopSignal>(*check);
        scoped = std::make_unique<ScopedStop>(*stop);
    }
    const StopSignal* const s = stop.get();
    const auto began = Clock::now();
    pool.parallel_for(200, [&](std::size_t) {
        static_cast<void>(stop_requested(s));
        std::this_thread::sleep_for(1ms);
    });
    return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    const double share_seconds = argc > 2 ? std::atof(argv[2]) : 5;
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 1);
    const auto pool = ThreadPool::create(4, ThreadPool::Callers::Many).value();

    {
        std::atomic<bool> done{false};
        std::thread x([&] {
            while (!done) pool->parallel_for(100, [&](std::size_t) { std::this_thread::sleep_for(100ms); });
        });
        std::this_thread::sleep_for(300ms);
        const char* const names[] = {"no check", "a check that returns at once", "a check that joins a call"};
        for (int kind = 0; kind < 3; ++kind) {
            double total = 0;
            for (int r = 0; r < reps; ++r) {
                JoiningCheck joining{pool.get()};
                const StopCheck checks[] = {{&never, nullptr}, {&JoiningCheck::check, &joining}};
                total += timed_call(*pool, kind == 0 ? nullptr : &checks[kind - 1]);
            }
            std::printf("C, %s: %.2f s (mean of %d)\n", names[kind], total / reps, reps);
            std::fflush(stdout);
        }
        done = true;
        x.join();
    }

    // Two callers of 1 to 5 ms indices; one lends its turn at each of its checks.
    std::atomic<bool> stop_all{false};
    std::atomic<long> ran[2] = {0, 0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c) {
        callers.emplace_back([&, c] {
            const StopSignal stop(StopCheck{&never, nullptr});
            std::unique_ptr<ScopedStop> scoped;
            if (c == 0) scoped = std::make_unique<ScopedStop>(stop);
            const StopSignal* s = c == 0 ? &stop : nullptr;
            unsigned next = 1;
            while (!stop_all) {
                pool->parallel_for(40, [&](std::size_t i) {
                    static_cast<void>(stop_requested(s));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1 + (next + i) % 5));
                    ++ran[c];
                });
                ++next;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(share_seconds));
    stop_all = true;
    for (auto& t : callers) t.join();
    std::printf("shares: lending caller %ld indices, plain caller %ld, plain/lending %.2f\n", ran[0].load(),
                ran[1].load(), static_cast<double>(ran[1]) / static_cast<double>(ran[0]));
    return 0;
}
