#include "support/shared_calls.hpp"

#include "support/fork_state.hpp"
#include "support/stop.hpp"
#include "support/turns.hpp"

#include <tbb/task_arena.h>

#include <cxxabi.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace wendlemoor {

namespace {

// Sleeping on a word until another thread changes it (Linux futexes), with a time limit.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds limit) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    const timespec timeout{static_cast<std::time_t>(limit.count() / 1'000'000'000),
                           static_cast<long>(limit.count() % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Whether this thread is inside a call of a shared pool (any pool): waiting for a turn, running
// its own indices, or helping another call. A call made there runs in place: it never waits for
// a turn (its own caller may hold the one it would wait for, or wait for it, as when a signal
// handler run by a waiting caller's stop check predicts on the same model), and never queues.
thread_local bool inside_shared_call = false;

struct InsideSharedCall {
    const bool previous = inside_shared_call;
    InsideSharedCall() { inside_shared_call = true; }
    ~InsideSharedCall() { inside_shared_call = previous; }
    InsideSharedCall(const InsideSharedCall&) = delete;
    InsideSharedCall& operator=(const InsideSharedCall&) = delete;
};

// The turn a call of a shared pool holds, registered on the caller's thread for the call's
// span. A stop check that runs meanwhile (inside the work, between indices, or while waiting
// for the helpers) may run a signal handler that waits for another call, which may need this
// very turn: the turn is lent for the check (Turns::lend), and a waiter may take it once the
// check has run code for a grace. Most checks return well within it, and the caller goes on
// with its turn; one whose turn was taken takes a turn back ahead of every other waiter
// (Ask::Back) before its next index, unless the check raised the stop.
// A forked child never touches the turns: the parent's threads may have held their lock.
class HeldTurn final : public AroundStopChecks {
public:
    explicit HeldTurn(Turns& turns) : turns_(turns) {}
    ~HeldTurn() { give_back(); }

    bool holds() const { return holds_; }
    // Whether the turn was taken while lent: the caller asks for one back (Ask::Back).
    bool lost() const { return lost_; }

    // Waits for a turn (see Turns::enter); false when it was not taken.
    bool take(const StopSignal* stop, Turns::Ask ask, Turns::Done done) {
        lost_ = false;
        if (in_forked_child()) return false;
        holds_ = turns_.enter(stop, ask, done);
        return holds_;
    }

    // Gives the turn back, if held (also one lent and not taken).
    void give_back() {
        lost_ = false;
        if (in_forked_child()) return;
        reclaim();
        if (!holds_) return;
        holds_ = false;
        turns_.leave();
    }

    void before_check() override {
        if (!holds_ || lending_ || in_forked_child()) return;
        turns_.lend(lent_);
        lending_ = true;
    }
    void check_waits_for_lock() override {
        if (lending_) Turns::hold_back(lent_);
    }
    void check_runs_code() override {
        if (lending_) Turns::open(lent_);
    }
    void after_check() override {
        if (in_forked_child()) return;
        reclaim();
    }

private:
    // Ends the lending, if any: the turn is the caller's again unless a waiter took it.
    void reclaim() {
        if (!lending_) return;
        lending_ = false;
        if (turns_.reclaim(lent_)) return;
        holds_ = false;
        lost_ = true;
    }

    Turns& turns_;
    Turns::Lent lent_;
    bool holds_ = false;
    bool lending_ = false;
    bool lost_ = false;
};

}  // namespace

// One call's indices, claimed one at a time by the calling thread and by helpers, the pool's
// workers, which take it up from the pool's list of calls. A helper may outlive the call: it
// holds the call by reference count, and it calls f only for an index it claimed while the
// caller still waits. The caller records the indices it ran, so that a forked child, which keeps
// only the calling thread, can run every other index again (a helper's finished ones too), and
// a helper writes nothing per index that the threads beside it write as well.
class SharedCall {
public:
    SharedCall(std::size_t n, const std::function<void(std::size_t)>& f, Turns& turns, std::size_t cap,
               std::shared_ptr<std::uint64_t> pool_helped)
        : cap(cap), pool_helped(std::move(pool_helped)), n_(n), f_(&f), turns_(&turns), ran_by_caller_(std::make_unique<bool[]>(n)) {}

    // Indices nobody has claimed yet. Sequentially consistent (a plain load on x86), paired
    // with the claims and waits_for_turn() so that a waiting caller sees its last index claimed
    // or is nudged.
    std::size_t unclaimed() const {
        const std::size_t next = next_.load(std::memory_order_seq_cst);
        return next < n_ ? n_ - next : 0;
    }

