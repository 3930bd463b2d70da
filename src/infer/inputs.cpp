#include "infer/inputs.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "model/predict.hpp"
#include "support/errors.hpp"
#include "support/panic.hpp"
#include "support/spare_buffers.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

constexpr std::uint64_t POSITIVE_ZERO_BITS = 0x0000000000000000ULL;
constexpr std::uint64_t ONE_BITS = 0x3FF0000000000000ULL;

// A key naming a feature below n_features: "f", an optional "+", one or more digits whose
// value fits in 64 bits. Leading zeros are allowed ("f01" names feature 1).
bool is_valid_feature_key(std::string_view key, std::size_t n_features) {
    if (key.empty() || key.front() != 'f') return false;
    key.remove_prefix(1);
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return false;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return value < n_features;
}

// Keys as signed integers (the total-order key with its top bit flipped): the same order
// under signed comparison, which is what AVX2 compares.
inline std::int64_t signed_key(std::uint64_t key) {
    return static_cast<std::int64_t>(key ^ 0x8000000000000000ULL);
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// out[r - begin] = bin_at[the count of keys below v's key] for r in [begin, end) with every
// count taken against all `n_keys` keys at once, four values at a time (short key lists,
// where a count costs less than a search). Values not a multiple of four go to `rest`.
template <class Out, class Load>
__attribute__((target("avx2"))) std::size_t count_keys_avx2(const std::int64_t* keys, std::size_t n_keys,
                                                            const std::uint16_t* bin_at, std::size_t begin,
                                                            std::size_t end, Load load, Out* out) {
    const __m256i low63 = _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t r = begin;
    for (; r + 4 <= end; r += 4) {
        const __m256i bits = _mm256_set_epi64x(
            std::bit_cast<std::int64_t>(load(r + 3)), std::bit_cast<std::int64_t>(load(r + 2)),
            std::bit_cast<std::int64_t>(load(r + 1)), std::bit_cast<std::int64_t>(load(r)));
        // Negative doubles flip their 63 low bits: total order as signed integers.
        const __m256i negative = _mm256_cmpgt_epi64(zero, bits);
        const __m256i key = _mm256_xor_si256(bits, _mm256_and_si256(negative, low63));
        __m256i count = zero;
        for (std::size_t j = 0; j < n_keys; ++j)
            count = _mm256_sub_epi64(count, _mm256_cmpgt_epi64(key, _mm256_set1_epi64x(keys[j])));
        alignas(32) std::int64_t counts[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count);
        for (std::size_t k = 0; k < 4; ++k) out[r + k - begin] = static_cast<Out>(bin_at[counts[k]]);
    }
    return r;
}

// The bins of one numeric feature. A trained list ascends, and then the first bound at or
// above a value (the rule) is the lower bound of its key among the bounds' keys: a
// branch-free search over the keys padded to a power of two, whose position picks the bin
// from a table (positions past the list give the last bin). A list that does not ascend (an
// imported one) keeps the scan in list order.
//
// Given the thresholds a model compares the feature with, and a list whose bins also rise
// along it, the search runs over one key per threshold instead: with I(t) the last position
// whose bin is at most t, "bin(v) <= t" holds exactly when v's key is at most the key at I(t)
// (always when I(t) is the last position, never when there is none). Each value gets the
// smallest threshold it passes (capped at the largest bin), or one more than the largest
// threshold: a bin that compares with every threshold as the true bin does.
class NumericBinner {
public:
    NumericBinner(const std::vector<NumericBinBoundary>& list, const std::vector<std::uint16_t>* thresholds)
        : list_(&list) {
        const std::size_t n = list.size();
        if (n == 0) return;  // every value gets bin 0
        std::vector<std::uint64_t> raw(n);
        bool rising = true;
        for (std::size_t i = 0; i < n; ++i) {
            raw[i] = total_order_key(list[i].upper_bound);
            max_bin_ = std::max(max_bin_, list[i].bin);
            if (i > 0 && list[i].bin <= list[i - 1].bin) rising = false;
        }
        sorted_ = std::is_sorted(raw.begin(), raw.end());
        if (sorted_ && rising && thresholds && !thresholds->empty()) {
            std::vector<std::uint64_t> keys;
            std::vector<std::uint16_t> bins;
            std::size_t at_or_below = 0;  // positions whose bin is at most t
            for (std::uint16_t t : *thresholds) {
                while (at_or_below < n && list[at_or_below].bin <= t) ++at_or_below;
                if (at_or_below == 0) continue;  // no value passes t
                keys.push_back(at_or_below == n ? UINT64_MAX : raw[at_or_below - 1]);
                bins.push_back(std::min(t, max_bin_));
            }
            const std::uint32_t above = static_cast<std::uint32_t>(thresholds->back()) + 1;
            const auto past = static_cast<std::uint16_t>(std::min<std::uint32_t>(above, max_bin_));
            set_search(std::move(keys), bins, past);
        } else {
            std::vector<std::uint16_t> bins(n);
            for (std::size_t i = 0; i < n; ++i) bins[i] = list[i].bin;
            set_search(std::move(raw), bins, list.back().bin);
        }
    }

    // Every bin this feature gives is at most this.
    std::uint16_t max_bin() const { return max_bin_; }

    // out[r - begin] = the bin of load(r) for r in [begin, end).
    template <class Out, class Load>
    void bin_range(std::size_t begin, std::size_t end, Load load, Out* out) const {
        if (count_ == 0) {
            std::fill(out, out + (end - begin), static_cast<Out>(constant_));
        } else if (sorted_ && keys_.size() <= MAX_COUNTED_KEYS && cpu_has_avx2()) {
            std::size_t r = count_keys_avx2(signed_keys_.data(), signed_keys_.size(), bin_at_.data(), begin, end, load,
                                            out);
            for (; r < end; ++r) out[r - begin] = static_cast<Out>(searched(total_order_key(load(r))));
        } else if (sorted_) {
            // Eight searches side by side: each is a chain of dependent loads, so running
            // several at once keeps the core busy while one waits.
            constexpr std::size_t LANES = 8;
            const std::uint64_t* keys = keys_.data();
            const std::uint16_t* bin_at = bin_at_.data();
            const std::size_t half = keys_.size() >> 1;
            std::size_t r = begin;
            for (; r + LANES <= end; r += LANES) {
                std::uint64_t key[LANES];
                std::size_t at[LANES];
                #pragma GCC unroll 8
                for (std::size_t k = 0; k < LANES; ++k) {
                    key[k] = total_order_key(load(r + k));
                    at[k] = 0;
                }
                for (std::size_t step = half; step > 0; step >>= 1) {
                    #pragma GCC unroll 8
                    for (std::size_t k = 0; k < LANES; ++k) at[k] = keys[at[k] + step - 1] < key[k] ? at[k] + step : at[k];
                }
                #pragma GCC unroll 8
                for (std::size_t k = 0; k < LANES; ++k) {
                    at[k] += keys[at[k]] < key[k] ? 1 : 0;
                    out[r + k - begin] = static_cast<Out>(bin_at[at[k]]);
                }
            }
            for (; r < end; ++r) out[r - begin] = static_cast<Out>(searched(total_order_key(load(r))));
        } else {
            for (std::size_t r = begin; r < end; ++r)
                out[r - begin] = static_cast<Out>(scanned(total_order_key(load(r))));
        }
    }

private:
    // Searches `keys` (ascending); position i gives bins[i], a position past them `past`.
    void set_search(std::vector<std::uint64_t> keys, const std::vector<std::uint16_t>& bins, std::uint16_t past) {
        count_ = keys.size();
        constant_ = past;
        if (count_ == 0) return;
        const std::size_t padded = std::bit_ceil(count_);
        keys_ = std::move(keys);
        keys_.resize(padded, UINT64_MAX);
        signed_keys_.resize(padded);
        for (std::size_t i = 0; i < padded; ++i) signed_keys_[i] = signed_key(keys_[i]);
        bin_at_.assign(padded + 1, past);
        std::copy(bins.begin(), bins.end(), bin_at_.begin());
    }

    std::uint16_t searched(std::uint64_t key) const {
        const std::uint64_t* keys = keys_.data();
        std::size_t i = 0;
        for (std::size_t step = keys_.size() >> 1; step > 0; step >>= 1)
            i = keys[i + step - 1] < key ? i + step : i;
        i += keys[i] < key ? 1 : 0;
        return bin_at_[i];
    }

    // Unsorted lists only: keys_ holds the list's own keys in list order.
    std::uint16_t scanned(std::uint64_t key) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (keys_[i] >= key) return (*list_)[i].bin;
        return list_->back().bin;
    }

    // Up to this many (padded) keys, counting beats searching.
    static constexpr std::size_t MAX_COUNTED_KEYS = 16;

    const std::vector<NumericBinBoundary>* list_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> signed_keys_;
    std::vector<std::uint16_t> bin_at_;
    std::size_t count_ = 0;
    std::uint16_t constant_ = 0;
    std::uint16_t max_bin_ = 0;
    bool sorted_ = true;
};

