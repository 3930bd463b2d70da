#pragma once
// Internal to the second-order learner: what more than one of its parts (columns, bin sums,
// row reads, partition, node builder, oblivious levels, split search, scratch, row-bin
// matrix) reads. Only files of this folder include it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/panic.hpp"
#include "support/thread_pool.hpp"
#include "train/learner.hpp"
#include "train/tree/second_order.hpp"

namespace wendlemoor::second_order_detail {

inline constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

[[noreturn]] inline void bin_out_of_bounds(std::size_t bin, std::size_t len) {
    panic_beyond({"bin", "bins of the histogram"}, bin, len);
}

// Shared by node and level search: does one side pass the leaf limits?
struct SideLimits {
    std::uint64_t min_samples_leaf;
    double min_hessian;
    bool valid(std::uint64_t n_left, double h_left, std::uint64_t n_right, double h_right) const {
        return h_right >= min_hessian && n_left >= min_samples_leaf &&
               n_right >= min_samples_leaf && h_left >= min_hessian;
    }
};

inline SecondOrderSearch search_of(const SecondOrderOptions& options, RegressionTreeKind kind) {
    return SecondOrderSearch{options.min_samples_leaf, options.l2_regularization,
                             options.min_sum_hessian_in_leaf, options.min_gain_to_split, kind};
}

// Runs f(column) for every column, on the training pool when the tree may use one; each
// call writes only its own slot, so the result does not depend on the schedule.
template <class F>
void for_each_column(std::size_t n_columns, std::size_t n_rows, const ThreadPool* pool, F&& f) {
    // Small nodes are cheaper to count here than to hand out to the pool.
    if (pool == nullptr || n_columns < 2 || n_columns * n_rows < PARALLEL_WORK) {
        for (std::size_t c = 0; c < n_columns; ++c) f(c);
        return;
    }
    pool->parallel_for(n_columns, [&](std::size_t c) { f(c); });
}

// One row's gradient and hessian side by side: the passes over a node's rows carry them along
// with the rows, and read both with one fetch.
struct Derivative {
    double g;
    double h;
};

// How many rows ahead a loop reading bins at scattered rows asks for the next ones.
inline constexpr std::size_t PREFETCH_AHEAD = 16;
// The same for whole rows of the row-major copy, which is larger and further from the core.
inline constexpr std::size_t ROW_PREFETCH_AHEAD = 64;
// Nodes with at least this many rows decide their rows' sides on the pool.
inline constexpr std::size_t PARALLEL_PARTITION_ROWS = std::size_t{1} << 16;
// Nodes with at least this many rows take their sums and seed as parallel chains.
inline constexpr std::size_t PARALLEL_CHAIN_ROWS = std::size_t{1} << 16;

inline constexpr std::size_t CACHE_LINE = 64;

// The first cache-line boundary at or after p.
template <class T>
T* line_aligned(T* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return p + ((CACHE_LINE - a % CACHE_LINE) % CACHE_LINE);
}

// Runs add(i) for i in [0, n) in order, asking for the load at `address(i + PREFETCH_AHEAD)` a
// stretch ahead: for loops that read a column at a node's scattered rows.
template <class Address, class Add>
inline void for_each_prefetched(std::size_t n, Address&& address, Add&& add) {
    const std::size_t ahead = n > PREFETCH_AHEAD ? n - PREFETCH_AHEAD : 0;
    std::size_t i = 0;
    for (; i < ahead; ++i) {
        __builtin_prefetch(address(i + PREFETCH_AHEAD));
        add(i);
    }
    for (; i < n; ++i) add(i);
}

}  // namespace wendlemoor::second_order_detail
