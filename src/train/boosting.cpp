#include "train/boosting.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "model/predict.hpp"
#include "support/errors.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"
#include "train/bootstrap.hpp"
#include "train/forest.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/classifier.hpp"
#include "train/tree/second_order.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {

namespace {

std::expected<std::vector<double>, BoostingError> finite_targets(const TableAccess& table) {
    auto targets = collect_finite_targets(table, 0, table.n_rows());
    if (!targets) {
        const auto& bad = std::get<TargetError::NonFiniteTarget>(targets.error().value);
        return std::unexpected(BoostingError{BoostingError::NonFiniteTarget{bad.row, bad.value}});
    }
    return std::move(*targets);
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::size_t ceil_count(double fraction, std::size_t m) {
    const double c = std::ceil(fraction * static_cast<double>(m));
    if (!(c > 0.0)) return 0;
    if (c >= static_cast<double>(m)) return m;
    return static_cast<std::size_t>(c);
}


// A member tree flattened for the score update: its splits read the table's bin arrays
// directly, with the same "bin <= threshold goes left" rule as prediction.
struct FlatSplit {
    const std::uint8_t* u8 = nullptr;    // one of the two is set
    const std::uint16_t* u16 = nullptr;
    const std::size_t* row_map = nullptr;
    std::uint16_t threshold = 0;
    bool leaf = false;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    double value = 0.0;

    std::uint16_t bin(std::size_t row) const {
        const std::size_t i = row_map ? row_map[row] : row;
        return u8 ? u8[i] : u16[i];
    }
};

// for_row_stretches, each stretch cut again into stretches that ask `stop` (optional) between
// them: a walk of every row of the table takes tenths of a second of one CPU.
template <class F>
void row_stretches_asking_stop(const ThreadPool* pool, std::size_t n, const StopSignal* stop, F&& f) {
    for_row_stretches(pool, n, [&](std::size_t from, std::size_t to) {
        stretches_asking_stop(stop, to - from, [&](std::size_t begin, std::size_t end) {
            f(from + begin, from + end);
        });
    });
}

// The direct storage of `column` when every row of the table can be read through it (the
// condition under which prediction reads it too).
std::optional<FlatSplit> direct_column(const TableAccess& table, std::uint64_t column) {
    if (column >= table.n_columns()) return std::nullopt;
    const BinnedColumnView v = table.binned_column_view(static_cast<std::size_t>(column));
    if (!v.available() || v.n_rows < table.n_rows()) return std::nullopt;
    FlatSplit split;
    if (v.storage == BinStorage::U8) {
        split.u8 = v.u8();
    } else {
        split.u16 = v.u16();
    }
    split.row_map = v.row_map;
    return split;
}

// The walk of add_tree_scores when every split reads a byte column without a row map (the
// usual dense table): leaves loop onto themselves, so every row takes the same number of
// steps without a test for the end, and a few rows walk side by side to overlap their loads.
bool add_plain_tree_scores(const std::vector<FlatSplit>& flat, std::uint32_t root, double lr,
                           std::span<double> scores, const ThreadPool* pool, const StopSignal* stop) {
    const std::size_t n_nodes = flat.size();
    const std::uint8_t* any_column = nullptr;
    for (const FlatSplit& node : flat) {
        if (node.leaf) continue;
        if (node.u8 == nullptr || node.row_map != nullptr) return false;
        any_column = node.u8;
    }
    if (any_column == nullptr) return false;
    std::vector<const std::uint8_t*> column(n_nodes);
    std::vector<std::uint8_t> threshold(n_nodes);
    std::vector<std::uint32_t> next(2 * n_nodes);
    std::vector<double> value(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const FlatSplit& node = flat[i];
        if (node.leaf) {
            // Every byte is <= 255: the "left" branch, back to the leaf.
            column[i] = any_column;
            threshold[i] = 255;
            next[2 * i] = next[2 * i + 1] = static_cast<std::uint32_t>(i);
            value[i] = node.value;
            continue;
        }
        if (node.threshold >= 255) {
            // Every byte goes left.
            column[i] = any_column;
            threshold[i] = 255;
        } else {
            column[i] = node.u8;
            threshold[i] = static_cast<std::uint8_t>(node.threshold);
        }
        next[2 * i] = node.left;
        next[2 * i + 1] = node.right;
    }
    // Steps of the longest path (children precede parents in the list).
    std::vector<std::uint32_t> height(n_nodes, 0);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        if (!flat[i].leaf) height[i] = 1 + std::max(height[flat[i].left], height[flat[i].right]);
    }
    const std::uint32_t steps = height[root];
    constexpr std::size_t LANES = 8;
    row_stretches_asking_stop(pool, scores.size(), stop, [&](std::size_t begin, std::size_t end) {
        std::size_t r = begin;
        for (; r + LANES <= end; r += LANES) {
            std::uint32_t at[LANES];
            for (std::size_t k = 0; k < LANES; ++k) at[k] = root;
            for (std::uint32_t s = 0; s < steps; ++s) {
                for (std::size_t k = 0; k < LANES; ++k) {
                    const std::uint32_t n = at[k];
                    at[k] = next[2 * n + (column[n][r + k] > threshold[n] ? 1 : 0)];
                }
            }
            for (std::size_t k = 0; k < LANES; ++k) scores[r + k] = value[at[k]] * lr + scores[r + k];
        }
        for (; r < end; ++r) {
            std::uint32_t n = root;
            for (std::uint32_t s = 0; s < steps; ++s) {
                n = next[2 * n + (column[n][r] > threshold[n] ? 1 : 0)];
            }
            scores[r] = value[n] * lr + scores[r];
        }
    });
    return true;
}

// scores[r] = prediction_r * lr + scores[r] for every row, where prediction_r is what
// model_predict gives for the tree on `table`. False (scores untouched) when a column of
// the tree has no direct storage or the tree is not one this learner grows: the caller
// then predicts through model_predict. The walks ask `stop` (optional); once it is raised the
// scores mean nothing.
bool add_tree_scores(const DecisionTreeRegressor& tree, const TableAccess& table, double lr,
                     std::span<double> scores, const ThreadPool* pool, const StopSignal* stop) {
    const std::size_t n_rows = scores.size();
    if (const auto* t = std::get_if<RegressorNodeTree>(&tree.tree)) {
        const std::size_t n_nodes = t->nodes.size();
        if (n_nodes == 0 || n_nodes > UINT32_MAX || t->root >= n_nodes) return false;
        std::vector<FlatSplit> flat(n_nodes);
        for (std::size_t i = 0; i < n_nodes; ++i) {
            if (const auto* leaf = std::get_if<RegressorLeaf>(&t->nodes[i])) {
                flat[i].leaf = true;
                flat[i].value = leaf->value;
                continue;
            }
            const auto& b = std::get<RegressorBinary>(t->nodes[i]);
            // Post-order: children come before their parent, so the walk always ends.
            if (b.left >= i || b.right >= i) return false;
            std::optional<FlatSplit> split = direct_column(table, b.feature);
            if (!split) return false;
            *split = FlatSplit{split->u8, split->u16, split->row_map, b.threshold_bin, false,
                               static_cast<std::uint32_t>(b.left),
                               static_cast<std::uint32_t>(b.right), 0.0};
            flat[i] = *split;
        }
        const FlatSplit* nodes = flat.data();
        const std::uint32_t root = static_cast<std::uint32_t>(t->root);
        if (add_plain_tree_scores(flat, root, lr, scores, pool, stop)) return true;
        row_stretches_asking_stop(pool, n_rows, stop, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const FlatSplit* node = nodes + root;
                while (!node->leaf) {
                    node = nodes + (node->bin(r) <= node->threshold ? node->left : node->right);
                }
                scores[r] = node->value * lr + scores[r];
            }
        });
        return true;
    }
    const auto& t = std::get<RegressorObliviousTree>(tree.tree);
    const std::size_t n_levels = t.levels.size();
    if (n_levels >= 63 || t.leaf_values.size() != (std::size_t{1} << n_levels)) return false;
    std::vector<FlatSplit> levels(n_levels);
    for (std::size_t l = 0; l < n_levels; ++l) {
        std::optional<FlatSplit> split = direct_column(table, t.levels[l].feature);
        if (!split) return false;
        levels[l] = *split;
        levels[l].threshold = t.levels[l].threshold_bin;
    }
    const double* values = t.leaf_values.data();
    row_stretches_asking_stop(pool, n_rows, stop, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            std::size_t index = 0;
            for (const FlatSplit& level : levels) {
                index = index * 2 + (level.bin(r) > level.threshold ? 1 : 0);
            }
            scores[r] = values[index] * lr + scores[r];
        }
    });
    return true;
}

}  // namespace