// Checks and bins one feature's values; the length has been checked by the caller.
std::expected<InferenceColumn, InferenceError> build_column(
    std::size_t feature, std::vector<double>&& values,
    const std::optional<std::vector<NumericBinBoundary>>& boundaries) {
    InferenceColumn column;
    if (!boundaries) {
        column.binary = true;
        column.bytes.resize(values.size());
        for (std::size_t row = 0; row < values.size(); ++row) {
            std::uint64_t bits = std::bit_cast<std::uint64_t>(values[row]);
            if (bits == ONE_BITS) {
                column.bytes[row] = 1;
            } else if (bits == POSITIVE_ZERO_BITS) {
                column.bytes[row] = 0;
            } else {
                return std::unexpected(
                    InferenceError{InferenceError::InvalidBinaryValue{feature, row, values[row]}});
            }
        }
        return column;
    }
    column.bins.resize(values.size());
    const NumericBinner binner(*boundaries, nullptr);
    binner.bin_range(0, values.size(), [&](std::size_t r) { return values[r]; }, column.bins.data());
    column.values = std::move(values);
    return column;
}

// ---------------------------------------------------------------------------------------------
// In-place sources

template <SourceElement E>
double load_element(const char* p) {
    return load_source_element<E>(p);
}

double source_value(const ColumnSources& s, std::size_t column, std::size_t row) {
    const char* p = s.columns[column] + static_cast<std::ptrdiff_t>(row) * s.strides[column];
    switch (s.element) {
        case SourceElement::Float64: return load_element<SourceElement::Float64>(p);
        case SourceElement::Bool: return load_element<SourceElement::Bool>(p);
        case SourceElement::Int64: return load_element<SourceElement::Int64>(p);
        case SourceElement::Int32: return load_element<SourceElement::Int32>(p);
        case SourceElement::Float32: return load_element<SourceElement::Float32>(p);
    }
    unreachable("source element type");
}