    // While the caller waits for a turn, a helper that claims the last index nudges it out of
    // the queue (Turns::nudge): it needs no turn any more.
    void waits_for_turn(bool waits) { caller_waits_.store(waits, std::memory_order_seq_cst); }

    // A helper's step: claims one index and runs it; false when none was left. After a failure
    // the rest are claimed and counted without running, so the call ends soon; the first
    // failure is kept for the caller.
    bool work_one() {
        const std::size_t i = next_.fetch_add(1, std::memory_order_seq_cst);
        if (i >= n_) return false;
        if (i + 1 == n_ && caller_waits_.load(std::memory_order_seq_cst)) turns_->nudge(this);
        run(i);
        return true;
    }

    // work() on the calling thread: each index it ran is recorded before between() runs (a
    // stop check there may fork).
    template <class Between>
    void work_on_caller(Between&& between) {
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) {
            run(i);
            ran_by_caller_[i] = true;
            between();
        }
    }

    // Called by the caller on every way out: no index is claimed any more, and the caller waits
    // for those already claimed, so no helper runs f once the call has returned. `stop` (when
    // given) is asked while it waits, so that a raised stop reaches the helpers' indices too; a
    // check that forks leaves the child to settle_in_forked_child(). Never throws without a stop.
    void settle(const StopSignal* stop = nullptr) {
        const std::size_t claimed = std::min(next_.exchange(n_, std::memory_order_relaxed), n_);
        constexpr std::chrono::nanoseconds wake_every = StopSignal::CHECK_INTERVAL / 5;
        for (;;) {
            sleeping_.store(1, std::memory_order_seq_cst);
            if (finished_.load(std::memory_order_seq_cst) == claimed) break;
            futex_wait(sleeping_, 1, wake_every);
            static_cast<void>(stop_requested(stop));
            if (in_forked_child()) return;
        }
        sleeping_.store(0, std::memory_order_relaxed);
    }

    // settle() in a forked child, whose only thread is the caller: every index the caller did
    // not run runs here (again, for those that a lost thread had begun or finished: every index
    // writes its own results only, so a second run writes what the first would have). Takes
    // no lock and waits for nobody.
    void settle_in_forked_child() {
        next_.store(n_, std::memory_order_relaxed);
        if (failure_state_.load(std::memory_order_acquire) == RECORDED) return;
        for (std::size_t i = 0; i < n_; ++i) {
            if (ran_by_caller_[i]) continue;
            try {
                (*f_)(i);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                if (!child_failure_) child_failure_ = std::current_exception();
            }
            ran_by_caller_[i] = true;
        }
    }

    void rethrow_failure() const {
        if (child_failure_) std::rethrow_exception(child_failure_);
        if (failure_state_.load(std::memory_order_acquire) == RECORDED) std::rethrow_exception(failure_);
    }

    // The most helpers the call may have at once: its pool's threads less the caller.
    const std::size_t cap;
    // When a helper last took up a call of the same pool (the list's count of picks), shared
    // by the pool's calls; read and written under the list's lock.
    const std::shared_ptr<std::uint64_t> pool_helped;
    // Helpers working on this call now; read and written under the list's lock.
    std::size_t helpers = 0;

private:
    void run(std::size_t i) {
        if (failure_state_.load(std::memory_order_relaxed) != RECORDED) {
            try {
                (*f_)(i);
            } catch (abi::__forced_unwind&) {
                finish();
                throw;  // the calling thread is being ended; settle() still waits for the helpers
            } catch (...) {
                fail(std::current_exception());
            }
        }
        finish();
    }

    void finish() {
        finished_.fetch_add(1, std::memory_order_seq_cst);
        // Paired with settle(): either it sees this index finished, or this sees it asleep.
        if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0)
            futex_wake_all(sleeping_);
    }

    // Lock-free, so that a forked child never waits on a thread it lost while it recorded.
    void fail(std::exception_ptr failure) {
        int none = NONE;
        if (!failure_state_.compare_exchange_strong(none, RECORDING, std::memory_order_acq_rel)) return;
        failure_ = std::move(failure);
        failure_state_.store(RECORDED, std::memory_order_release);
    }

    static constexpr int NONE = 0, RECORDING = 1, RECORDED = 2;

    const std::size_t n_;
    const std::function<void(std::size_t)>* const f_;
    Turns* const turns_;
    std::atomic<bool> caller_waits_{false};
    const std::unique_ptr<bool[]> ran_by_caller_;  // one per index; the calling thread's only
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<std::uint32_t> sleeping_{0};  // 1 while the caller sleeps in settle()
    std::atomic<int> failure_state_{NONE};
    std::exception_ptr failure_;        // written once, by the thread that moved the state on
    std::exception_ptr child_failure_;  // a forked child's own, from its second runs
};