std::expected<BinaryLabels, BoostingError> binary_class_labels(const TableAccess& table) {
    WENDLEMOOR_TRY(targets, finite_targets(table));
    std::vector<double> distinct = sorted_class_labels(*targets);
    if (distinct.size() != 2) {
        return std::unexpected(BoostingError{BoostingError::UnsupportedClassCount{distinct.size()}});
    }
    BinaryLabels result;
    result.encoded.resize(targets->size());
    for (std::size_t r = 0; r < targets->size(); ++r) {
        result.encoded[r] = bits((*targets)[r]) == bits(distinct[0]) ? 0.0 : 1.0;
    }
    result.labels = std::move(distinct);
    return result;
}

std::vector<double> encode_binary_targets(const TableAccess& table, std::span<const double> labels) {
    expect(!labels.empty(), "classification targets exist for classification boosting");
    std::vector<double> encoded(table.n_rows());
    for (std::size_t r = 0; r < encoded.size(); ++r) {
        encoded[r] = bits(table.target_value(r)) == bits(labels[0]) ? 0.0 : 1.0;
    }
    return encoded;
}

std::vector<std::pair<std::size_t, double>> gradient_magnitudes(std::span<const std::size_t> rows,
                                                                std::span<const double> gradients) {
    std::vector<std::pair<std::size_t, double>> out;
    out.reserve(rows.size());
    for (std::size_t r : rows) out.emplace_back(r, std::fabs(gradients[r]));
    return out;
}

namespace {

// Every row's gradient and hessian side by side, so that a gather of scattered rows
// fetches one line per row, not one per list.
struct DerivativePair {
    double g;
    double h;
};

// Row r's gradient, from a plain list or from pairs.
struct GradientReader {
    const double* list = nullptr;
    const DerivativePair* pairs = nullptr;
    std::size_t size = 0;