// Rows are checked and binned in blocks, every feature of a block in turn, so a row-major
// matrix is read from memory once (a block of rows stays in cache across its features) and
// blocks can go to different threads.
constexpr std::size_t SOURCE_BLOCK_ROWS = 128;
// Blocks per task of the pool: enough tasks to share the blocks evenly among the threads, at
// most 4,096 rows each, so the pool's cost per task stays small beside the binning.
constexpr std::size_t SOURCE_TASKS = 64;
constexpr std::size_t SOURCE_TASK_MAX_BLOCKS = 32;
constexpr std::size_t NO_BAD_ROW = SIZE_MAX;
// Rows of a feature read out of a table at a time when it does not keep them in place, each
// stretch asking the call's stop; from this many rows a column's allocation asks it too.
constexpr std::size_t TABLE_READ_STRETCH = std::size_t{1} << 16;

// Checks and bins every block of `sources` into `columns` (set up by the caller); the first
// bad row of binary feature k in block b goes to bad[k * n_blocks + b]. A block writes only its
// own rows and slots, so the shared pool may run it twice (a forked child finishing a call).
// Only the plan's pool and stop are read.
template <SourceElement E>
void fill_source_blocks(const ColumnSources& sources, const std::vector<std::optional<NumericBinner>>& binners,
                        const std::vector<std::size_t>& binary_features, std::vector<InferenceColumn>& columns,
                        std::vector<std::size_t>& bad, const PreparePlan& plan) {
    const std::size_t n = sources.n_rows;
    const std::size_t n_blocks = (n + SOURCE_BLOCK_ROWS - 1) / SOURCE_BLOCK_ROWS;
    auto block = [&](std::size_t b) {
        const std::size_t begin = b * SOURCE_BLOCK_ROWS;
        const std::size_t end = std::min(n, begin + SOURCE_BLOCK_ROWS);
        std::size_t k = 0;
        for (std::size_t f = 0; f < columns.size(); ++f) {
            InferenceColumn& column = columns[f];
            const char* base = sources.columns[f];
            const std::ptrdiff_t stride = sources.strides[f];
            auto load = [base, stride](std::size_t r) {
                return load_element<E>(base + static_cast<std::ptrdiff_t>(r) * stride);
            };
            if (column.binary) {
                std::uint8_t* out = column.skipped ? nullptr : column.bytes.data();
                for (std::size_t r = begin; r < end; ++r) {
                    const std::uint64_t bits = std::bit_cast<std::uint64_t>(load(r));
                    if (bits != ONE_BITS && bits != POSITIVE_ZERO_BITS) {
                        bad[k * n_blocks + b] = r;
                        break;
                    }
                    if (out) out[r] = bits == ONE_BITS ? 1 : 0;
                }
                ++k;
            } else if (!column.skipped) {
                if (column.narrow)
                    binners[f]->bin_range(begin, end, load, column.bytes.data() + begin);
                else
                    binners[f]->bin_range(begin, end, load, column.bins.data() + begin);
            }
        }
    };
    if (plan.pool && n >= PARALLEL_MIN_ROWS) {
        const std::size_t per_task = std::clamp<std::size_t>(n_blocks / SOURCE_TASKS, 1, SOURCE_TASK_MAX_BLOCKS);
        for_each_index(plan.pool, (n_blocks + per_task - 1) / per_task, [&](std::size_t t) {
            if (stop_requested(plan.stop)) return;
            const std::size_t first = t * per_task;
            for (std::size_t b = first; b < std::min(n_blocks, first + per_task); ++b) block(b);
        });
    } else {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            if (b % SOURCE_TASK_MAX_BLOCKS == 0 && stop_requested(plan.stop)) return;
            block(b);
        }
    }
}

