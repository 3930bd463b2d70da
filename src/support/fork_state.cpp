#include "support/fork_state.hpp"

#include <atomic>

namespace wendlemoor {

namespace {

// Inherited by every later fork of the child.
std::atomic<bool> forked_child{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

}  // namespace wendlemoor