    explicit GradientReader(std::span<const double> gradients)
        : list(gradients.data()), size(gradients.size()) {}
    explicit GradientReader(std::span<const DerivativePair> derivatives)
        : pairs(derivatives.data()), size(derivatives.size()) {}
    double operator[](std::size_t r) const { return pairs != nullptr ? pairs[r].g : list[r]; }
};

// One entry of the magnitude order: the sort key (ascending key = descending magnitude)
// and the row.
struct MagnitudeItem {
    std::uint64_t key;
    std::size_t row;
};

// |g| has its sign bit clear, so its bits ascend with the total order; the complement
// turns "magnitude descending" into an ascending unsigned key.
std::uint64_t descending_magnitude_key(double g) { return ~bits(std::fabs(g)); }

constexpr unsigned RADIX_BITS = 11;
constexpr std::size_t RADIX_BUCKETS = std::size_t{1} << RADIX_BITS;
// Lists shorter than this are sorted on the calling thread.
constexpr std::size_t PARALLEL_SORT_ROWS = std::size_t{1} << 16;

// One stable counting pass on the digit at `shift`, from `in` to `out`, cut into `chunks`
// contiguous stretches (each stretch's counts kept apart so that the stretches scatter
// independently and the result is that of one sequential pass). Each stretch's loops ask
// `stop` (optional) between stretches of items; once it is raised `out` means nothing.
void radix_pass(std::span<const MagnitudeItem> in, std::span<MagnitudeItem> out, unsigned shift,
                unsigned bits, std::size_t chunks, const ThreadPool* pool,
                std::vector<std::size_t>& counts, const StopSignal* stop) {
    const std::size_t m = in.size();
    const std::size_t buckets = std::size_t{1} << bits;
    const std::uint64_t mask = buckets - 1;
    const std::size_t grain = (m + chunks - 1) / chunks;
    counts.assign(chunks * buckets, 0);
    auto count = [&](std::size_t c) {
        std::size_t* local = counts.data() + c * buckets;
        const std::size_t first = std::min(m, c * grain);
        const std::size_t end = std::min(m, (c + 1) * grain);
        const MagnitudeItem* const from = in.data() + first;
        stretches_asking_stop(stop, end - first, [=](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++local[(from[i].key >> shift) & mask];
        });
    };
    // Offsets: digit-major, then stretch order.
    auto offsets = [&] {
        std::size_t offset = 0;
        for (std::size_t d = 0; d < buckets; ++d) {
            for (std::size_t c = 0; c < chunks; ++c) {
                std::size_t& slot = counts[c * buckets + d];
                const std::size_t n = slot;
                slot = offset;
                offset += n;
            }
        }
    };
    auto scatter = [&](std::size_t c) {
        std::size_t* local = counts.data() + c * buckets;
        const std::size_t first = std::min(m, c * grain);
        const std::size_t end = std::min(m, (c + 1) * grain);
        // Captured by value: the stores through `to` may alias anything reached by reference.
        const MagnitudeItem* const from = in.data() + first;
        MagnitudeItem* const to = out.data();
        stretches_asking_stop(stop, end - first, [=](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) to[local[(from[i].key >> shift) & mask]++] = from[i];
        });
    };
    if (chunks == 1) {
        count(0);
        if (stop_raised(stop)) return;
        offsets();
        scatter(0);
        return;
    }
    for_each_index(pool, chunks, count);
    if (stop_raised(stop)) return;
    offsets();
    for_each_index(pool, chunks, scatter);
}

// Buffers of the magnitude order, kept across rounds so that a round does not fault in
// fresh pages for its sort.
struct MagnitudeBuffers {
    std::vector<MagnitudeItem> items;
    std::vector<MagnitudeItem> spare;
    std::vector<std::size_t> counts;
};

// items = the entries of `rows` by row ascending (repeats adjacent), keyed by their gradients.
// Returns the bits in which the keys differ. Asks `stop` (optional) between stretches; once it
// is raised `items` means nothing.
std::uint64_t keyed_rows_ascending(std::span<const std::size_t> rows,
                                   GradientReader gradients, const ThreadPool* pool,
                                   std::vector<MagnitudeItem>& items, const StopSignal* stop) {
    const std::size_t m = rows.size();
    if (!grow_asking_stop(items, m, stop) || m == 0) return 0;
    // A bit varies when some key differs in it from any one key, here the first row's.
    const std::uint64_t reference = descending_magnitude_key(gradients[rows[0]]);
    std::atomic<bool> ascending{true};
    std::atomic<std::uint64_t> varying{0};
    for_row_stretches(pool, m, [&](std::size_t from, std::size_t to) {
        bool in_order = true;
        std::uint64_t differ = 0;
        // Local copies, and the running results kept in the stretch: the stores to `out` may
        // alias anything reached by reference.
        const std::size_t* const list = rows.data();
        MagnitudeItem* const out = items.data();
        const GradientReader read = gradients;
        stretches_asking_stop(stop, to - from, [&, list, out, read](std::size_t b, std::size_t e) {
            bool stretch_in_order = true;
            std::uint64_t stretch_differ = 0;
            for (std::size_t i = from + b; i < from + e; ++i) {
                const std::size_t r = list[i];
                stretch_in_order &= i == 0 || list[i - 1] <= r;
                const std::uint64_t key = descending_magnitude_key(read[r]);
                stretch_differ |= key ^ reference;
                out[i] = MagnitudeItem{key, r};
            }
            in_order &= stretch_in_order;
            differ |= stretch_differ;
        });
        varying.fetch_or(differ, std::memory_order_relaxed);
        if (!in_order) ascending.store(false, std::memory_order_relaxed);
    });
    if (ascending.load() || stop_raised(stop)) return varying.load();
    // Bootstrap lists: a counting sort over the row numbers, which index `gradients`.
    const std::size_t limit = gradients.size;
    std::vector<std::size_t> starts(limit + 1, 0);
    for (std::size_t r : rows) {
        if (r >= limit) panic_beyond({"row", "gradients"}, r, limit);
        ++starts[r + 1];
    }
    for (std::size_t r = 0; r < limit; ++r) starts[r + 1] += starts[r];
    for (std::size_t r : rows) items[starts[r]++] = MagnitudeItem{0, r};
    for (MagnitudeItem& item : items) item.key = descending_magnitude_key(gradients[item.row]);
    return varying.load();
}