// The columns of sources that passed the shape checks (n_rows > 0, one column per feature).
std::expected<std::vector<InferenceColumn>, InferenceError> bin_source_columns(
    const ColumnSources& sources, const BinBoundaries& boundaries, const PreparePlan& plan) {
    const std::size_t f = boundaries.size();
    const std::size_t n = sources.n_rows;
    expect(sources.columns.size() == f && sources.strides.size() == f, "one source column per feature");
    expect(plan.used.empty() || plan.used.size() == f, "one used flag per feature");
    expect(plan.thresholds.empty() || plan.thresholds.size() == f, "one threshold list per feature");
    std::vector<InferenceColumn> columns(f);
    std::vector<std::optional<NumericBinner>> binners(f);
    std::vector<std::size_t> binary_features;
    for (std::size_t i = 0; i < f; ++i) {
        InferenceColumn& column = columns[i];
        // Each column's buffer is written in full as it is allocated (0.1 s of a CPU for a few
        // columns of 20,000,000 rows): a stop asked before each large one leaves the columns
        // after it unallocated, and binning, which asks again first, reads none.
        const bool stopped = n >= TABLE_READ_STRETCH && stop_requested(plan.stop);
        const bool used = (plan.used.empty() || plan.used[i]) && !stopped;
        column.skipped = !used;
        // Every row of a kept column is written below (or the table is dropped with the
        // error of a bad row), so a spare buffer's old contents never show.
        if (!boundaries[i]) {
            column.binary = true;
            binary_features.push_back(i);
            if (used) column.bytes = SpareBuffers<std::uint8_t>::take(n);
        } else if (used) {
            const auto* thresholds =
                plan.thresholds.empty() || !plan.thresholds[i] ? nullptr : &*plan.thresholds[i];
            binners[i].emplace(*boundaries[i], thresholds);
            column.narrow = binners[i]->max_bin() <= UINT8_MAX;
            if (column.narrow) column.bytes = SpareBuffers<std::uint8_t>::take(n);
            else column.bins = SpareBuffers<std::uint16_t>::take(n);
        }
    }
    const std::size_t n_blocks = (n + SOURCE_BLOCK_ROWS - 1) / SOURCE_BLOCK_ROWS;
    std::vector<std::size_t> bad(binary_features.size() * n_blocks, NO_BAD_ROW);
    switch (sources.element) {
        case SourceElement::Float64:
            fill_source_blocks<SourceElement::Float64>(sources, binners, binary_features, columns, bad, plan);
            break;
        case SourceElement::Bool:
            fill_source_blocks<SourceElement::Bool>(sources, binners, binary_features, columns, bad, plan);
            break;
        case SourceElement::Int64:
            fill_source_blocks<SourceElement::Int64>(sources, binners, binary_features, columns, bad, plan);
            break;
        case SourceElement::Int32:
            fill_source_blocks<SourceElement::Int32>(sources, binners, binary_features, columns, bad, plan);
            break;
        case SourceElement::Float32:
            fill_source_blocks<SourceElement::Float32>(sources, binners, binary_features, columns, bad, plan);
            break;
    }
    for (std::size_t k = 0; k < binary_features.size(); ++k) {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::size_t row = bad[k * n_blocks + b];
            if (row == NO_BAD_ROW) continue;
            const std::size_t feature = binary_features[k];
            return std::unexpected(InferenceError{
                InferenceError::InvalidBinaryValue{feature, row, source_value(sources, feature, row)}});
        }
    }
    return columns;
}

// Feature `feature` of `table` as a source of its raw values (read_feature_column's values):
// read in place where a dense Table keeps them (float64, or 0/1 bytes read as 0.0 / 1.0); else
// read into `values` a stretch at a time, asking `stop` before each. Read whole first, 20,000,000
// rows kept a stop waiting 0.1-0.2 s on one CPU before binning asked it. nullopt when stopped.
std::optional<ColumnSources> table_feature_source(const TableAccess& table, std::size_t feature,
                                                  std::vector<double>& values, const StopSignal* stop) {
    const std::size_t n = table.n_rows();
    ColumnSources one;
    one.n_rows = n;
    const auto* dense_table = dynamic_cast<const Table*>(&table);
    const DenseColumns* dense = dense_table ? dense_table->dense() : nullptr;
    if (dense && feature < dense->feature_values.size() && dense->feature_values[feature].size() == n) {
        const FeatureValues& kept = dense->feature_values[feature];
        if (kept.kind() == FeatureValues::Kind::Float64) {
            one.element = SourceElement::Float64;
            one.columns.push_back(reinterpret_cast<const char*>(kept.float64_values().data()));
            one.strides.push_back(static_cast<std::ptrdiff_t>(sizeof(double)));
        } else {
            one.element = SourceElement::Bool;
            one.columns.push_back(reinterpret_cast<const char*>(kept.boolean_bytes().data()));
            one.strides.push_back(1);
        }
        return one;
    }
    values.clear();
    if (!resize_asking_stop(values, n, stop)) return std::nullopt;
    const SparseColumns* sparse = dense_table ? dense_table->sparse() : nullptr;
    if (sparse && feature < sparse->feature_values.size()) {
        // The rows holding 1 (the zeros are in place).
        const std::vector<std::size_t>& ones = *sparse->feature_values[feature];
        for (std::size_t k = 0; k < ones.size(); ++k) {
            if (k % TABLE_READ_STRETCH == 0 && stop_requested(stop)) return std::nullopt;
            if (ones[k] >= n) panic_beyond(ones[k], n);
            values[ones[k]] = 1.0;
        }
    } else {
        std::vector<std::size_t> rows;
        for (std::size_t begin = 0; begin < n; begin += TABLE_READ_STRETCH) {
            if (stop_requested(stop)) return std::nullopt;
            const std::size_t len = std::min(TABLE_READ_STRETCH, n - begin);
            rows.resize(len);
            for (std::size_t r = 0; r < len; ++r) rows[r] = begin + r;
            table.gather_feature_values(feature, rows, values.data() + begin);
        }
    }
    one.element = SourceElement::Float64;
    one.columns.push_back(reinterpret_cast<const char*>(values.data()));
    one.strides.push_back(static_cast<std::ptrdiff_t>(sizeof(double)));
    return one;
}

