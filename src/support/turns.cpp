#include "support/turns.hpp"

#include "support/fork_state.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>

namespace wendlemoor {

struct Turns::Waiter {
    bool back = false;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t order = 0;
    bool checking = false;  // running its stop check: not to be admitted now
    bool admitted = false;
    std::condition_variable wake;

    bool before(const Waiter& other) const {
        if (back != other.back) return back;
        if (deadline != other.deadline) return deadline < other.deadline;
        return order < other.order;
    }
};

std::shared_ptr<Turns> Turns::shared(std::size_t slots) {
    // Never destroyed: pools may still be released while the process exits.
    static auto* const mutex = new std::mutex;
    static auto* const sets = new std::map<std::size_t, std::weak_ptr<Turns>>;
    const std::lock_guard<std::mutex> lock(*mutex);
    std::weak_ptr<Turns>& known = (*sets)[slots];
    std::shared_ptr<Turns> turns = known.lock();
    if (!turns) {
        turns = std::make_shared<Turns>(slots);
        known = turns;
    }
    return turns;
}

bool Turns::enter(const StopSignal* stop, Ask ask, Done done) {
    if (stop_raised(stop)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_.empty() && holding_ < slots_) {
        ++holding_;
        return true;
    }
    Waiter me;
    me.back = ask == Ask::Back;
    me.deadline = std::chrono::steady_clock::now() + (ask == Ask::Again ? AGED_AFTER : std::chrono::milliseconds{0});
    me.order = asked_++;
    waiting_.push_back(&me);
    waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
    admit_locked();  // a slot may be free while the waiters ahead run their checks
    // Leaves the queue on every way out but admission, also when the stop check unwinds.
    struct Queued {
        Turns& turns;
        Waiter& me;
        std::unique_lock<std::mutex>& lock;
        bool kept = false;
        ~Queued() {
            if (kept) return;
            if (!lock.owns_lock()) lock.lock();
            if (me.admitted) {
                --turns.holding_;
            } else {
                turns.waiting_.erase(std::find(turns.waiting_.begin(), turns.waiting_.end(), &me));
                turns.waiting_count_.store(turns.waiting_.size(), std::memory_order_relaxed);
            }
            turns.admit_locked();
        }
    } queued{*this, me, lock};
    // Woken more often than the stop is due, so that a call whose work others took returns
    // soon after.
    constexpr auto wake_every = StopSignal::CHECK_INTERVAL / 5;
    while (!me.admitted) {
        me.wake.wait_for(lock, wake_every);
        if (me.admitted) break;
        // The tests may take other locks (the interpreter's): never while holding ours. The
        // waiter is passed over meanwhile, so that it holds no slot while its check runs.
        me.checking = true;
        lock.unlock();
        const bool finished = done();
        const bool stopped = stop_requested(stop);
        // A signal handler the check ran may have forked: in the child no caller will ever
        // give a turn back, and our mutex may have been copied held. Leave without it.
        if (in_forked_child()) {
            queued.kept = true;
            return false;
        }
        lock.lock();
        me.checking = false;
        if (stopped || finished) return false;  // ~Queued passes the slot on if one came
        admit_locked();
    }
    queued.kept = true;
    return true;
}

void Turns::leave() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --holding_;
    admit_locked();
}

void Turns::admit_locked() {
    while (holding_ < slots_) {
        Waiter* next = nullptr;
        for (Waiter* w : waiting_)
            if (!w->checking && (next == nullptr || w->before(*next))) next = w;
        if (next == nullptr) break;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), next));
        waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
        ++holding_;
        next->admitted = true;
        // Notified under the lock: the waiter, once it sees `admitted`, may return and end.
        next->wake.notify_one();
    }
}

}  // namespace wendlemoor