// The bits in which the keys of `items` differ.
std::uint64_t varying_bits(std::span<const MagnitudeItem> items) {
    std::uint64_t varying = 0;
    if (items.empty()) return 0;
    const std::uint64_t first = items[0].key;
    for (const MagnitudeItem& item : items) varying |= item.key ^ first;
    return varying;
}

// Stable insertion sort of a short stretch by key.
void insertion_sort_by_key(std::span<MagnitudeItem> items) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        const MagnitudeItem x = items[i];
        std::size_t j = i;
        while (j > 0 && items[j - 1].key > x.key) {
            items[j] = items[j - 1];
            --j;
        }
        items[j] = x;
    }
}

// Stable least-significant-digit sort of `in` by key into `out` (same length), `bits` wide
// digits over the bits that vary; `in` is clobbered. The pool stretches each pass when given.
void lsd_sort(std::span<MagnitudeItem> in, std::span<MagnitudeItem> out, unsigned bits,
              std::size_t chunks, const ThreadPool* pool, std::vector<std::size_t>& counts,
              const StopSignal* stop) {
    const std::size_t n = in.size();
    const std::uint64_t varying = varying_bits(in);
    if (varying == 0) {
        std::copy(in.begin(), in.end(), out.begin());
        return;
    }
    if (n <= 32) {
        std::copy(in.begin(), in.end(), out.begin());
        insertion_sort_by_key(out);
        return;
    }
    const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
    const unsigned high = 64 - static_cast<unsigned>(std::countl_zero(varying));
    std::span<MagnitudeItem> from = in;
    std::span<MagnitudeItem> to = out;
    for (unsigned shift = low; shift < high; shift += bits) {
        radix_pass(from, to, shift, bits, chunks, pool, counts, stop);
        if (stop_raised(stop)) return;
        std::swap(from, to);
    }
    if (from.data() != out.data()) std::copy(from.begin(), from.end(), out.begin());
}

// Stable sort of `src` by key into `dst` (same length) for stretches that fit in cache:
// byte digits from the highest varying bit down, each sub-bucket sorted on its own (short
// ones by insertion). `src` is clobbered.
void msd_sort(std::span<MagnitudeItem> src, std::span<MagnitudeItem> dst) {
    const std::size_t n = src.size();
    if (n <= 32) {
        std::copy(src.begin(), src.end(), dst.begin());
        insertion_sort_by_key(dst);
        return;
    }
    const std::uint64_t varying = varying_bits(src);
    if (varying == 0) {
        std::copy(src.begin(), src.end(), dst.begin());
        return;
    }
    const unsigned high = 64 - static_cast<unsigned>(std::countl_zero(varying));
    const unsigned shift = high > 8 ? high - 8 : 0;
    std::size_t starts[257] = {};
    for (const MagnitudeItem& item : src) ++starts[((item.key >> shift) & 0xFF) + 1];
    for (std::size_t d = 0; d < 256; ++d) starts[d + 1] += starts[d];
    std::size_t fill[256];
    std::copy(starts, starts + 256, fill);
    for (const MagnitudeItem& item : src) dst[fill[(item.key >> shift) & 0xFF]++] = item;
    if (shift == 0) return;
    for (std::size_t d = 0; d < 256; ++d) {
        const std::size_t begin = starts[d];
        const std::size_t count = starts[d + 1] - begin;
        if (count <= 1) continue;
        std::span<MagnitudeItem> bucket = dst.subspan(begin, count);
        if (count <= 32) {
            insertion_sort_by_key(bucket);
            continue;
        }
        std::span<MagnitudeItem> scratch = src.subspan(begin, count);
        msd_sort(bucket, scratch);
        std::copy(scratch.begin(), scratch.end(), bucket.begin());
    }
}

