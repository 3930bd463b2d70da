#pragma once
// Long steps of the learners that ask the caller's StopSignal while they run, not only
// between nodes: a root's pass over millions of rows, a split search that rescans a node's rows
// per threshold, a sort of every row's value. They ask once per STOP_STRETCH elements of work,
// as the data layer's passes do, so an ask (a clock read on the owning thread) is lost in the
// work; no ask ever sits in the innermost loop.
//
// A step that sees the signal raised returns at once with a result that means nothing; its
// caller asks `stop_raised` before it trusts the result, and the learner ends, its model thrown
// away by the training entry (Interrupted).
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "data/stop_stretches.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// f(begin, end) over [0, n) in stretches, as for_stretches, for passes that also run over the
// few rows of a deep node: before the first stretch only the flag is read (no clock), so a pass
// of one stretch costs nothing; between stretches the stop is asked. False when stopped.
template <class F>
bool stretches_asking_stop(const StopSignal* stop, std::size_t n, F&& f) {
    if (stop == nullptr) {
        f(std::size_t{0}, n);
        return true;
    }
    for (std::size_t begin = 0; begin < n; begin += STOP_STRETCH) {
        if (begin == 0 ? stop->raised() : stop->requested()) return false;
        f(begin, std::min(n, begin + STOP_STRETCH));
    }
    return !stop->raised();
}

// Counts the work of a step made of many small pieces (a threshold's scan of a small node, a
// bin's class counts) and asks `stop` only once STOP_STRETCH elements of work have been done
// since the last ask; in between it reads only the flag.
class StopPacer {
public:
    explicit StopPacer(const StopSignal* stop) : stop_(stop) {}

    // Reports `work` more elements done; true when the step must end.
    bool stop_after(std::size_t work) {
        if (stop_ == nullptr) return false;
        done_ += work;
        if (done_ < STOP_STRETCH) return stop_->raised();
        done_ = 0;
        return stop_->requested();
    }

private:
    const StopSignal* stop_;
    std::size_t done_ = 0;
};

// Makes `items` n elements long, a stretch at a time between asks of `stop` (optional): each
// stretch is value-initialized, then `fill(begin, end)` writes its elements. A vector of a
// whole table's rows is hundreds of megabytes, whose first touch alone (zeroing and faulting
// in its pages) takes tenths of a second. False when stopped (`items` is then shorter).
template <class T, class F>
bool build_asking_stop(std::vector<T>& items, std::size_t n, const StopSignal* stop, F&& fill) {
    items.clear();
    items.reserve(n);
    return stretches_asking_stop(stop, n, [&](std::size_t begin, std::size_t end) {
        items.resize(end);
        fill(begin, end);
    });
}

// Resizes `items` to n elements; when it grows, the new elements are value-initialized a
// stretch at a time between asks of `stop` (optional), as build_asking_stop does, for buffers
// that keep their contents. False when stopped (`items` is then shorter).
template <class T>
bool grow_asking_stop(std::vector<T>& items, std::size_t n, const StopSignal* stop) {
    const std::size_t had = items.size();
    if (n <= had || stop == nullptr) {
        items.resize(n);
        return true;
    }
    items.reserve(n);
    return stretches_asking_stop(stop, n - had, [&](std::size_t, std::size_t end) { items.resize(had + end); });
}

// The row numbers 0..n-1, built as build_asking_stop does; false when stopped.
inline bool all_rows_asking_stop(std::vector<std::size_t>& rows, std::size_t n, const StopSignal* stop) {
    return build_asking_stop(rows, n, stop, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) rows[i] = i;
    });
}