// The process's helpers at one thread limit: the workers of one arena (a slot for every thread
// the library lets run but the caller's), the running calls they may take up, and the helper
// tasks queued or running. Every Many pool at that limit shares them, so a worker helps the
// calls of every model, not of one: with an arena per pool, each of the limit's few workers
// stayed with the pool whose arena it had joined, and at a limit of 2 the callers of a second
// model ran alone while the first model's callers had the one worker too (twice the calls).
// Never destroyed: helper tasks may still be queued when the process exits, and pools may
// be released then. The calls and the count are changed under the mutex (read without it as
// hints).
struct SharedWorkers {
    explicit SharedWorkers(std::size_t workers) : workers(workers), arena(static_cast<int>(workers), 0) {
        arena.initialize();
    }

    const std::size_t workers;
    // Workers only: every caller runs its own share on its own thread.
    tbb::task_arena arena;
    std::mutex mutex;
    std::vector<std::shared_ptr<SharedCall>> calls;
    std::atomic<std::size_t> listed{0};  // calls.size()
    std::atomic<std::size_t> out{0};     // helper tasks queued or running
    std::uint64_t picks = 0;

    // Those of one thread limit (none below 2), made on first use.
    static SharedWorkers* at(std::size_t allowed) {
        if (allowed < 2) return nullptr;
        static auto* const mutex = new std::mutex;
        static auto* const by_limit = new std::map<std::size_t, SharedWorkers*>;
        const std::lock_guard<std::mutex> lock(*mutex);
        SharedWorkers*& workers = (*by_limit)[allowed];
        if (workers == nullptr) workers = new SharedWorkers(allowed - 1);
        return workers;
    }

    // The call a helper takes up next, under the lock: one with an index left and room for a
    // helper; of those, the one with the fewest helpers, then one of the pool whose calls were
    // taken up longest ago, then the oldest (the list keeps the calls in the order they came).
    // Null when there is none. Within one pool a helper so stays with the oldest call, which
    // keeps that pool's callers even; across pools it goes round them.
    std::shared_ptr<SharedCall> pick_locked() const {
        const std::shared_ptr<SharedCall>* best = nullptr;
        for (const auto& candidate : calls) {
            if (candidate->unclaimed() == 0 || candidate->helpers >= candidate->cap) continue;
            if (best == nullptr || before(*candidate, **best)) best = &candidate;
        }
        return best == nullptr ? nullptr : *best;
    }

    // Whether `a` goes before `b`, which came first (ties keep the older).
    static bool before(const SharedCall& a, const SharedCall& b) {
        if (a.helpers != b.helpers) return a.helpers < b.helpers;
        return *a.pool_helped < *b.pool_helped;
    }

    // A helper: runs one index at a time of the call pick_locked() names, and picks again after
    // each while other calls are listed, so that the workers go round every running call, of
    // every pool, instead of staying with the one they met first; it returns once no call has an
    // index left for it.
    void help() {
        const InsideSharedCall inside;
        std::shared_ptr<SharedCall> call;
        for (;;) {
            if (!call || listed.load(std::memory_order_relaxed) > 1 || call->unclaimed() == 0) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (call) --call->helpers;
                call = pick_locked();
                if (!call) {
                    out.fetch_sub(1, std::memory_order_relaxed);
                    return;
                }
                ++call->helpers;
                *call->pool_helped = ++picks;
            }
            static_cast<void>(call->work_one());
        }
    }
};

SharedCalls::SharedCalls(int concurrency, std::size_t allowed)
    : turns_(Turns::shared(allowed)),
      workers_(concurrency > 1 ? SharedWorkers::at(allowed) : nullptr),
      cap_(workers_ == nullptr ? 0 : static_cast<std::size_t>(concurrency - 1)),
      helped_(std::make_shared<std::uint64_t>(0)) {}

SharedCalls::~SharedCalls() = default;