// buffers.items = the entries of `rows` in gradient_magnitude_order: one stable pass on the
// highest varying digit spreads the items over buckets in memory order, then every bucket
// is sorted on its remaining bits while it sits in cache (buckets side by side on the pool).
// Every pass asks `stop` (optional) between stretches; once it is raised the order means nothing.
void sort_by_magnitude(std::span<const std::size_t> rows, GradientReader gradients,
                       const ThreadPool* pool, MagnitudeBuffers& buffers, const StopSignal* stop) {
    std::vector<MagnitudeItem>& items = buffers.items;
    const std::uint64_t varying = keyed_rows_ascending(rows, gradients, pool, items, stop);
    const std::size_t m = items.size();
    if (varying == 0 || stop_raised(stop)) return;
    const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
    const unsigned high = 64 - static_cast<unsigned>(std::countl_zero(varying));
    std::size_t chunks = 1;
    if (pool != nullptr && m >= PARALLEL_SORT_ROWS) {
        chunks = std::min<std::size_t>(4 * pool->threads(), m / (PARALLEL_SORT_ROWS / 4));
        chunks = std::clamp<std::size_t>(chunks, 1, 64);
    }
    if (!grow_asking_stop(buffers.spare, m, stop)) return;
    if (high - low <= RADIX_BITS) {
        lsd_sort(items, buffers.spare, RADIX_BITS, chunks, pool, buffers.counts, stop);
        items.swap(buffers.spare);
        return;
    }
    const unsigned top_shift = high - RADIX_BITS;
    radix_pass(items, buffers.spare, top_shift, RADIX_BITS, chunks, pool, buffers.counts, stop);
    if (stop_raised(stop)) return;
    // After the pass the last stretch's running offset of each digit is that bucket's end.
    std::vector<std::size_t> ends(RADIX_BUCKETS);
    for (std::size_t d = 0; d < RADIX_BUCKETS; ++d) {
        ends[d] = buffers.counts[(chunks - 1) * RADIX_BUCKETS + d];
    }
    auto bucket = [&](std::size_t d) {
        const std::size_t begin = d == 0 ? 0 : ends[d - 1];
        return std::pair<std::size_t, std::size_t>(begin, ends[d]);
    };
    MagnitudeItem* spare = buffers.spare.data();
    MagnitudeItem* out = items.data();
    // Big buckets (a skewed distribution) take the stretched passes one after another.
    const std::size_t big = pool != nullptr ? PARALLEL_SORT_ROWS : m + 1;
    for (std::size_t d = 0; d < RADIX_BUCKETS; ++d) {
        const auto [begin, end] = bucket(d);
        if (end - begin < big) continue;
        lsd_sort({spare + begin, end - begin}, {out + begin, end - begin}, RADIX_BITS, chunks,
                 pool, buffers.counts, stop);
        if (stop_raised(stop)) return;
    }
    // A bucket holds a small share of the rows: each one asks the stop.
    for_each_index(pool, RADIX_BUCKETS, [&](std::size_t d) {
        const auto [begin, end] = bucket(d);
        if (end - begin >= big || stop_requested(stop)) return;
        msd_sort({spare + begin, end - begin}, {out + begin, end - begin});
    });
}

// The shuffle of the rest as a permutation of positions: shuffling 0..n-1 with the stream
// takes the same draws as shuffling the rows themselves, and position i of the shuffled
// rows then holds rest[permutation[i]]. The shuffle asks `stop` (optional) between stretches
// of its steps (the same swaps either way); once it is raised `out` means nothing.
void rest_permutation(std::size_t n, std::uint64_t round_seed, std::vector<std::uint32_t>& out,
                      const StopSignal* stop) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::uint32_t{0});
    BatchedSeededStream stream(round_seed ^ 0x5D1781ED3ECB4F0FULL);
    shuffle_with(stream, std::span<std::uint32_t>(out),
                 [&](std::size_t count, auto&& run) { stretches_asking_stop(stop, count, run); });
}

std::size_t top_row_count(double top, std::size_t m) {
    return std::clamp<std::size_t>(ceil_count(top, m), 1, m);
}

// sample.gradients[i] and sample.hessians[i] for i in [begin, end): those of row
// sample.rows[i], times `weight` when Weighted. The rows lie scattered over the
// derivatives (magnitude order): they are asked for a stretch ahead.
template <bool Weighted>
void gather_derivatives(GradientSample& sample, std::span<const DerivativePair> derivatives,
                        double weight, std::size_t begin, std::size_t end) {
    constexpr std::size_t AHEAD = 32;
    const std::size_t* rows = sample.rows.data();
    const DerivativePair* d = derivatives.data();
    double* g_out = sample.gradients.data();
    double* h_out = sample.hessians.data();
    for (std::size_t i = begin; i < end; ++i) {
        if (i + AHEAD < end) __builtin_prefetch(d + rows[i + AHEAD]);
        const DerivativePair x = d[rows[i]];
        g_out[i] = Weighted ? x.g * weight : x.g;
        h_out[i] = Weighted ? x.h * weight : x.h;
    }
}

