#include "run_case.hpp"

#include "plan.hpp"
#include "../forked_child.hpp"

#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "support/turns.hpp"

#include <tbb/global_control.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wendlemoor::explore {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a forked child may take to end once the parent's call has returned: far beyond what a
// loaded machine adds to the second or so a case takes, since what it catches is a wait that
// lasts for ever. The main thread's call has a bound of the same kind (call_bound()).
constexpr auto CHILD_BOUND = 15s;

Clock::time_point started;
std::atomic<unsigned> events{0};
std::atomic<int> steps_run{0};  // of the plan's, in this process

int planned_steps(const CheckSpec& check) {
    int steps = 0;
    for (const Step& step : check.steps) {
        ++steps;
        for (const Action& a : step.actions)
            if (a.kind == Action::Kind::NestedChecked) steps += planned_steps(a.check);
    }
    return steps;
}

// Written with write() alone: a forked child must take no lock another thread held (stdio's).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char text[600];
    const double at = std::chrono::duration<double>(Clock::now() - started).count();
    int used = std::snprintf(text, sizeof text, "[+%.3f %d] ", at, static_cast<int>(getpid()));
    va_list args;
    va_start(args, format);
    used += std::vsnprintf(text + used, sizeof text - static_cast<std::size_t>(used) - 1, format, args);
    va_end(args);
    if (used > static_cast<int>(sizeof text) - 2) used = static_cast<int>(sizeof text) - 2;
    text[used++] = '\n';
    for (int done = 0; done < used;) {
        const ssize_t wrote = write(STDOUT_FILENO, text + done, static_cast<std::size_t>(used - done));
        if (wrote <= 0) break;
        done += static_cast<int>(wrote);
    }
}

// What the case is doing, for the driver to tell which waits never ended.
class Doing {
public:
    explicit Doing(const std::string& what) : id_(++events) {
        say("begin #%d:%u: %s", static_cast<int>(getpid()), id_, what.c_str());
    }
    ~Doing() { say("end #%d:%u", static_cast<int>(getpid()), id_); }
    Doing(const Doing&) = delete;
    Doing& operator=(const Doing&) = delete;

private:
    const unsigned id_;
};

// The module's check on the main thread reports that it waits for the interpreter's lock and
// then runs code (a handler); older trees had no such reports.
template <class Around>
concept ReportsLockWaits = requires {
    Around::waiting_for_lock();
    Around::running_code();
};

template <class Around = AroundStopChecks>
void report_lock_wait(int wait_us) {
    if constexpr (ReportsLockWaits<Around>) {
        Around::waiting_for_lock();
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
        Around::running_code();
    }
}

void work_for(int us, bool spin) {
    if (!spin) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return;
    }
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(us);
    while (Clock::now() < until) {
    }
}

std::uint64_t value_of(std::uint64_t tag, std::size_t i) {
    std::uint64_t z = tag * 0x9e3779b97f4a7c15ULL + i;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (z ^ (z >> 31)) | 1;
}

struct Context {
    explicit Context(const Plan& p) : plan(p) {}

    const Plan& plan;
    std::shared_ptr<ThreadPool> pools[2];
    std::atomic<int> wrong{0};
    std::atomic<std::uint64_t> tags{0};
    bool child = false;           // this process is a child the case forked (main thread's)
    std::vector<pid_t> children;  // the main thread's
};

// Runs `call` with `stop` as its thread's stop (set by the caller), every index writing its own
// value; counts a call with an index written wrong, or one left unwritten though no stop was
// raised, as wrong.
void run_call(Context& ctx, const CallSpec& call, const StopSignal* stop, const char* who) {
    const std::uint64_t tag = ++ctx.tags;
    std::vector<std::uint64_t> out(call.n, 0);
    const auto index = [&](std::size_t i) {
        for (int slice = 0; slice < call.slices; ++slice) {
            if (stop_raised(stop) || (call.ask_inside && stop_requested(stop))) return;
            work_for(call.each_us, call.spin);
        }
        out[i] = value_of(tag, i);
    };
    try {
        if (call.pool < 0) {
            for (std::size_t i = 0; i < call.n; ++i) index(i);
        } else {
            ctx.pools[call.pool]->parallel_for(call.n, index);
        }
    } catch (const std::exception& error) {
        say("WRONG: %s: the call threw: %s", who, error.what());
        ++ctx.wrong;
        return;
    }
    const bool stopped = stop_raised(stop);
    std::size_t unwritten = 0, miswritten = 0;
    for (std::size_t i = 0; i < call.n; ++i) {
        if (out[i] == 0) {
            ++unwritten;
        } else if (out[i] != value_of(tag, i)) {
            ++miswritten;
        }
    }
    if (miswritten > 0 || (unwritten > 0 && !stopped)) {
        say("WRONG: %s: %zu of %zu indices written wrong, %zu unwritten%s", who, miswritten, call.n, unwritten,
            stopped ? " (stopped)" : "");
        ++ctx.wrong;
    }
}

