#include "train/tree/second_order/row_bin_matrix.hpp"

#include <algorithm>
#include <limits>

#include "support/memory.hpp"
#include "support/thread_pool.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/second_order/internal.hpp"

namespace wendlemoor {

using second_order_detail::CACHE_LINE;
using second_order_detail::line_aligned;

std::optional<RowBinMatrix> RowBinMatrix::build(const TableAccess& table, const ThreadPool* pool,
                                                const StopSignal* stop) {
    const std::size_t n = table.n_rows();
    const std::size_t n_columns = table.n_columns();
    const std::size_t m = table.max_bins();
    if (n == 0 || n_columns == 0) return std::nullopt;
    struct Source {
        const std::uint8_t* bins = nullptr;
        const std::size_t* row_map = nullptr;
        bool binary = false;
    };
    std::vector<Source> sources(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        const BinnedColumnView v = table.binned_column_view(c);
        const bool binary = table.is_binary_column(c);
        if (v.storage != BinStorage::U8 || (binary && !v.binary)) return std::nullopt;
        sources[c] = Source{v.u8(), v.row_map, binary};
    }
    // A row within one cache line whenever it fits one.
    std::size_t stride = 1;
    while (stride < n_columns && stride < CACHE_LINE) stride *= 2;
    if (stride < n_columns) stride = (n_columns + 7) / 8 * 8;
    // The copy repeats the table's bins: worth it only while it stays a small share of memory.
    if (n > std::numeric_limits<std::size_t>::max() / stride / 2 ||
        n * stride > physical_memory_bytes() / 8) {
        return std::nullopt;
    }
    RowBinMatrix out;
    out.n_rows_ = n;
    out.n_columns_ = n_columns;
    out.stride_ = stride;
    // Hundreds of megabytes at millions of rows: zeroed (and faulted in) a stretch at a time.
    const std::size_t total = n * stride + CACHE_LINE;
    out.bytes_.reserve(total);
    if (!stretches_asking_stop(stop, total, [&](std::size_t, std::size_t end) { out.bytes_.resize(end); })) {
        return std::nullopt;
    }
    out.offset_ = static_cast<std::size_t>(line_aligned(out.bytes_.data()) - out.bytes_.data());
    std::uint8_t* bytes = out.bytes_.data() + out.offset_;
    constexpr std::size_t GRAIN = std::size_t{1} << 14;
    const std::size_t chunks = (n + GRAIN - 1) / GRAIN;
    // Per stretch of rows: whether every numeric bin lies below the table's bin count.
    std::vector<std::uint8_t> in_range(chunks, 1);
    // A stretch of rows of every column is a few times STOP_STRETCH bytes: each asks the stop.
    for_each_index(pool, chunks, [&](std::size_t chunk) {
        if (stop_requested(stop)) return;
        const std::size_t begin = chunk * GRAIN;
        const std::size_t end = std::min(n, begin + GRAIN);
        for (std::size_t c = 0; c < n_columns; ++c) {
            // Local copies: the byte stores may alias whatever is reached through a reference.
            const Source source = sources[c];
            std::uint8_t* const column = bytes + c;
            const std::size_t step = stride;
            std::uint8_t top = 0;
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint8_t b = source.bins[source.row_map ? source.row_map[r] : r];
                const std::uint8_t value = source.binary ? (b != 0 ? 1 : 0) : b;
                top = std::max(top, value);
                column[r * step] = value;
            }
            if (!source.binary && static_cast<std::size_t>(top) >= m) in_range[chunk] = 0;
        }
    });
    if (stop_raised(stop)) return std::nullopt;
    for (std::uint8_t ok : in_range) {
        if (!ok) return std::nullopt;
    }
    return out;
}

}  // namespace wendlemoor
