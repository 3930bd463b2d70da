#include "support/turns.hpp"

#include "support/fork_state.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>

namespace wendlemoor {

struct Turns::Waiter {
    const void* done_state = nullptr;  // for nudge()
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

namespace {

constexpr std::int64_t nanoseconds(std::chrono::nanoseconds d) { return d.count(); }

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool Turns::enter(const StopSignal* stop, Ask ask, Done done) {
    if (in_forked_child() || stop_raised(stop)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_.empty() && holding_ < slots_) {
        ++holding_;
        return true;
    }
    Waiter me;
    me.done_state = done.state;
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
                turns.remove_waiter_locked(&me);
            }
            turns.admit_locked();
        }
    } queued{*this, me, lock};
    // Its work may have been taken before it queued: asked under the lock, so that the nudge of
    // whoever takes it later finds this waiter queued.
    if (!me.admitted && done()) return false;  // ~Queued passes on the slot if one came
    while (!me.admitted) {
        const std::chrono::nanoseconds check_due = stop != nullptr ? stop->until_check_due() : StopSignal::CHECK_INTERVAL;
        // At least a millisecond: a lent slot this waiter may not take (it is not next) is no
        // reason to spin.
        me.wake.wait_for(lock, std::max(std::min(check_due, until_lent_changes_locked()),
                                        std::chrono::nanoseconds{std::chrono::milliseconds{1}}));
        if (me.admitted) break;
        // `done` and a raised stop are plain reads, asked under the lock, so that a nudge cannot
        // come unseen between the test and the next sleep.
        if (stop_raised(stop) || done()) return false;  // ~Queued passes the slot on if one came
        if (stop != nullptr && stop->until_check_due() == std::chrono::nanoseconds{0}) {
            // The check may take other locks (the interpreter's): never while holding ours. The
            // waiter is passed over meanwhile, so that it holds no slot while its check runs,
            // and the one behind it watches the lent slots in its place.
            me.checking = true;
            wake_lent_watcher_locked();
            lock.unlock();
            const bool stopped = stop_requested(stop);
            // A signal handler the check ran may have forked: in the child no caller will ever
            // give a turn back, and our mutex may have been copied held. Leave without it.
            if (in_forked_child()) {
                queued.kept = true;
                return false;
            }
            lock.lock();
            me.checking = false;
            // A nudge that came while the lock was let go found nobody asleep.
            if (stopped || done()) return false;
        }
        admit_locked();
    }
    queued.kept = true;
    return true;
}

void Turns::leave() {
    if (in_forked_child()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    --holding_;
    admit_locked();
}

void Turns::lend(Lent& lent) {
    if (in_forked_child()) return;
    lent.since.store(now_ns(), std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(mutex_);
    lent.taken = false;
    lent_.push_back(&lent);
    // Not handed over now: within the grace it is still the holder's. The waiter next in line
    // wakes to sleep until the grace ends (one already watching other lent slots may have set
    // its sleep by their graces alone).
    if (Waiter* next = next_waiter_locked()) {
        lent_watcher_ = next;
        next->wake.notify_one();
    }
}

void Turns::nudge(const void* done_state) {
    if (in_forked_child()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Waiter* w : waiting_)
        if (w->done_state == done_state) w->wake.notify_one();
}

std::chrono::nanoseconds Turns::until_lent_changes_locked() const {
    std::int64_t after = nanoseconds(StopSignal::CHECK_INTERVAL);
    if (lent_.empty()) return std::chrono::nanoseconds{after};
    const std::int64_t now = now_ns();
    for (const Lent* l : lent_) {
        const std::int64_t since = l->since.load(std::memory_order_relaxed);
        // Held back: the grace starts, unannounced, once the lender's check has its lock.
        const std::int64_t left = since == Lent::HELD_BACK ? after / 5 : since + nanoseconds(LEND_GRACE) - now;
        after = std::min(after, std::max<std::int64_t>(left, 0));
    }
    return std::chrono::nanoseconds{after};
}

Turns::Waiter* Turns::next_waiter_locked() const {
    Waiter* next = nullptr;
    for (Waiter* w : waiting_)
        if (!w->checking && (next == nullptr || w->before(*next))) next = w;
    return next;
}

void Turns::hold_back(Lent& lent) { lent.since.store(Lent::HELD_BACK, std::memory_order_relaxed); }

void Turns::open(Lent& lent) { lent.since.store(now_ns(), std::memory_order_relaxed); }

bool Turns::reclaim(Lent& lent) {
    if (in_forked_child()) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (lent.taken) return false;
    remove_lent_locked(&lent);
    return true;
}

void Turns::remove_waiter_locked(Waiter* w) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), w));
    waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
    // Compared, never followed: a later waiter may sit at the same address.
    if (lent_watcher_ == w) lent_watcher_ = nullptr;
}

void Turns::remove_lent_locked(Lent* l) {
    lent_.erase(std::find(lent_.begin(), lent_.end(), l));
    if (lent_.empty()) lent_watcher_ = nullptr;
}

void Turns::wake_lent_watcher_locked() {
    if (lent_.empty()) return;
    Waiter* const next = next_waiter_locked();
    if (next == nullptr || next == lent_watcher_) return;
    lent_watcher_ = next;
    next->wake.notify_one();
}

void Turns::admit_locked() {
    std::int64_t grace_ends_before = INT64_MIN;  // lent slots whose grace began before this are free
    bool looked_at_lent = false;
    for (;;) {
        Waiter* const next = next_waiter_locked();
        if (next == nullptr) break;
        if (holding_ < slots_) {
            ++holding_;
        } else {
            if (lent_.empty()) break;
            if (!looked_at_lent) {
                grace_ends_before = now_ns() - nanoseconds(LEND_GRACE);
                looked_at_lent = true;
            }
            // The slot lent longest: the holder whose check has run code the longest.
            Lent* free = nullptr;
            std::int64_t oldest = grace_ends_before;
            for (Lent* l : lent_) {
                const std::int64_t since = l->since.load(std::memory_order_relaxed);
                if (since <= oldest) {
                    oldest = since;
                    free = l;
                }
            }
            if (free == nullptr) break;
            remove_lent_locked(free);
            free->taken = true;  // the slot passes to `next`: holding_ stays as it is
        }
        remove_waiter_locked(next);
        next->admitted = true;
        // Notified under the lock: the waiter, once it sees `admitted`, may return and end.
        next->wake.notify_one();
    }
    // The waiter that watched the lent slots may have been admitted (or have left): the one now
    // next in line wakes to sleep until the graces end, else a slot lent past its grace could
    // wait for its stop check, 50 ms away.
    wake_lent_watcher_locked();
}

}  // namespace wendlemoor