// gradient_one_side_sample into `sample`, with reusable buffers (the sample's own vectors
// among them: a round's sample has the length of the last one's, and every entry is
// written). `permutation`, when given, is rest_permutation of the rest for this round
// (computed ahead by the caller). Its passes ask `stop` (optional); once it is raised the
// sample means nothing.
void one_side_sample(std::span<const std::size_t> round_rows,
                     std::span<const DerivativePair> derivatives, double top, double other,
                     std::uint64_t round_seed, const ThreadPool* pool, MagnitudeBuffers& buffers,
                     const std::vector<std::uint32_t>* permutation, GradientSample& sample,
                     const StopSignal* stop) {
    sort_by_magnitude(round_rows, GradientReader(derivatives), pool, buffers, stop);
    if (stop_raised(stop)) return;
    const std::vector<MagnitudeItem>& sorted = buffers.items;
    const std::size_t m = sorted.size();
    if (m == 0) {
        sample.rows.clear();
        sample.gradients.clear();
        sample.hessians.clear();
        return;
    }
    const std::size_t top_count = top_row_count(top, m);
    const std::size_t rest = m - top_count;
    const std::size_t other_count =
        other > 0.0 && top_count < m ? std::min(ceil_count(other, rest), rest) : 0;
    const std::size_t selected = top_count + other_count;
    sample.rows.resize(selected);
    sample.gradients.resize(selected);
    sample.hessians.resize(selected);
    for_row_stretches(pool, top_count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) sample.rows[i] = sorted[i].row;
        gather_derivatives<false>(sample, derivatives, 1.0, begin, end);
    });
    if (other > 0.0 && top_count < m) {
        const MagnitudeItem* rest_items = sorted.data() + top_count;
        std::vector<std::uint32_t> own;
        if (permutation == nullptr || permutation->size() != rest) {
            if (rest <= std::numeric_limits<std::uint32_t>::max()) {
                rest_permutation(rest, round_seed, own, stop);
                if (stop_raised(stop)) return;
                permutation = &own;
            } else {
                std::vector<std::size_t> rows(rest);
                for (std::size_t i = 0; i < rest; ++i) rows[i] = rest_items[i].row;
                BatchedSeededStream stream(round_seed ^ 0x5D1781ED3ECB4F0FULL);
                shuffle_with(stream, std::span<std::size_t>(rows),
                             [&](std::size_t count, auto&& run) { stretches_asking_stop(stop, count, run); });
                if (stop_raised(stop)) return;
                for (std::size_t i = 0; i < other_count; ++i) sample.rows[top_count + i] = rows[i];
                permutation = nullptr;
            }
        }
        // The sampled small-gradient rows stand in for all of them.
        const double weight = (1.0 - top) / other;
        const std::uint32_t* positions = permutation ? permutation->data() : nullptr;
        for_row_stretches(pool, other_count, [&](std::size_t begin, std::size_t end) {
            if (positions) {
                for (std::size_t i = top_count + begin; i < top_count + end; ++i) {
                    sample.rows[i] = rest_items[positions[i - top_count]].row;
                }
            }
            gather_derivatives<true>(sample, derivatives, weight, top_count + begin,
                                     top_count + end);
        });
    }
}

}  // namespace