std::expected<InferenceTable, InferenceError> bin_sources(const ColumnSources& sources,
                                                          const BinBoundaries& boundaries,
                                                          const PreparePlan& plan) {
    WENDLEMOOR_TRY(columns, bin_source_columns(sources, boundaries, plan));
    return InferenceTable(std::move(*columns), sources.n_rows);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InferenceTable

InferenceTable::InferenceTable(std::vector<InferenceColumn> columns, std::size_t n_rows)
    : columns_(std::move(columns)), n_rows_(n_rows) {
    for (const InferenceColumn& c : columns_) {
        bool sized = true;
        if (c.skipped) {
            sized = c.bytes.empty() && c.bins.empty() && c.values.empty();
        } else if (c.binary) {
            sized = c.bytes.size() == n_rows;
        } else {
            const bool values = c.values.empty() || c.values.size() == n_rows;
            sized = values && (c.narrow ? c.bytes.size() == n_rows : c.bins.size() == n_rows);
        }
        expect(sized, "inference column holds n_rows entries");
    }
}

InferenceTable::~InferenceTable() {
    for (InferenceColumn& c : columns_) {
        SpareBuffers<std::uint8_t>::give_back(std::move(c.bytes));
        SpareBuffers<std::uint16_t>::give_back(std::move(c.bins));
    }
}

const InferenceColumn& InferenceTable::column(std::size_t index) const {
    if (index >= columns_.size()) panic_beyond({"feature", "columns of the input"}, index, columns_.size());
    return columns_[index];
}

const InferenceColumn& InferenceTable::binned(std::size_t index) const {
    const InferenceColumn& c = column(index);
    if (c.skipped) panic("inference column " + std::to_string(index) + " was not binned");
    return c;
}

void InferenceTable::check_row(std::size_t row) const {
    if (row >= n_rows_) panic_beyond({"row", "rows of the input"}, row, n_rows_);
}

double InferenceTable::feature_value(std::size_t feature, std::size_t row) const {
    const InferenceColumn& c = binned(feature);
    check_row(row);
    if (c.binary) return c.bytes[row] ? 1.0 : 0.0;
    if (c.values.size() != n_rows_) panic("inference column " + std::to_string(feature) + " kept no values");
    return c.values[row];
}

bool InferenceTable::is_binary_feature(std::size_t feature) const { return column(feature).binary; }

std::uint16_t InferenceTable::binned_value(std::size_t column_index, std::size_t row) const {
    const InferenceColumn& c = binned(column_index);
    check_row(row);
    return c.binary || c.narrow ? c.bytes[row] : c.bins[row];
}

std::optional<bool> InferenceTable::binary_value(std::size_t column_index, std::size_t row) const {
    const InferenceColumn& c = binned(column_index);
    check_row(row);
    if (!c.binary) return std::nullopt;
    return c.bytes[row] != 0;
}

FeatureSource InferenceTable::column_source(std::size_t column_index) const {
    return FeatureSource::real(column_index);
}

bool InferenceTable::is_binary_column(std::size_t column_index) const {
    return column(column_index).binary;
}

double InferenceTable::target_value(std::size_t row) const {
    check_row(row);
    return 0.0;
}

bool InferenceTable::is_canary(std::size_t) const { return false; }

BinnedColumnView InferenceTable::binned_column_view(std::size_t column_index) const {
    const InferenceColumn& c = column(column_index);
    BinnedColumnView view;
    view.n_rows = n_rows_;
    if (c.skipped) return view;  // no storage: a read goes through binned_value and panics
    if (c.binary || c.narrow) {
        view.storage = BinStorage::U8;
        view.binary = c.binary;
        view.data = c.bytes.data();
    } else {
        view.storage = BinStorage::U16;
        view.data = c.bins.data();
    }
    return view;
}

void InferenceTable::gather_binned(std::size_t column_index, std::span<const std::size_t> rows,
                                   std::uint16_t* out) const {
    const InferenceColumn& c = binned(column_index);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_row(rows[i]);
        out[i] = c.binary || c.narrow ? c.bytes[rows[i]] : c.bins[rows[i]];
    }
}