namespace stop_passes_detail {

// Merges the ascending runs a[0, na) and b[0, nb) into `out` (room for na + nb), taking from
// `a` on ties; with UNIQUE an element equal to the last one written is dropped (each run must
// then hold no equal elements). Asks `stop` between stretches of output. Returns the elements
// written.
template <bool UNIQUE, class T, class Less>
std::size_t merge_runs(const T* a, std::size_t na, const T* b, std::size_t nb, T* out, Less& less,
                       const StopSignal* stop) {
    std::size_t i = 0, j = 0, o = 0;
    for (;;) {
        std::size_t budget = STOP_STRETCH;
        for (; budget != 0 && i < na && j < nb; --budget) {
            const bool take_b = less(b[j], a[i]);
            const T& x = take_b ? b[j] : a[i];
            if (take_b) ++j; else ++i;
            if (UNIQUE && o != 0 && !less(out[o - 1], x)) continue;
            out[o++] = x;
        }
        if (i == na || j == nb) break;
        if (stop_requested(stop)) return o;
    }
    // One run is spent: the rest of the other follows (only its first element can equal the
    // last one written).
    const T* rest = i < na ? a + i : b + j;
    std::size_t left = i < na ? na - i : nb - j;
    if (UNIQUE && left != 0 && o != 0 && !less(out[o - 1], rest[0])) {
        ++rest;
        --left;
    }
    for (std::size_t begin = 0; begin < left; begin += STOP_STRETCH) {
        if (begin != 0 && stop_requested(stop)) return o;
        const std::size_t end = std::min(left, begin + STOP_STRETCH);
        std::copy(rest + begin, rest + end, out + o + begin);
    }
    return o + left;
}

}  // namespace stop_passes_detail

// Sorts `items` ascending by `less` (a strict weak order), asking `stop` (optional) between
// stretches; with UNIQUE, keeps one element of each run of equal ones. Stretches are sorted on
// their own, then merged pairwise. What comes out is the same sequence of values as from
// std::sort, but equal elements may come in another order: callers sort values whose equal
// elements are indistinguishable, or indices whose ties no result depends on. Answers false
// when stopped: `items` then holds some of its elements in no useful order.
template <bool UNIQUE = false, class T, class Less>
bool sort_asking_stop(std::vector<T>& items, Less less, const StopSignal* stop) {
    const auto dedupe = [&](auto first, auto last) {
        if constexpr (UNIQUE) {
            return std::unique(first, last, [&](const T& a, const T& b) { return !less(a, b); });
        } else {
            return last;
        }
    };
    const std::size_t n = items.size();
    if (n <= STOP_STRETCH) {
        if (stop_raised(stop)) return false;
        std::sort(items.begin(), items.end(), less);
        items.erase(dedupe(items.begin(), items.end()), items.end());
        return true;
    }
    // Sorted runs, each moved down to follow the one before (a run shrinks when deduplicated).
    std::vector<std::size_t> ends;
    std::size_t filled = 0;
    for (std::size_t begin = 0; begin < n; begin += STOP_STRETCH) {
        if (stop_requested(stop)) return false;
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(n, begin + STOP_STRETCH));
        std::sort(first, last, less);
        const auto kept_end = dedupe(first, last);
        filled = static_cast<std::size_t>(std::move(first, kept_end, items.begin() + static_cast<std::ptrdiff_t>(filled)) -
                                          items.begin());
        ends.push_back(filled);
    }
    items.resize(filled);
    std::vector<T> other(filled);
    while (ends.size() > 1) {
        std::vector<std::size_t> merged_ends;
        std::size_t written = 0;
        for (std::size_t r = 0; r < ends.size(); r += 2) {
            const std::size_t a = r == 0 ? 0 : ends[r - 1];
            const std::size_t b = ends[r];
            const std::size_t c = r + 1 < ends.size() ? ends[r + 1] : b;
            written += stop_passes_detail::merge_runs<UNIQUE>(items.data() + a, b - a, items.data() + b, c - b,
                                                              other.data() + written, less, stop);
            if (stop_raised(stop)) return false;
            merged_ends.push_back(written);
        }
        other.resize(written);
        items.swap(other);
        other.resize(items.size());
        ends = std::move(merged_ends);
    }
    return !stop_raised(stop);
}

}  // namespace wendlemoor
