/*
 * Keeps one pool pointer per thread; a scope sets it and its destructor restores the previous one,
 * so scopes nest.
 */
#include "train/tree/split_search.hpp"

namespace wendlemoor {

namespace {
thread_local const ThreadPool* current_pool = nullptr;
}  // namespace

const ThreadPool* current_training_pool() { return current_pool; }

TrainingPoolScope::TrainingPoolScope(const ThreadPool* pool) : previous_(current_pool) {
    current_pool = pool;
}

TrainingPoolScope::~TrainingPoolScope() { current_pool = previous_; }

}  // namespace wendlemoor