void InferenceTable::gather_targets(std::span<const std::size_t> rows, double* out) const {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_row(rows[i]);
        out[i] = 0.0;
    }
}

void InferenceTable::gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                                           double* out) const {
    static_cast<void>(binned(feature));  // a bad column is refused even without rows
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = feature_value(feature, rows[i]);
}

// ---------------------------------------------------------------------------------------------
// Binning and checks

std::string feature_name(std::size_t index) { return "f" + std::to_string(index); }

std::uint16_t bin_numeric_value(double value, std::span<const NumericBinBoundary> boundaries) {
    if (boundaries.empty()) return 0;
    const std::uint64_t key = total_order_key(value);
    for (const NumericBinBoundary& b : boundaries) {
        if (total_order_key(b.upper_bound) >= key) return b.bin;
    }
    return boundaries.back().bin;
}

std::expected<bool, InferenceError> binary_input_value(double value, std::size_t feature_index,
                                                       std::size_t row_index) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    if (bits == ONE_BITS) return true;
    if (bits == POSITIVE_ZERO_BITS) return false;
    return std::unexpected(
        InferenceError{InferenceError::InvalidBinaryValue{feature_index, row_index, value}});
}

std::expected<InferenceTable, InferenceError> build_inference_table(
    std::vector<std::vector<double>> columns, const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (columns.size() != f) {
        return std::unexpected(InferenceError{InferenceError::FeatureCountMismatch{f, columns.size()}});
    }
    const std::size_t n_rows = f == 0 ? 0 : columns[0].size();
    std::vector<InferenceColumn> built;
    built.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
        if (columns[i].size() != n_rows) {
            return std::unexpected(InferenceError{
                InferenceError::ColumnLengthMismatch{feature_name(i), n_rows, columns[i].size()}});
        }
        WENDLEMOOR_TRY(column, build_column(i, std::move(columns[i]), boundaries[i]));
        built.push_back(std::move(*column));
    }
    return InferenceTable(std::move(built), n_rows);
}

std::expected<InferenceTable, InferenceError> prepare_row_input(const InferenceRows& rows,
                                                                const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != f) {
            return std::unexpected(InferenceError{InferenceError::RaggedRows{r, f, rows[r].size()}});
        }
    }
    std::vector<std::vector<double>> columns(f);
    for (std::size_t j = 0; j < f; ++j) {
        columns[j].resize(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) columns[j][r] = rows[r][j];
    }
    return build_inference_table(std::move(columns), boundaries);
}

std::expected<InferenceTable, InferenceError> prepare_column_input(
    std::vector<std::vector<double>> columns, std::size_t n_rows, const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (n_rows == 0) return build_inference_table(std::vector<std::vector<double>>(f), boundaries);
    if (columns.size() != f) {
        return std::unexpected(InferenceError{InferenceError::RaggedRows{0, f, columns.size()}});
    }
    for (const auto& column : columns) expect(column.size() == n_rows, "matrix columns hold n_rows values");
    return build_inference_table(std::move(columns), boundaries);
}

namespace {

// The checks of named input up to the columns in feature order (moved out of `named`).
std::expected<std::vector<std::vector<double>>, InferenceError> named_columns_in_order(
    NamedColumns& named, const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (named.size() != f) {
        for (std::size_t i = 0; i < f; ++i) {
            std::string name = feature_name(i);
            if (!named.contains(name)) {
                return std::unexpected(InferenceError{InferenceError::MissingFeature{std::move(name)}});
            }
        }
        for (const auto& [key, column] : named) {
            if (!is_valid_feature_key(key, f)) {
                return std::unexpected(InferenceError{InferenceError::UnexpectedFeature{key}});
            }
        }
    }
    const std::size_t expected_length = named.empty() ? 0 : named.begin()->second.size();
    std::vector<std::vector<double>> columns;
    columns.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
        std::string name = feature_name(i);
        auto it = named.find(name);
        if (it == named.end()) {
            return std::unexpected(InferenceError{InferenceError::MissingFeature{std::move(name)}});
        }
        if (it->second.size() != expected_length) {
            return std::unexpected(InferenceError{InferenceError::ColumnLengthMismatch{
                std::move(name), expected_length, it->second.size()}});
        }
        // The input is consumed, so the column moves instead of being copied.
        columns.push_back(std::move(it->second));
    }
    return columns;
}

}  // namespace

std::expected<InferenceTable, InferenceError> prepare_named_input(NamedColumns named,
                                                                  const BinBoundaries& boundaries) {
    WENDLEMOOR_TRY(columns, named_columns_in_order(named, boundaries));
    return build_inference_table(std::move(*columns), boundaries);
}

