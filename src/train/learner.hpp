#pragma once
// What every learner receives besides its table and options: the pool it may spread its work
// over, the boundaries its trees keep, and a stop flag. Passed down explicitly from the
// training entry through the ensembles to the tree learners; nothing is looked up from the
// thread a learner happens to run on.
#include <cstddef>

#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

class ThreadPool;

// Below this much work (rows visited times columns or candidates) a step runs on the calling
// thread: handing it to the pool costs more than it saves. Every result is the same either
// way, so this decides speed only.
inline constexpr std::size_t PARALLEL_WORK = std::size_t{1} << 14;

struct LearnerContext {
    // The training pool, or null: the calling thread alone (one-thread training, and every
    // forest member, which is itself one job on the forest's pool).
    const ThreadPool* pool = nullptr;
    // The boundaries the trained trees keep, or null: computed over the table the learner
    // trains on. Ensemble members get their ensemble's (the whole table's): their tests are
    // bins of the whole table, which they read through row-subset views.
    const BinBoundaries* bin_boundaries = nullptr;
    // The caller's request to stop early, or null: never stop. Learners ask between rounds,
    // members, levels and nodes, and on a request end at once with whatever they hold; the
    // training entry then throws that away and reports the interruption. Pool workers only
    // read its flag; the calling thread also runs the caller's check when it is due.
    const StopSignal* stop = nullptr;

    bool stopped() const { return stop_requested(stop); }

    // The pool when `work` is worth spreading over it, else null.
    const ThreadPool* pool_for(std::size_t work) const {
        return work >= PARALLEL_WORK ? pool : nullptr;
    }

    // This context on the calling thread alone.
    LearnerContext single_threaded() const {
        LearnerContext out = *this;
        out.pool = nullptr;
        return out;
    }

    // This context with the trees keeping `boundaries`.
    LearnerContext with_boundaries(const BinBoundaries& boundaries) const {
        LearnerContext out = *this;
        out.bin_boundaries = &boundaries;
        return out;
    }
};

}  // namespace wendlemoor
