#include "support/turns.hpp"

#include "support/fork_state.hpp"

#include <algorithm>
#include <condition_variable>

namespace wendlemoor {

struct Turns::Waiter {
    bool first = false;
    bool admitted = false;
    std::condition_variable wake;
};

bool Turns::enter(const StopSignal* stop, Ask ask) {
    if (stop_raised(stop)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_.empty() && holding_ < slots_) {
        ++holding_;
        return true;
    }
    Waiter me;
    me.first = ask == Ask::First;
    if (me.first) {
        waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(firsts_), &me);
        ++firsts_;
    } else {
        waiting_.push_back(&me);
    }
    waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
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
                turns.release_locked();
            } else {
                turns.waiting_.erase(std::find(turns.waiting_.begin(), turns.waiting_.end(), &me));
                if (me.first) --turns.firsts_;
                turns.waiting_count_.store(turns.waiting_.size(), std::memory_order_relaxed);
            }
        }
    } queued{*this, me, lock};
    while (!me.admitted) {
        me.wake.wait_for(lock, StopSignal::CHECK_INTERVAL);
        if (me.admitted || stop == nullptr) continue;
        // The check may take other locks (the interpreter's): never while holding ours.
        lock.unlock();
        const bool stopped = stop->requested();
        // A signal handler the check ran may have forked: in the child no caller will ever
        // give a turn back, and our mutex may have been copied held. Leave without it.
        if (in_forked_child()) {
            queued.kept = true;
            return false;
        }
        lock.lock();
        if (stopped && !me.admitted) return false;
    }
    queued.kept = true;
    return true;
}

void Turns::leave() {
    const std::lock_guard<std::mutex> lock(mutex_);
    release_locked();
}

void Turns::release_locked() {
    --holding_;
    while (holding_ < slots_ && !waiting_.empty()) {
        Waiter* next = waiting_.front();
        waiting_.pop_front();
        if (next->first) --firsts_;
        waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
        ++holding_;
        next->admitted = true;
        // Notified under the lock: the waiter, once it sees `admitted`, may return and end.
        next->wake.notify_one();
    }
}

}  // namespace wendlemoor