// A check that runs for a while and raises nothing: a thread's own check, which lends its turn.
bool sleeping_check(void* us) {
    std::this_thread::sleep_for(std::chrono::microseconds(*static_cast<const int*>(us)));
    return false;
}

bool quiet_check(void*) { return false; }

struct CheckState {
    Context* ctx;
    const CheckSpec* spec;
    int depth;
    std::string where;
    int calls = 0;
};

bool run_check(void* state);

// Runs a step's actions in order; true when one raised the stop.
bool run_actions(CheckState& check, const Step& step) {
    Context& ctx = *check.ctx;
    for (std::size_t k = 0; k < step.actions.size(); ++k) {
        const Action& a = step.actions[k];
        const std::string where = check.where + " check " + std::to_string(step.at) + ", action " + std::to_string(k + 1) +
                                  "/" + std::to_string(step.actions.size());
        const Doing doing(where + ": " + describe(a));
        switch (a.kind) {
            case Action::Kind::Nested: {
                const StopSignal own(StopCheck{&quiet_check, nullptr});
                const ScopedStop scoped(own);
                run_call(ctx, a.call, &own, where.c_str());
                break;
            }
            case Action::Kind::NestedChecked: {
                CheckState nested{&ctx, &a.check, check.depth + 1, where + " > nested"};
                const StopSignal own(StopCheck{&run_check, &nested});
                const ScopedStop scoped(own);
                run_call(ctx, a.call, &own, where.c_str());
                break;
            }
            case Action::Kind::JoinThread: {
                std::thread thread([&] {
                    const Doing call(where + ": the thread's call");
                    static constexpr int past_the_grace_us = 3000;
                    const StopSignal own(a.thread_has_check ? StopCheck{&sleeping_check, const_cast<int*>(&past_the_grace_us)}
                                                            : StopCheck{});
                    const ScopedStop scoped(own);
                    run_call(ctx, a.call, &own, (where + ": the thread").c_str());
                });
                thread.join();
                break;
            }
            case Action::Kind::Sleep:
                std::this_thread::sleep_for(std::chrono::microseconds(a.sleep_us));
                break;
            case Action::Kind::Fork: {
                if (ctx.child) {
                    say("not forking again in a child");
                    break;
                }
                const pid_t pid = fork();
                if (pid == 0) {
                    ctx.child = true;
                    // Ended once the child's call has returned: a child that hangs shows it.
                    say("begin #%d:0: the main thread's call, carried on in the child forked at %s", static_cast<int>(getpid()),
                        where.c_str());
                } else if (pid > 0) {
                    ctx.children.push_back(pid);
                } else {
                    say("WRONG: fork failed");
                    ++ctx.wrong;
                }
                break;
            }
            case Action::Kind::Raise:
                return true;
        }
    }
    return false;
}

bool run_check(void* state) {
    auto& check = *static_cast<CheckState*>(state);
    const int at = check.calls++;
    if (check.spec->reports_lock) report_lock_wait(check.spec->lock_wait_us);
    for (const Step& step : check.spec->steps) {
        if (step.at != at) continue;
        ++steps_run;
        return run_actions(check, step);
    }
    return false;
}

// Restricts the process to the last `count` CPUs it may use, before the thread library starts;
// the CPUs it got, as a list ("5,6,7").
std::string use_last_cpus(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "?";
    cpu_set_t mine;
    CPU_ZERO(&mine);
    std::string list;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && count > 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &mine);
        list = std::to_string(cpu) + (list.empty() ? "" : ",") + list;
        --count;
    }
    static_cast<void>(sched_setaffinity(0, sizeof mine, &mine));
    return list;
}

}  // namespace

