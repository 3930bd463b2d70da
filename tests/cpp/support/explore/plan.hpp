#pragma once
// What one case of the shared-call explorer does, drawn from its seed alone: the thread limit,
// the two shared pools, the busy callers beside the main thread, the main thread's call, and the
// actions its stop check runs at which of its checks (some of them nested calls whose own checks
// run actions in turn). The case's timing varies from run to run; what it tries does not.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wendlemoor::explore {

// A seeded stream of choices (splitmix64): the same on every machine and library.
class Choices {
public:
    explicit Choices(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [lo, hi].
    int between(int lo, int hi);
    bool chance(int percent) { return between(1, 100) <= percent; }

private:
    std::uint64_t state_;
};

// One call of a shared pool, or of no pool (a plain loop on the calling thread). Each index
// sleeps or spins for `each_us`, `slices` times, and then writes its own known value.
struct CallSpec {
    int pool = 0;  // 0 or 1; -1 for no pool
    std::size_t n = 1;
    int each_us = 1000;
    int slices = 1;  // more than one: a long index that asks its stop between its slices
    bool spin = false;
    bool ask_inside = false;  // each index asks its call's stop (runs its check when due) before each slice
};

struct Action;

// The actions a stop check runs at its `at`-th call (counted from 0).
struct Step {
    int at = 0;
    std::vector<Action> actions;
};

// How a stop check behaves: as the module's on the main thread (it reports waiting for the
// interpreter's lock for `lock_wait_us`, then running code) or not, and what it runs.
struct CheckSpec {
    bool reports_lock = false;
    int lock_wait_us = 0;
    std::vector<Step> steps;
};

struct Action {
    enum class Kind {
        Nested,         // a short call (its own check never due) on the calling thread
        NestedChecked,  // a call long enough for its own stop check to run, with actions of its own
        JoinThread,     // start a thread that calls a pool, and join it
        Sleep,          // past the grace of a lent turn
        Fork,           // the child carries on; the parent waits for it once its call returned
        Raise,          // the check raises its stop and runs no further action
    };
    Kind kind = Kind::Sleep;
    CallSpec call;
    int sleep_us = 0;
    bool thread_has_check = false;  // JoinThread: the thread's call has a check of its own
    CheckSpec check;                // NestedChecked: its own check
};

struct BusySpec {
    // Takes a turn of the pools' set and gives it back, again and again, instead of calling a
    // pool: the turns' lock is then held often, as at a fork that another thread's caller makes
    // at the wrong moment.
    bool churns_turns = false;
    CallSpec call;          // repeated until the case ends
    bool has_check = false;  // with a stop check of its own, which lends the caller's turn
    int check_sleep_us = 0;  // what that check runs for
};

// What the main thread's call is. Only a pool's call of many indices takes a turn; under the
// other two the first call that takes one is a handler's, a check deeper.
enum class OuterKind {
    ManyPieces,  // a pool's call of many indices
    OnePiece,    // a pool's call of one long index, which asks its stop between its slices
    NoPool,      // a plain loop asking its stop between indices (a model without a pool)
};

struct Plan {
    std::uint64_t seed = 0;
    OuterKind outer_kind = OuterKind::ManyPieces;
    int limit = 1;  // tbb::global_control::max_allowed_parallelism
    int cpus = 1;   // the case runs on the last `cpus` CPUs the driver may use (fewer if it has fewer)
    int pool_threads[2] = {4, 4};
    std::vector<BusySpec> busy;
    CallSpec outer;   // the main thread's call, asking its check inside some indices
    CheckSpec check;  // the main thread's check
    int forks = 0;
};

Plan make_plan(std::uint64_t seed);
// How long the main thread's call and everything its checks run would last on one thread with
// nothing beside it, at most: every index's time and every sleep, added up.
std::chrono::microseconds planned_work(const Plan& plan);
// How long the main thread's call may take: 15 s, or more for a plan of much work beside busy
// callers and forked children, which take turns and CPUs from it (its work is timed by the
// clock, so a loaded host stretches mostly its waits).
std::chrono::seconds call_bound(const Plan& plan);
// The plan in a few lines, for a failure's report and for rerunning it.
std::string describe(const Plan& plan);
std::string describe(const CallSpec& call);
std::string describe(const Action& action);

// The longest nesting of checks the plans make below the first call that may take a turn (the
// main thread's check is depth 1): 2 under a pool's call of many indices, one more under the
// main thread's calls that take none.
inline constexpr int MAX_DEPTH = 2;
inline int max_depth(const Plan& plan) { return plan.outer_kind == OuterKind::ManyPieces ? MAX_DEPTH : MAX_DEPTH + 1; }

}  // namespace wendlemoor::explore
