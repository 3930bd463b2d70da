#pragma once
// The calls of a Many pool (an optimized model's predictions): independent calls from several
// threads at once, made without the interpreter lock, sharing the process's workers and turns.
//
// - A call runs at once, on the calling thread, claiming its indices itself beside the
//   process's workers (one arena for every Many pool at the same thread limit), which help
//   whichever calls have indices left, of any pool: between indices a helper moves to the pool
//   helped longest ago, and within a pool stays with its oldest call (helpers are queued only
//   for workers free to take them). A call has at most its pool's
//   threads less one helpers at once, so a pool of k threads still runs a call on k threads.
// - A call that has run for a quantum (20 ms) takes a turn (support/turns.hpp): at most as many
//   calls hold one as the library allows threads, the others wait asleep; a call that has held
//   its turn for a quantum while others wait hands it on and queues again. The turns are the
//   process's: every Many pool at the same thread limit shares them, so callers of several
//   models share the CPUs as callers of one do. A first request goes ahead of the calls coming
//   back that asked less than two quanta before it, never ahead of one that has waited longer,
//   so every waiting call is admitted within a bounded time. So calls that finish within a
//   quantum never queue behind long ones.
// - A call of one index, a call whose indices are all claimed (also one that is waiting for a
//   turn when the helpers take the last of them: the helper that claims the last index nudges it
//   out of the queue), and a call made on a thread that is already inside a call of any shared pool
//   (waiting or working: a signal handler that the caller's stop check runs, a call from inside
//   the work) never wait for a turn; the last kind runs in place, alone on its thread.
// - Its stop (the thread's ScopedStop) is asked while it waits for a turn, between its indices
//   and while it waits for its helpers after its last index, so a caller never waits inside the
//   thread library, out of reach of Ctrl-C; once raised, the call never waits for a turn again,
//   and the work's indices (the helpers' too) skip what they check.
// - No caller holds a turn while its stop check runs: the check may run a signal handler that
//   waits for another call of the pool (a thread it joins), which may need that very turn. A
//   caller holding one lends it for the check and takes it back ahead of every other waiter
//   before its next index; a waiter is passed over while its check runs.
// - A failed allocation while a call starts (std::bad_alloc) reaches that call's caller; the
//   pool, its list of calls and its count of helpers are left as they were.
// - Every index must be safe to run twice, each writing only its own results: a child forked in
//   the middle of a call (by a signal handler the caller's stop check runs) keeps only the
//   calling thread, and finishes the call by running again, on that thread, every index it did
//   not run itself (the threads it lost may have begun or finished them; no thread writes a
//   per-index record that others write beside it), without taking any lock those threads may
//   have held.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace wendlemoor {

class Turns;
class SharedCall;
struct SharedWorkers;

class SharedCalls {
public:
    // `concurrency`: the threads this pool may run at once (the calling thread among them);
    // `allowed`: the threads the library lets run, which picks the process's set of turns.
    SharedCalls(int concurrency, std::size_t allowed);
    ~SharedCalls();
    SharedCalls(const SharedCalls&) = delete;
    SharedCalls& operator=(const SharedCalls&) = delete;

    // Whether the pool's calls have workers to help them beside their callers.
    bool has_workers() const { return cap_ != 0; }

    // Runs f(i) for every i in [0, n) on the calling thread and any free workers.
    void run(std::size_t n, const std::function<void(std::size_t)>& f) const;

private:
    void offer(const std::shared_ptr<SharedCall>& call, bool first, std::size_t left_hint = 0) const;
    void withdraw(const std::shared_ptr<SharedCall>& call) const;

    // The callers' turns, one for each thread the library lets run (not the pool's size:
    // callers of a pool of fewer threads than the CPUs still run side by side), shared with every
    // other pool of the process at that limit.
    const std::shared_ptr<Turns> turns_;
    // The process's helpers at that limit, shared with every other pool there (none when the
    // library lets one thread run, or the pool has one thread), and how many of them one call
    // of this pool may have: its threads less the caller.
    SharedWorkers* const workers_;
    const std::size_t cap_;
    // When a helper last took up one of this pool's calls, so that helpers go round the pools.
    const std::shared_ptr<std::uint64_t> helped_;
};

}  // namespace wendlemoor
