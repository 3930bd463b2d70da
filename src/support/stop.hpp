#pragma once
// Stopping long work early (training, large predictions, loading and saving large models) when
// the caller asks for it, for example when the user presses Ctrl-C.
//
// The caller hands over a check: a plain function and its state, asked "should the work
// stop?". Only the thread that made the StopSignal (the caller's thread, which also takes
// part in the work) ever asks it, and at most once per CHECK_INTERVAL, so a check that
// costs a few microseconds costs nothing measurable. Every other thread only reads the
// flag. Work that sees the flag ends as soon as it can; its result is then thrown away by
// whoever made the signal, so how far it got never shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace wendlemoor {

struct StopCheck {
    // True when the work must stop. Called on the thread that made the StopSignal only.
    bool (*stop_requested)(void* state) = nullptr;
    void* state = nullptr;
};

class StopSignal {
public:
    static constexpr std::chrono::milliseconds CHECK_INTERVAL{50};

    // A signal that is only ever raised by raise().
    StopSignal() = default;
    // A signal that asks `check` from the calling thread.
    explicit StopSignal(StopCheck check)
        : check_(check), owner_(std::this_thread::get_id()), next_check_(Clock::now() + CHECK_INTERVAL) {}
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Whether the work should stop. Any thread may ask; on the owning thread this also runs
    // the check when it is due.
    bool requested() const {
        if (raised_.load(std::memory_order_relaxed)) return true;
        if (check_.stop_requested != nullptr && std::this_thread::get_id() == owner_) poll();
        return raised_.load(std::memory_order_relaxed);
    }

    // Whether a stop was requested, without running the check.
    bool raised() const { return raised_.load(std::memory_order_relaxed); }

    // How long until the check is next due, for a wait on the owning thread that asks the
    // signal when it wakes (zero when it is due; CHECK_INTERVAL for a signal without a check or
    // on another thread).
    std::chrono::nanoseconds until_check_due() const {
        if (check_.stop_requested == nullptr || std::this_thread::get_id() != owner_) return CHECK_INTERVAL;
        const auto left = next_check_ - Clock::now();
        return left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                              : std::chrono::nanoseconds{0};
    }