std::expected<InferenceTable, InferenceError> prepare_sparse_input(
    std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists, const BinBoundaries& boundaries,
    const StopSignal* stop) {
    const std::size_t f = boundaries.size();
    if (n_features != f) {
        return std::unexpected(InferenceError{InferenceError::FeatureCountMismatch{f, n_features}});
    }
    if (row_lists.size() > n_features) unreachable("validated feature count");
    // Every feature is binary, so each column is built straight as its 0/1 bytes: the dense
    // 0.0 / 1.0 values would only pass the binary check and be dropped, at eight times the size.
    std::vector<InferenceColumn> built(f);
    for (std::size_t i = 0; i < f; ++i) {
        if (boundaries[i]) {
            return std::unexpected(
                InferenceError{InferenceError::InvalidBinaryValue{i, 0, 1.0}});
        }
        InferenceColumn& column = built[i];
        column.binary = true;
        // A stopped table is never walked.
        if (n_rows >= TABLE_READ_STRETCH && stop_requested(stop)) return InferenceTable();
        column.bytes.assign(n_rows, 0);
        if (i < row_lists.size()) {
            for (std::size_t k = 0; k < row_lists[i].size(); ++k) {
                if (k % TABLE_READ_STRETCH == TABLE_READ_STRETCH - 1 && stop_requested(stop)) return InferenceTable();
                const std::size_t r = row_lists[i][k];
                if (r >= n_rows) {
                    return std::unexpected(InferenceError{
                        InferenceError::ColumnLengthMismatch{feature_name(i), n_rows, r + 1}});
                }
                column.bytes[r] = 1;
            }
        }
    }
    // Without features a table has no rows (as a table built from no columns).
    return InferenceTable(std::move(built), f == 0 ? 0 : n_rows);
}

std::expected<InferenceTable, InferenceError> prepare_table_input(const TableAccess& table,
                                                                  const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    // Features past the model's are never read.
    if (table.n_features() < f) {
        return std::unexpected(
            InferenceError{InferenceError::FeatureCountMismatch{f, table.n_features()}});
    }
    const std::size_t n_rows = table.n_rows();
    std::vector<InferenceColumn> built;
    built.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
        std::vector<double> values(n_rows);
        table.read_feature_column(i, values.data());
        WENDLEMOOR_TRY(column, build_column(i, std::move(values), boundaries[i]));
        built.push_back(std::move(*column));
    }
    return InferenceTable(std::move(built), n_rows);
}


// ---------------------------------------------------------------------------------------------
// Prediction inputs read in place

ColumnSources ColumnSources::matrix(const char* data, std::size_t n_rows, std::size_t n_cols,
                                    std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                                    SourceElement element) {
    ColumnSources s;
    s.element = element;
    s.n_rows = n_rows;
    s.columns.resize(n_cols);
    s.strides.assign(n_cols, row_stride);
    for (std::size_t c = 0; c < n_cols; ++c) s.columns[c] = data + static_cast<std::ptrdiff_t>(c) * col_stride;
    return s;
}

ColumnSources ColumnSources::of(const std::vector<std::vector<double>>& columns, std::size_t n_rows) {
    ColumnSources s;
    s.n_rows = n_rows;
    s.columns.reserve(columns.size());
    for (const auto& column : columns) {
        expect(column.size() == n_rows, "source columns hold n_rows values");
        s.columns.push_back(reinterpret_cast<const char*>(column.data()));
    }
    s.strides.assign(columns.size(), static_cast<std::ptrdiff_t>(sizeof(double)));
    return s;
}

FeatureReads::FeatureReads(std::size_t n_features)
    : used_(n_features, false), exact_(n_features, false), thresholds_(n_features) {}

void FeatureReads::threshold_test(std::uint64_t feature, std::uint16_t threshold) {
    if (feature >= used_.size()) return;
    used_[feature] = true;
    thresholds_[feature].push_back(threshold);
}

void FeatureReads::exact_test(std::uint64_t feature) {
    if (feature >= used_.size()) return;
    used_[feature] = true;
    exact_[feature] = true;
}

PreparePlan FeatureReads::plan(const StopSignal* stop) const {
    PreparePlan plan;
    plan.used = used_;
    plan.thresholds.resize(used_.size());
    for (std::size_t f = 0; f < used_.size(); ++f) {
        if (!used_[f] || exact_[f]) continue;
        if (stop_requested(stop)) break;
        std::vector<std::uint16_t> list = thresholds_[f];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        plan.thresholds[f] = std::move(list);
    }
    return plan;
}

// Members of an ensemble scanned between two asks of the stop.
constexpr std::size_t PLAN_MEMBERS_PER_STOP = 16;