int run_case(std::uint64_t seed) {
    started = Clock::now();
    const Plan plan = make_plan(seed);
    say("seed %llu on CPUs %s", static_cast<unsigned long long>(seed), use_last_cpus(plan.cpus).c_str());
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(plan.limit));
    Context ctx(plan);
    for (int p = 0; p < 2; ++p) {
        auto made = ThreadPool::create(static_cast<std::size_t>(plan.pool_threads[p]), ThreadPool::Callers::Many);
        if (!made) {
            say("WRONG: no pool: %s", made.error().c_str());
            return 1;
        }
        ctx.pools[p] = *made;
    }

    // The set of turns the pools take (their thread limit's).
    const std::shared_ptr<Turns> turns = Turns::shared(
        std::max<std::size_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 1));
    std::atomic<bool> finishing{false};
    std::vector<std::thread> busy;
    for (std::size_t b = 0; b < plan.busy.size(); ++b) {
        busy.emplace_back([&, b] {
            const BusySpec& spec = plan.busy[b];
            if (spec.churns_turns) {
                while (!finishing.load())
                    if (turns->enter(nullptr)) turns->leave();
                return;
            }
            const std::string who = "busy caller " + std::to_string(b);
            while (!finishing.load()) {
                const StopSignal own(spec.has_check ? StopCheck{&sleeping_check, const_cast<int*>(&spec.check_sleep_us)}
                                                    : StopCheck{});
                const ScopedStop scoped(own);
                run_call(ctx, spec.call, &own, who.c_str());
            }
        });
    }
    // The busy callers under way, some holding turns.
    std::this_thread::sleep_for(30ms);

    bool failed = false;
    {
        CheckState check{&ctx, &plan.check, 1, "main"};
        const StopSignal stop(StopCheck{&run_check, &check});
        const ScopedStop scoped(stop);
        const Clock::time_point began = Clock::now();
        {
            const Doing doing("the main thread's call (" + describe(plan.outer) + ")");
            run_call(ctx, plan.outer, &stop, "the main thread's call");
        }
        const auto took = Clock::now() - began;
        if (ctx.child) {
            // The child has no other thread to wait for: busy callers and helpers stayed behind.
            const int wrong = ctx.wrong.load();
            say("end #%d:0", static_cast<int>(getpid()));
            say("child: its call returned, %d call(s) wrong", wrong);
            _exit(wrong == 0 ? 0 : 1);
        }
        const std::chrono::seconds bound = call_bound(plan);
        say("the main thread's call returned after %.3f s (bound %d s), %d check(s)%s",
            std::chrono::duration<double>(took).count(), static_cast<int>(bound.count()), check.calls,
            stop.raised() ? ", stopped" : "");
        if (took > bound) {
            say("WRONG: the main thread's call took longer than %d s", static_cast<int>(bound.count()));
            failed = true;
        }
    }
    for (const pid_t child : ctx.children) {
        const Doing doing("waiting for forked child " + std::to_string(child));
        const std::optional<int> code = testing_support::wait_for_child(child, CHILD_BOUND);
        if (!code) {
            say("WRONG: forked child %d hung (killed after %d s)", static_cast<int>(child), static_cast<int>(CHILD_BOUND.count()));
            failed = true;
        } else if (*code != 0) {
            say("WRONG: forked child %d ended with %d", static_cast<int>(child), *code);
            failed = true;
        }
    }
    finishing = true;
    for (std::size_t b = 0; b < busy.size(); ++b) {
        const Doing doing("joining busy caller " + std::to_string(b));
        busy[b].join();
    }
    const int wrong = ctx.wrong.load();
    // The driver counts how much of the plans ran: a step planned for a check that never came
    // tried nothing.
    say("done: %d call(s) wrong%s; steps run: %d of %d", wrong, failed ? ", failed" : "", steps_run.load(),
        planned_steps(plan.check));
    return failed || wrong != 0 ? 1 : 0;
}

}  // namespace wendlemoor::explore