    void raise() const { raised_.store(true, std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;

    void poll() const;

    StopCheck check_;
    std::thread::id owner_;
    mutable std::atomic<bool> raised_{false};
    mutable Clock::time_point next_check_{};  // read and written by the owning thread only
};

// What the calling thread holds, for the span of some work, that needs seeing to around the
// stop checks it runs: a check may run the caller's own code (a Python signal handler), which
// may wait for other threads, or fork. Registered on the thread, innermost last, and removed in
// the reverse order.
//
// Checks nest: a signal handler that a check runs may call into work of its own, whose checks
// run inside the first. A registration answers only the checks of its own level, the outermost
// ones begun since it was made: for the work it guards, the whole outer check (the handler and
// everything it calls) is one check. Were an inner check's end to reach it, a turn lent for
// the handler would be taken back while the handler still ran, and a handler that then waits
// for another thread's call waits for good for the turn its own thread holds.
class AroundStopChecks {
public:
    AroundStopChecks() : previous_(innermost_), level_(checks_running_) { innermost_ = this; }
    AroundStopChecks(const AroundStopChecks&) = delete;
    AroundStopChecks& operator=(const AroundStopChecks&) = delete;

    // Before a check runs: give back what other threads may wait for.
    virtual void before_check() {}
    // While a check waits for a lock before it runs code (the interpreter's), and once it has
    // it and runs code. Checks that take no lock call neither.
    virtual void check_waits_for_lock() {}
    virtual void check_runs_code() {}
    // After the check returned, also in a child that the check forked.
    virtual void after_check() {}

    // A check's span on this thread: before_check() of the registrations it reaches on entry,
    // after_check() by finished() once it returned. The count of checks running is restored on
    // every way out, a check that unwinds included.
    class Checking {
    public:
        Checking() : level_(checks_running_++) {
            for_level(level_, [](AroundStopChecks& p) { p.before_check(); });
        }
        ~Checking() { checks_running_ = level_; }
        Checking(const Checking&) = delete;
        Checking& operator=(const Checking&) = delete;
        void finished() const {
            for_level(level_, [](AroundStopChecks& p) { p.after_check(); });
        }

    private:
        const unsigned level_;
    };

    // Called by a check: see check_waits_for_lock() and check_runs_code(). They reach the
    // registrations of the innermost check running on this thread, none outside every check.
    static void waiting_for_lock() {
        if (checks_running_ > 0) for_level(checks_running_ - 1, [](AroundStopChecks& p) { p.check_waits_for_lock(); });
    }
    static void running_code() {
        if (checks_running_ > 0) for_level(checks_running_ - 1, [](AroundStopChecks& p) { p.check_runs_code(); });
    }

protected:
    ~AroundStopChecks() { innermost_ = previous_; }

private:
    // The registrations made while `level` checks ran, innermost first: those made inside
    // checks still running come first, made deeper, and are passed; the rest were made at
    // fewer levels, outside checks that have not returned, and answer none of these.
    template <class F>
    static void for_level(unsigned level, F&& f) {
        for (AroundStopChecks* p = innermost_; p != nullptr && p->level_ >= level; p = p->previous_)
            if (p->level_ == level) f(*p);
    }

    AroundStopChecks* const previous_;
    const unsigned level_;  // the checks running on this thread when it was registered
    inline static thread_local AroundStopChecks* innermost_ = nullptr;
    inline static thread_local unsigned checks_running_ = 0;
};

inline void StopSignal::poll() const {
    const Clock::time_point now = Clock::now();
    if (now < next_check_) return;
    const AroundStopChecks::Checking checking;
    if (check_.stop_requested(check_.state)) raise();
    checking.finished();
    next_check_ = Clock::now() + CHECK_INTERVAL;
}

// The StopSignal of the work the calling thread is doing, for waits deep inside that work that
// were not handed one (a shared pool's turns): set for the span of the work, on the thread that
// made the signal.
class ScopedStop {
public:
    explicit ScopedStop(const StopSignal& stop) : previous_(current_) { current_ = &stop; }
    ~ScopedStop() { current_ = previous_; }
    ScopedStop(const ScopedStop&) = delete;
    ScopedStop& operator=(const ScopedStop&) = delete;

    // The innermost signal set on this thread, or null.
    static const StopSignal* current() { return current_; }

private:
    const StopSignal* previous_;
    inline static thread_local const StopSignal* current_ = nullptr;
};

// True when `stop` is given and requested.
inline bool stop_requested(const StopSignal* stop) { return stop != nullptr && stop->requested(); }
// True when `stop` is given and was raised, without running its check: whether work that was
// handed `stop` may have ended early.
inline bool stop_raised(const StopSignal* stop) { return stop != nullptr && stop->raised(); }

// Lists whose elements each take long to read or write (the trees of a model): the generic
// readers and writers of saved models ask their StopSignal before each element of such a list.
// Set to true next to the element type. Every other list's elements (the nodes of one tree
// among them) count towards a StopStride of the reader or writer, shared by all its lists.
template <class T>
inline constexpr bool stop_between_elements = false;

// Counts steps of work too short to ask a StopSignal at each (the nodes of one tree, the
// elements of a saved list): due() is true once every STEPS steps, when the caller asks its
// signal. A step costs a decrement; a tree of a million nodes still asks every few
// milliseconds, so one huge tree hears Ctrl-C as soon as a forest of small ones.
class StopStride {
public:
    static constexpr std::uint32_t STEPS = 4096;
    bool due() {
        if (--left_ != 0) return false;
        left_ = STEPS;
        return true;
    }

private:
    std::uint32_t left_ = STEPS;
};

}  // namespace wendlemoor
