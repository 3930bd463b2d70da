#include "train/tree/second_order/row_reads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "support/panic.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/second_order/bin_sums.hpp"

namespace wendlemoor::second_order_detail {

namespace {

// Adds rows [begin, end) to the sums of `Width` columns, column j's bin of row r read at
// col[j][r * stride] and summed from base[j]; `row_of(i)` gives the i-th row.
template <std::size_t Width, class RowOf>
void accumulate_row_block(RowOf row_of, std::size_t begin, std::size_t end, const Derivative* d,
                          const std::uint8_t* const* col, std::size_t stride,
                          BinSums* const* base) {
    const std::uint8_t* c[Width];
    BinSums* b[Width];
    for (std::size_t j = 0; j < Width; ++j) {
        c[j] = col[j];
        b[j] = base[j];
    }
    for (std::size_t i = begin; i < end; ++i) {
        const std::size_t at = row_of(i) * stride;
        const double g = d[i].g;
        const double h = d[i].h;
        // Unrolled, so that the columns' pointers stay in registers.
#pragma GCC unroll 8
        for (std::size_t j = 0; j < Width; ++j) {
            BinSums& s = b[j][c[j][at]];
            s.count += 1;
            s.g += g;
            s.h += h;
        }
    }
}

// Where a pass over rows reads its bins: column j's bin of row r at col[j][r * stride], the
// rows' bytes lying on the lines starting at lines[k] + r * stride.
struct RowBinReads {
    std::vector<const std::uint8_t*> col;
    std::vector<const std::uint8_t*> lines;
    std::size_t stride = 0;
};

// Sums over n rows of the columns of `reads` (row i being index[i], or i when index is null):
// sums[j * slots + bin] for column j. Every (column, bin) sum takes the rows in order, as the
// column-by-column loops do, so the bits are theirs. Rows go in blocks small enough to stay in
// the nearest cache while the block's columns are added a few at a time, so the adds to
// different columns overlap and each scattered row is fetched once. `copy_to`, when given,
// receives each row's `copy_bytes` bytes starting at its first line, in order. The rows go in
// stretches that ask `stop` (optional) between them; once it is raised the sums mean nothing.
void accumulate_row_group(const RowBinReads& reads, const std::size_t* index, std::size_t n,
                          const Derivative* d, std::size_t slots, BinSums* sums,
                          std::uint8_t* copy_to, std::size_t copy_bytes, const StopSignal* stop) {
    constexpr std::size_t BLOCK = 256;
    constexpr std::size_t MOST = 8;
    const std::size_t width = reads.col.size();
    const std::size_t stride = reads.stride;
    std::vector<BinSums*> bases(width);
    for (std::size_t j = 0; j < width; ++j) bases[j] = sums + j * slots;
    auto block = [&](auto row_of, std::size_t begin, std::size_t end) {
        if (copy_to != nullptr) {
            // Local copies, as the byte stores may alias what the closure reaches.
            std::uint8_t* const to = copy_to;
            const std::uint8_t* const from = reads.lines[0];
            const std::size_t bytes = copy_bytes;
            const std::size_t step = stride;
            for (std::size_t i = begin; i < end; ++i) {
                std::memcpy(to + i * bytes, from + row_of(i) * step, bytes);
            }
        }
        for (std::size_t j = 0; j < width; j += MOST) {
            const std::uint8_t* const* col = reads.col.data() + j;
            BinSums* const* base = bases.data() + j;
            switch (std::min(MOST, width - j)) {
                case 1: accumulate_row_block<1>(row_of, begin, end, d, col, stride, base); break;
                case 2: accumulate_row_block<2>(row_of, begin, end, d, col, stride, base); break;
                case 3: accumulate_row_block<3>(row_of, begin, end, d, col, stride, base); break;
                case 4: accumulate_row_block<4>(row_of, begin, end, d, col, stride, base); break;
                case 5: accumulate_row_block<5>(row_of, begin, end, d, col, stride, base); break;
                case 6: accumulate_row_block<6>(row_of, begin, end, d, col, stride, base); break;
                case 7: accumulate_row_block<7>(row_of, begin, end, d, col, stride, base); break;
                default: accumulate_row_block<8>(row_of, begin, end, d, col, stride, base); break;
            }
        }
    };
    // A stretch is a whole number of blocks, so the blocks are those of one pass.
    static_assert(STOP_STRETCH % BLOCK == 0);
    stretches_asking_stop(stop, n, [&](std::size_t first, std::size_t last) {
        for (std::size_t begin = first; begin < last; begin += BLOCK) {
            const std::size_t end = std::min(last, begin + BLOCK);
            if (index == nullptr) {
                block([](std::size_t i) { return i; }, begin, end);
                continue;
            }
            // The next block's rows, fetched while this one is summed.
            const std::size_t next_end = std::min(n, end + BLOCK);
            for (const std::uint8_t* line : reads.lines) {
                for (std::size_t i = end; i < next_end; ++i) __builtin_prefetch(line + index[i] * stride);
            }
            block([index](std::size_t i) { return index[i]; }, begin, end);
        }
    });
}

}  // namespace

void row_histograms(TreeColumns& columns, std::span<const std::size_t> rows,
                    std::span<const Derivative> ordered, const ThreadPool* pool, bool all_rows,
                    std::span<const std::size_t> wanted, std::vector<GradientHistogram>& out,
                    const std::function<void()>* beside, const StopSignal* stop) {
    const bool gather = all_rows && !columns.rows_gathered();
    if (!gather && !columns.rows_gathered()) {
        unreachable("a node's rows come from the root's row copy");
    }
    const std::size_t m = columns.table().max_bins();
    const std::size_t slots = std::max<std::size_t>(m, 2);
    const std::size_t tree_rows = std::max<std::size_t>(columns.table().n_rows(), 1);
    // Every group reads all of the node's rows again. Nodes holding a small share of the
    // tree's rows grow side by side with others, which keeps the pool busy; they take fewer
    // groups, in step with their share.
    std::size_t groups = 1;
    if (pool != nullptr && wanted.size() > 1 && rows.size() * wanted.size() >= PARALLEL_WORK) {
        const std::size_t by_share = (2 * pool->threads() * rows.size() + tree_rows - 1) / tree_rows;
        groups = std::clamp<std::size_t>(by_share, 1, std::min(wanted.size(), pool->threads()));
    }
    const std::size_t per = (wanted.size() + groups - 1) / groups;
    groups = (wanted.size() + per - 1) / per;
    // Groups of a node dense in the tree's rows read the packed blocks: a group then fetches
    // its few columns' bytes instead of every row's whole line. In a sparse node each row
    // costs a line either way, and the whole row's line is then the one to fetch.
    const bool with_packed = gather && pool != nullptr && columns.packed_blocks() > 1;
    const bool dense = columns.dense(rows.size());
    // Alone, the root sums while it copies; groups would each fetch every scattered source row,
    // so on the pool the copy is made first, spread over row stretches, and then read in order.
    const bool fused = gather && groups == 1;
    std::uint8_t* copy = gather ? columns.start_row_copy(with_packed && !fused) : nullptr;
    if (fused) {
        const std::size_t* index = columns.source_rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (index[i] >= columns.source_limit()) {
                unreachable("a row-bin source's rows lie in its matrix");
            }
        }
    }
    if (gather && !fused) {
        std::atomic<bool> inside{true};
        const std::size_t n = rows.size();
        constexpr std::size_t W = TreeColumns::PACKED_WIDTH;
        for_row_stretches(pool, n, [&](std::size_t begin, std::size_t end) {
            if (stop_requested(stop)) return;
            // Local copies: the byte stores below may alias anything reached through the
            // closure, which would reload every captured value at every row.
            const std::size_t stride = columns.stride();
            const std::uint8_t* const from = columns.source_bins();
            const std::size_t* const index = columns.source_rows();
            std::uint8_t* const packed = columns.packed_room();
            const std::size_t blocks = packed != nullptr ? columns.packed_blocks() : 0;
            std::uint8_t* const to = copy;
            const std::size_t row_count = n;
            const std::size_t limit = columns.source_limit();
            bool ok = true;
            for (std::size_t i = begin; i < end; ++i) {
                if (i + ROW_PREFETCH_AHEAD < end) {
                    __builtin_prefetch(from + index[i + ROW_PREFETCH_AHEAD] * stride);
                }
                // A row beyond the matrix is never read: the copy takes row 0 and the tree
                // stops below.
                const std::size_t r = index[i];
                ok &= r < limit;
                const std::uint8_t* line = from + (r < limit ? r : 0) * stride;
                std::memcpy(to + i * stride, line, stride);
                for (std::size_t k = 0; k < blocks; ++k) {
                    std::memcpy(packed + (k * row_count + i) * W, line + k * W, W);
                }
            }
            if (!ok) inside.store(false, std::memory_order_relaxed);
        });
        if (!inside.load()) unreachable("a row-bin source's rows lie in its matrix");
    }
    const bool use_packed = columns.packed() && groups > 1 && dense;
    auto run = [&](std::size_t gi) {
        const std::span<const std::size_t> group =
            wanted.subspan(gi * per, std::min(per, wanted.size() - gi * per));
        RowBinReads reads;
        const std::uint8_t* row_base = fused ? columns.source_bins() : gather ? copy : columns.row_bins();
        if (use_packed) {
            reads.stride = TreeColumns::PACKED_WIDTH;
            for (std::size_t c : group) {
                reads.col.push_back(columns.packed_column(c));
                const std::uint8_t* block = columns.packed_block(c / TreeColumns::PACKED_WIDTH);
                if (reads.lines.empty() || reads.lines.back() != block) reads.lines.push_back(block);
            }
        } else {
            reads.stride = columns.stride();
            for (std::size_t c : group) reads.col.push_back(row_base + c);
            reads.lines.push_back(row_base);
        }
        const std::size_t* index = fused ? columns.source_rows() : all_rows ? nullptr : rows.data();
        std::vector<BinSums> sums(group.size() * slots);
        accumulate_row_group(reads, index, rows.size(), ordered.data(), slots, sums.data(),
                             fused ? copy : nullptr, columns.stride(), stop);
        for (std::size_t j = 0; j < group.size(); ++j) {
            const BinSums* s = sums.data() + j * slots;
            GradientHistogram& hist = out[group[j]];
            if (columns.binary(group[j])) {
                hist.boolean = true;
                hist.false_count = s[0].count;
                hist.false_gradient_sum = s[0].g;
                hist.false_hessian_sum = s[0].h;
                hist.true_count = s[1].count;
                hist.true_gradient_sum = s[1].g;
                hist.true_hessian_sum = s[1].h;
            } else {
                hist = numeric_histogram(s, m);
            }
        }
    };
    if (beside != nullptr) {
        pool->parallel_for(groups + 1, [&](std::size_t gi) {
            if (gi == groups) {
                (*beside)();
            } else {
                run(gi);
            }
        });
    } else if (groups == 1) {
        run(0);
    } else {
        pool->parallel_for(groups, run);
    }
    if (gather) columns.finish_row_copy(copy);
}

}  // namespace wendlemoor::second_order_detail