std::vector<std::size_t> gradient_magnitude_order(std::span<const std::size_t> rows,
                                                 std::span<const double> gradients,
                                                 const ThreadPool* pool) {
    MagnitudeBuffers buffers;
    sort_by_magnitude(rows, GradientReader(gradients), pool, buffers, nullptr);
    std::vector<std::size_t> order(buffers.items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = buffers.items[i].row;
    return order;
}

GradientSample gradient_one_side_sample(std::span<const std::size_t> round_rows,
                                        std::span<const double> gradients,
                                        std::span<const double> hessians, double top,
                                        double other, std::uint64_t round_seed,
                                        const ThreadPool* pool) {
    expect(hessians.size() == gradients.size(), "a hessian for every gradient");
    std::vector<DerivativePair> derivatives(gradients.size());
    for (std::size_t r = 0; r < derivatives.size(); ++r) derivatives[r] = {gradients[r], hessians[r]};
    MagnitudeBuffers buffers;
    GradientSample sample;
    one_side_sample(round_rows, derivatives, top, other, round_seed, pool, buffers, nullptr, sample,
                    nullptr);
    return sample;
}

namespace {

// The rest permutations of a stretch of consecutive rounds.
class PermutationsAhead {
public:
    PermutationsAhead() = default;
    PermutationsAhead(std::size_t length, std::size_t batch) : length_(length), slots_(batch) {}

    std::size_t rounds() const { return slots_.size(); }
    bool holds(std::size_t round) const {
        return round >= first_ && round < first_ + filled_;
    }
    const std::vector<std::uint32_t>& of(std::size_t round) const { return slots_[round - first_]; }

    // Rounds first .. first + batch - 1, none at or beyond `end`. Once `stop` (optional) is
    // raised the permutations mean nothing.
    void compute(std::size_t first, std::size_t end, std::uint64_t seed, const ThreadPool* pool,
                 const StopSignal* stop) {
        first_ = first;
        filled_ = std::min(slots_.size(), end - first);
        for_each_index(pool, filled_, [&](std::size_t i) {
            rest_permutation(length_, ensemble_member_seed(first + i, seed), slots_[i], stop);
        });
    }

private:
    std::size_t length_ = 0;
    std::vector<std::vector<std::uint32_t>> slots_;
    std::size_t first_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace

namespace {

// The boosting options with their defaults applied.
struct BoostingSettings {
    std::size_t n_trees = DEFAULT_BOOSTING_TREES;
    double lr = DEFAULT_LEARNING_RATE;
    double top = DEFAULT_TOP_GRADIENT_FRACTION;
    double other = DEFAULT_OTHER_GRADIENT_FRACTION;
};

// The settings, or the first refusal in the documented order: no rows, then the learning
// rate, then the two gradient fractions.
std::expected<BoostingSettings, BoostingError> boosting_settings(const TrainingOptions& options,
                                                                 std::size_t n_rows) {
    BoostingSettings settings;
    settings.n_trees = options.n_trees.value_or(DEFAULT_BOOSTING_TREES);
    settings.lr = options.learning_rate.value_or(DEFAULT_LEARNING_RATE);
    settings.top = options.top_gradient_fraction.value_or(DEFAULT_TOP_GRADIENT_FRACTION);
    settings.other = options.other_gradient_fraction.value_or(DEFAULT_OTHER_GRADIENT_FRACTION);
    const double lr = settings.lr;
    const double top = settings.top;
    const double other = settings.other;
    if (n_rows == 0) {
        return std::unexpected(
            BoostingError{BoostingError::Tree{SecondOrderTreeError{SecondOrderTreeError::EmptyTable{}}}});
    }
    if (!(std::isfinite(lr) && lr > 0.0)) {
        return std::unexpected(BoostingError{BoostingError::InvalidLearningRate{lr}});
    }
    if (!(std::isfinite(top) && top > 0.0 && top <= 1.0)) {
        return std::unexpected(BoostingError{BoostingError::InvalidTopGradientFraction{top}});
    }
    if (!(std::isfinite(other) && other >= 0.0 && other < 1.0 && top + other <= 1.0)) {
        return std::unexpected(BoostingError{BoostingError::InvalidOtherGradientFraction{other}});
    }
    return settings;
}

// The options of every round's tree (the seed is the round's).
SecondOrderOptions member_tree_options(const TrainingOptions& options, std::size_t max_features) {
    SecondOrderOptions tree_options;
    tree_options.max_features = max_features;
    tree_options.max_depth = options.max_depth.value_or(DEFAULT_MAX_DEPTH);
    tree_options.min_samples_split = options.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    tree_options.min_samples_leaf = options.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    tree_options.l2_regularization = 1.0;
    tree_options.min_sum_hessian_in_leaf = 0.001;
    tree_options.min_gain_to_split = 0.0;
    return tree_options;
}

// The targets the rounds fit (regression: the raw targets; classification: 0/1 encoded),
// with the model's base score and class labels set from them.
std::expected<std::vector<double>, BoostingError> boosting_targets(const TableAccess& table,
                                                                   bool classification,
                                                                   GradientBoostedTrees& model) {
    const std::size_t n_rows = table.n_rows();
    std::vector<double> targets;
    if (classification) {
        WENDLEMOOR_TRY(labels, binary_class_labels(table));
        double positives = 0.0;
        for (double y : labels->encoded) positives += y;
        const double p = std::clamp(positives / static_cast<double>(n_rows), 1e-6, 0.999999);
        model.base_score = std::log(p / (1.0 - p));
        model.class_labels = std::move(labels->labels);
        targets = std::move(labels->encoded);
    } else {
        WENDLEMOOR_TRY(values, finite_targets(table));
        double sum = -0.0;
        for (double y : *values) sum += y;
        model.base_score = sum / static_cast<double>(n_rows);
        targets = std::move(*values);
    }
    expect(targets.size() == n_rows, classification
                                         ? "classification targets exist for classification boosting"
                                         : "regression targets exist for regression boosting");
    return targets;
}

// The gradient and hessian of every row from the current scores: logistic loss for
// classification, squared error for regression.
void compute_derivatives(const ThreadPool* pool, bool classification, std::span<const double> scores,
                         std::span<const double> targets, std::span<DerivativePair> derivatives) {
    for_row_stretches(pool, scores.size(), [&](std::size_t begin, std::size_t end) {
        if (classification) {
            for (std::size_t r = begin; r < end; ++r) {
                const double p = sigmoid(scores[r]);
                const double h = p * (1.0 - p);
                derivatives[r] = {p - targets[r], h > 1e-12 ? h : 1e-12};
            }
        } else {
            for (std::size_t r = begin; r < end; ++r) {
                derivatives[r] = {scores[r] - targets[r], 1.0};
            }
        }
    });
}

// Without bootstrap every round shuffles a rest of the same length; the shuffles of the
// next few rounds (one per pool slot, within a memory budget) are drawn side by side on the
// pool, each from its own round's stream. None (no rounds) when that does not apply.
PermutationsAhead permutations_ahead(const ThreadPool* pool, const TrainingOptions& options,
                                     const BoostingSettings& settings, std::size_t n_rows) {
    if (pool == nullptr || options.bootstrap || !(settings.other > 0.0)) return {};
    const std::size_t top_count = top_row_count(settings.top, n_rows);
    const std::size_t rest = n_rows - top_count;
    if (top_count >= n_rows || rest > std::numeric_limits<std::uint32_t>::max()) return {};
    constexpr std::size_t BUDGET_BYTES = std::size_t{256} << 20;
    const std::size_t affordable = std::max<std::size_t>(1, BUDGET_BYTES / (4 * rest));
    const std::size_t batch = std::min({pool->threads(), settings.n_trees, affordable});
    if (batch < 2) return {};
    return PermutationsAhead(rest, batch);
}

// scores[r] = prediction_r * lr + scores[r] for the round's tree over the whole table; once
// `stop` (optional) is raised the scores mean nothing.
void add_member_scores(const TrainedModel& member, const TableAccess& table, double lr,
                       std::span<double> scores, const ThreadPool* pool, const StopSignal* stop) {
    if (add_tree_scores(std::get<DecisionTreeRegressor>(member), table, lr, scores, pool, stop)) return;
    const std::vector<double> predictions = model_predict(member, table);
    for (std::size_t r = 0; r < scores.size(); ++r) scores[r] = predictions[r] * lr + scores[r];
}

}  // namespace

std::expected<GradientBoostedTrees, BoostingError> train_boosted(const TableAccess& table,
                                                                 const TrainingOptions& options,
                                                                 Criterion criterion,
                                                                 const LearnerContext& learner) {
    const std::size_t n_rows = table.n_rows();
    WENDLEMOOR_TRY(settings, boosting_settings(options, n_rows));
    const std::size_t n_trees = settings->n_trees;
    const double lr = settings->lr;
    const double top = settings->top;
    const double other = settings->other;

    const bool classification = options.task == Task::Classification;
    const std::optional<RegressionTreeKind> kind = regression_kind_of(options.tree_type);
    if (!kind) unreachable("boosting tree type validated by training dispatch");
    (void)criterion;

    GradientBoostedTrees model;
    model.max_features = resolve_candidate_count(options.max_features, table.n_columns(), options.task);
    const std::uint64_t seed = options.seed.value_or(DEFAULT_BOOSTING_SEED);
    SecondOrderOptions tree_options = member_tree_options(options, model.max_features);
    WENDLEMOOR_TRY(targets, boosting_targets(table, classification, model));

    model.learning_rate = lr;
    model.top_gradient_fraction = top;
    model.other_gradient_fraction = other;
    model.n_features = table.n_features();
    model.canaries = table.canaries();
    model.classification = classification;
    model.bootstrap = options.bootstrap;
    model.tree_type = options.tree_type;
    model.seed = options.seed;

    // The whole table's boundaries (after the targets passed their checks). Every round's tree
    // keeps them too: its tests are bins of the whole table, read through a row-subset view.
    const ThreadPool* pool = learner.pool;
    model.bin_boundaries = numeric_bin_boundaries(table, pool, learner.stop);
    const LearnerContext member_learner = learner.with_boundaries(model.bin_boundaries);

    // Per-row work of a round (derivatives, magnitude order, score update) may use the
    // training pool too; every row's value is computed alone, so the model does not change.
    // At millions of rows these are hundreds of megabytes, made a stretch at a time between
    // asks of the stop.
    std::vector<double> scores;
    std::vector<DerivativePair> derivatives;
    std::vector<std::size_t> all_rows;
    const double base_score = model.base_score;
    if (!build_asking_stop(scores, n_rows, learner.stop, [&](std::size_t begin, std::size_t end) {
            std::fill(scores.begin() + static_cast<std::ptrdiff_t>(begin),
                      scores.begin() + static_cast<std::ptrdiff_t>(end), base_score);
        }) ||
        !build_asking_stop(derivatives, n_rows, learner.stop, [](std::size_t, std::size_t) {}) ||
        !all_rows_asking_stop(all_rows, n_rows, learner.stop)) {
        return model;
    }

    MagnitudeBuffers buffers;
    PermutationsAhead ahead = permutations_ahead(pool, options, *settings, n_rows);
    // Every round's tree reads its rows' bins from one row-major copy of the table, made once.
    const std::optional<RowBinMatrix> row_bins = RowBinMatrix::build(table, pool, learner.stop);
    // The sample and the trees' working memory are reused from round to round.
    GradientSample sample;
    TreeScratch scratch;
    // A stop ends the rounds; the entry throws the model away.
    for (std::size_t round = 0; round < n_trees && !learner.stopped(); ++round) {
        const std::uint64_t round_seed = ensemble_member_seed(round, seed);
        compute_derivatives(pool, classification, scores, *targets, derivatives);
        // At millions of rows each step of a round takes tenths of a second: the stop is asked
        // between them too.
        if (learner.stopped()) break;
        std::vector<std::size_t> bagged;
        if (options.bootstrap) bagged = bootstrap_sample(n_rows, round_seed).in_bag;
        const std::span<const std::size_t> round_rows = options.bootstrap ? bagged : all_rows;
        const std::vector<std::uint32_t>* permutation = nullptr;
        if (ahead.rounds() > 0) {
            if (!ahead.holds(round)) ahead.compute(round, n_trees, seed, pool, learner.stop);
            permutation = &ahead.of(round);
        }
        one_side_sample(round_rows, derivatives, top, other, round_seed, pool, buffers,
                        permutation, sample, learner.stop);
        if (learner.stopped()) break;
        tree_options.seed = round_seed;
        RowSubsetView view(std::move(sample.rows), table, false, nullptr, true, pool);
        RowBinSource source;
        if (row_bins) source = RowBinSource{&*row_bins, view.rows()};
        auto fit = train_second_order_tree(view, sample.gradients, sample.hessians, *kind,
                                           member_learner, tree_options, source, &scratch);
        sample.rows = view.release_rows();
        if (!fit) return std::unexpected(BoostingError{BoostingError::Tree{std::move(fit.error())}});
        if (fit->canary_at_root || stop_raised(learner.stop)) break;

        TrainedModel member(std::move(fit->tree));
        add_member_scores(member, table, lr, scores, pool, learner.stop);
        model.members.push_back(std::move(member));
        model.tree_weights.push_back(lr);
    }
    return model;
}

}  // namespace wendlemoor