PreparePlan model_prepare_plan(const TrainedModel& model, const StopSignal* stop) {
    FeatureReads reads(model_bin_boundaries(model).size());
    const auto scan = [&](const TrainedModel& part) {
        for_each_split_test(
            part, [&](std::uint64_t feature, std::uint16_t threshold) { reads.threshold_test(feature, threshold); },
            [&](std::uint64_t feature) { reads.exact_test(feature); });
    };
    // The members one by one: which features are read, and their thresholds as a sorted set, do
    // not depend on the order they are found in.
    const std::vector<TrainedModel>* members = nullptr;
    if (const auto* f = std::get_if<RandomForest>(&model)) members = &f->members;
    else if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) members = &g->members;
    if (members == nullptr || stop == nullptr) {
        scan(model);
    } else {
        for (std::size_t m = 0; m < members->size(); ++m) {
            if (m % PLAN_MEMBERS_PER_STOP == 0 && stop->requested()) return reads.plan(stop);
            scan((*members)[m]);
        }
    }
    return reads.plan(stop);
}

std::expected<InferenceTable, InferenceError> prepare_source_input(const ColumnSources& sources,
                                                                   const BinBoundaries& boundaries,
                                                                   const PreparePlan& plan) {
    const std::size_t f = boundaries.size();
    if (sources.n_rows == 0) return build_inference_table(std::vector<std::vector<double>>(f), boundaries);
    if (sources.columns.size() != f) {
        return std::unexpected(InferenceError{InferenceError::RaggedRows{0, f, sources.columns.size()}});
    }
    if (f == 0) return build_inference_table({}, boundaries);
    return bin_sources(sources, boundaries, plan);
}

std::expected<InferenceTable, InferenceError> prepare_row_input(const InferenceRows& rows,
                                                                const BinBoundaries& boundaries,
                                                                const PreparePlan& plan) {
    const std::size_t f = boundaries.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != f) {
            return std::unexpected(InferenceError{InferenceError::RaggedRows{r, f, rows[r].size()}});
        }
    }
    if (rows.empty() || f == 0) return build_inference_table(std::vector<std::vector<double>>(f), boundaries);
    // Each row's cells lie together: one source per feature over the row vectors would need
    // a stride per row, so the rows are transposed once.
    // A stopped transposition's table is never walked (nor binned).
    std::vector<std::vector<double>> columns(f);
    for (std::vector<double>& column : columns)
        if (!resize_asking_stop(column, rows.size(), plan.stop)) return InferenceTable();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r % TABLE_READ_STRETCH == 0 && r > 0 && stop_requested(plan.stop)) return InferenceTable();
        for (std::size_t j = 0; j < f; ++j) columns[j][r] = rows[r][j];
    }
    return bin_sources(ColumnSources::of(columns, rows.size()), boundaries, plan);
}

std::expected<InferenceTable, InferenceError> prepare_named_input(NamedColumns named,
                                                                  const BinBoundaries& boundaries,
                                                                  const PreparePlan& plan) {
    WENDLEMOOR_TRY(columns, named_columns_in_order(named, boundaries));
    const std::size_t n_rows = columns->empty() ? 0 : columns->front().size();
    if (n_rows == 0) return build_inference_table(std::move(*columns), boundaries);
    return bin_sources(ColumnSources::of(*columns, n_rows), boundaries, plan);
}

std::expected<InferenceTable, InferenceError> prepare_table_input(const TableAccess& table,
                                                                  const BinBoundaries& boundaries,
                                                                  const PreparePlan& plan) {
    const std::size_t f = boundaries.size();
    // Features past the model's are never read.
    if (table.n_features() < f) {
        return std::unexpected(
            InferenceError{InferenceError::FeatureCountMismatch{f, table.n_features()}});
    }
    const std::size_t n_rows = table.n_rows();
    if (n_rows == 0 || f == 0) return prepare_table_input(table, boundaries);
    // Only the features that are checked or binned are read; one at a time, so at most one
    // column of values is held.
    std::vector<InferenceColumn> built(f);
    std::vector<double> values;
    for (std::size_t i = 0; i < f; ++i) {
        const bool used = plan.used.empty() || plan.used[i];
        // A stopped table is never walked: the features left are not read at all.
        if ((!used && boundaries[i]) || stop_raised(plan.stop)) {
            built[i].skipped = true;
            continue;
        }
        const std::optional<ColumnSources> one = table_feature_source(table, i, values, plan.stop);
        if (!one) {
            built[i].skipped = true;
            continue;
        }
        PreparePlan single{{used}, {}, plan.pool, plan.stop};
        if (!plan.thresholds.empty()) single.thresholds.push_back(plan.thresholds[i]);
        auto column = bin_source_columns(*one, BinBoundaries{boundaries[i]}, single);
        if (!column) {
            // Checked as a table of its own: its feature index is 0 there.
            auto bad = std::get<InferenceError::InvalidBinaryValue>(column.error().value);
            bad.feature_index = i;
            return std::unexpected(InferenceError{bad});
        }
        built[i] = std::move(column->front());
    }
    return InferenceTable(std::move(built), n_rows);
}

}  // namespace wendlemoor