// A call runs at once, on its own thread, claiming its indices itself beside
// any of the pool's workers that are free to help; only once it has run for a quantum does
// it take a turn (see support/turns.hpp), and a turn it has held for a quantum it hands on
// when others wait, queueing again. So short calls never queue behind long ones, and long
// calls are the ones that wait: at most as many of them run as the library allows threads,
// the rest asleep (the system never splits the CPUs among more running callers than it
// has, which it does unevenly). A call of one index, a call made inside another, and a call
// whose indices are all claimed never wait for a turn. The caller never waits inside the
// thread library: its stop is asked while it waits for a turn, between its own indices and
// while it waits for its helpers; and it holds no turn while its stop check runs.
void SharedCalls::run(std::size_t n, const std::function<void(std::size_t)>& f) const {
    if (inside_shared_call) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    const InsideSharedCall inside;
    if (n == 1) {
        f(0);
        return;
    }
    const auto call = std::make_shared<SharedCall>(n, f, *turns_, cap_, helped_);
    const StopSignal* const stop = ScopedStop::current();
    const Turns::Done all_claimed{
        [](const void* c) { return static_cast<const SharedCall*>(c)->unclaimed() == 0; }, call.get()};
    bool asked = false;  // for a turn already
    {
        HeldTurn turn(*turns_);
        struct Settle {
            const SharedCalls& pool;
            const std::shared_ptr<SharedCall>& call;
            HeldTurn& turn;
            ~Settle() {
                // A forked child settled already, and must take none of these locks.
                if (in_forked_child()) return;
                turn.give_back();
                call->settle();
                pool.withdraw(call);
            }
        } settle{*this, call, turn};
        offer(call, true);
        const auto take = [&](Turns::Ask ask) {
            call->waits_for_turn(true);
            turn.take(stop, ask, all_claimed);
            call->waits_for_turn(false);
        };
        auto began = std::chrono::steady_clock::now();
        call->work_on_caller([&] {
            const std::size_t left = call->unclaimed();
            if (left == 0 || in_forked_child()) return;
            offer(call, false, left);
            if (stop_requested(stop)) {
                turn.give_back();  // stopping: skips the rest without a turn
                return;
            }
            // The check may have run a handler that forked: the child settles alone, and never
            // touches the turns, whose lock the parent's threads may have held.
            if (in_forked_child()) return;
            if (turn.lost()) {
                take(Turns::Ask::Back);
                began = std::chrono::steady_clock::now();
                return;
            }
            if (std::chrono::steady_clock::now() - began < Turns::QUANTUM) return;
            if (turn.holds()) {
                if (turns_->waiting() == 0) return;
                turn.give_back();
            }
            take(asked ? Turns::Ask::Again : Turns::Ask::First);
            asked = true;
            began = std::chrono::steady_clock::now();
        });
        // Every index is claimed: the caller only waits for its helpers now, without a turn.
        turn.give_back();
        if (!in_forked_child()) call->settle(stop);
        if (in_forked_child()) call->settle_in_forked_child();
    }
    call->rethrow_failure();
}

// Puts `call` on the list the helpers take calls from (first: when it begins), and queues
// helpers for the workers that are free, so queued helpers never outnumber the workers.
// A failed allocation throws with the list and the count of helpers out as they were.
void SharedCalls::offer(const std::shared_ptr<SharedCall>& call, bool first, std::size_t left_hint) const {
    if (workers_ == nullptr) return;
    SharedWorkers& workers = *workers_;
    // Between indices: no lock unless a helper could both start and find an index.
    if (!first && (left_hint < 2 || workers.out.load(std::memory_order_relaxed) >= workers.workers)) return;
    const std::lock_guard<std::mutex> lock(workers.mutex);
    if (first) {
        workers.calls.push_back(call);
        workers.listed.store(workers.calls.size(), std::memory_order_relaxed);
    }
    // The caller itself takes one of the indices left.
    const std::size_t left = call->unclaimed();
    const std::size_t useful = std::min(left > 0 ? left - 1 : 0, call->cap);
    const std::size_t wanted = useful > call->helpers ? useful - call->helpers : 0;
    for (std::size_t h = 0; h < wanted && workers.out.load(std::memory_order_relaxed) < workers.workers; ++h) {
        workers.out.fetch_add(1, std::memory_order_relaxed);
        try {
            workers.arena.enqueue([&workers] { workers.help(); });
        } catch (...) {
            workers.out.fetch_sub(1, std::memory_order_relaxed);
            throw;
        }
    }
}

// Takes `call` off the helpers' list (if it got on it), once every index it had has run.
void SharedCalls::withdraw(const std::shared_ptr<SharedCall>& call) const {
    if (workers_ == nullptr) return;
    SharedWorkers& workers = *workers_;
    const std::lock_guard<std::mutex> lock(workers.mutex);
    const auto found = std::find(workers.calls.begin(), workers.calls.end(), call);
    if (found == workers.calls.end()) return;
    workers.calls.erase(found);
    workers.listed.store(workers.calls.size(), std::memory_order_relaxed);
}

}  // namespace wendlemoor
