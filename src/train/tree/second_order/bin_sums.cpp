/*
 * Builds the gradient histograms of one node, one per wanted column, by whichever route the tree's
 * columns allow. In row mode the whole job goes to the row-wise pass; otherwise each column is
 * handled as its own task, which prepares the column if needed and then adds the node's
 * derivatives into its bins. At the root, a numeric column can be copied and summed in a single
 * pass. A histogram can also be obtained without reading rows, by subtracting one child's from the
 * parent's.
 */
#include "train/tree/second_order/bin_sums.hpp"

#include "support/panic.hpp"
#include "train/tree/second_order/row_reads.hpp"

namespace wendlemoor::second_order_detail {

namespace {

// Two indexings meet here: bins is read by row number, d by position in rows. With rows {2, 5},
// d[0] belongs to row 2 and goes into sums[bins[2]]. Nothing checks the bin against the length of
// sums, so the column must already be known to hold only bins below it, as the U8 and U16 kinds
// are.
template <class Bin>
void accumulate_bins(const Bin* bins, std::span<const std::size_t> rows, const Derivative* d,
                     BinSums* sums) {
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    auto add = [&](std::size_t i) {
        BinSums& s = sums[bins[r[i]]];
        s.count += 1;
        s.g += d[i].g;
        s.h += d[i].h;
    };
    // A node's rows are scattered over the column: the loads are asked for a stretch ahead.
    for_each_prefetched(n, [&](std::size_t i) { return bins + r[i]; }, add);
}

// The two sides of a Boolean column over `rows`. Each row adds to both sides, -0.0 to the
// side it is not on (x + -0.0 is x for every x), so the sums are those of the branching
// loop, without a branch the data would mispredict.
void accumulate_booleans(const std::uint8_t* bytes, std::span<const std::size_t> rows,
                         const Derivative* d, GradientHistogram& hist) {
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    // Running totals live in locals and are stored once after the loop, so no row has to write
    // through hist.
    std::uint64_t true_count = 0;
    double tg = hist.true_gradient_sum, th = hist.true_hessian_sum;
    double fg = hist.false_gradient_sum, fh = hist.false_hessian_sum;
    auto add = [&](std::size_t i) {
        const bool value = bytes[r[i]] != 0;
        true_count += value ? 1 : 0;
        tg += value ? d[i].g : -0.0;
        th += value ? d[i].h : -0.0;
        fg += value ? -0.0 : d[i].g;
        fh += value ? -0.0 : d[i].h;
    };
    for_each_prefetched(n, [&](std::size_t i) { return bytes + r[i]; }, add);
    hist.true_count += true_count;
    // Only true rows are counted; the rest follow by subtraction, so 10 rows with 4 true give 6
    // false.
    hist.false_count += n - true_count;
    hist.true_gradient_sum = tg;
    hist.true_hessian_sum = th;
    hist.false_gradient_sum = fg;
    hist.false_hessian_sum = fh;
}

// column_gradient_histogram over `rows`, whose derivatives `ordered` holds in row order.
GradientHistogram tree_column_histogram(const TreeColumns& columns, std::size_t c,
                                        std::span<const std::size_t> rows,
                                        std::span<const Derivative> ordered,
                                        std::span<const double> gradients,
                                        std::span<const double> hessians) {
    const TreeColumns::Kind kind = columns.kind(c);
    // This path reads gradients and hessians by row number and does not use the row-ordered copy.
    if (kind == TreeColumns::Kind::Table) {
        return column_gradient_histogram(columns.table(), c, gradients, hessians, rows);
    }
    GradientHistogram hist;
    const Derivative* d = ordered.data();
    if (kind == TreeColumns::Kind::Boolean) {
        hist.boolean = true;
        accumulate_booleans(columns.u8(c), rows, d, hist);
        return hist;
    }
    // Sized by the table's bin limit, not by the bins this node holds, so histograms of the same
    // column in different nodes line up bin for bin.
    const std::size_t m = columns.table().max_bins();
    std::vector<BinSums> sums(m);
    if (kind == TreeColumns::Kind::U8) {
        accumulate_bins(columns.u8(c), rows, d, sums.data());
    } else {
        accumulate_bins(columns.u16(c), rows, d, sums.data());
    }
    return numeric_histogram(sums.data(), sums.size());
}

}  // namespace

// present_bins comes out ascending and lists just the bins that hold rows: counts {3, 0, 2} give
// {0, 2}. Bin numbers are stored in 16 bits, so m may not exceed 65536.
GradientHistogram numeric_histogram(const BinSums* sums, std::size_t m) {
    GradientHistogram hist;
    hist.counts.resize(m);
    hist.gradient_sums.resize(m);
    hist.hessian_sums.resize(m);
    for (std::size_t b = 0; b < m; ++b) {
        hist.counts[b] = sums[b].count;
        hist.gradient_sums[b] = sums[b].g;
        hist.hessian_sums[b] = sums[b].h;
        if (sums[b].count != 0) hist.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    return hist;
}

std::vector<GradientHistogram> tree_histograms(TreeColumns& columns,
                                               std::span<const double> gradients,
                                               std::span<const double> hessians,
                                               std::span<const std::size_t> rows,
                                               std::span<const Derivative> ordered,
                                               const ThreadPool* pool, bool all_rows,
                                               std::span<const std::size_t> wanted,
                                               const std::function<void()>* beside,
                                               const StopSignal* stop) {
    // One slot per table column, so callers index the result by column number and not by position
    // in wanted.
    std::vector<GradientHistogram> out(columns.table().n_columns());
    if (beside != nullptr && pool == nullptr) unreachable("a task beside histograms needs a pool");
    // The side task must still run when there is nothing to sum; here it runs on the calling
    // thread.
    if (wanted.empty()) {
        if (beside != nullptr) (*beside)();
        return out;
    }
    if (columns.row_major()) {
        row_histograms(columns, rows, ordered, pool, all_rows, wanted, out, beside, stop);
        return out;
    }
    // The inner call passes no side task, so it cannot come back to this branch. Only task 1
    // writes out.
    if (beside != nullptr) {
        pool->parallel_for(2, [&](std::size_t task) {
            if (task == 0) {
                (*beside)();
            } else {
                out = tree_histograms(columns, gradients, hessians, rows, ordered, pool, all_rows,
                                      wanted);
            }
        });
        return out;
    }
    for_each_column(wanted.size(), rows.size(), pool, [&](std::size_t i) {
        const std::size_t c = wanted[i];
        // With every row in order, ordered[r] is row r's derivative pair, which prepare_with_sums
        // relies on. When it returns false the column is prepared all the same, so the ensure
        // below does nothing and the ordinary pass sums it. Boolean columns take that way too.
        if (all_rows && !columns.prepared(c)) {
            std::vector<BinSums> sums;
            if (columns.prepare_with_sums(c, ordered.data(), sums)) {
                out[c] = numeric_histogram(sums.data(), sums.size());
                return;
            }
        }
        // Tasks may run at once, but the columns in wanted are distinct, so no two of them prepare
        // the same column or write the same slot.
        columns.ensure(c);
        out[c] = tree_column_histogram(columns, c, rows, ordered, gradients, hessians);
    });
    return out;
}

// The sibling's rows must be a subset of the parent's, or the unsigned counts wrap around. Parent
// counts {5, 2, 4} less {2, 2, 1} leave {3, 0, 3}, with present bins {0, 2}.
void subtract_one(GradientHistogram& parent, const GradientHistogram& sibling) {
    if (parent.boolean != sibling.boolean) unreachable("histogram shapes must match");
    if (parent.boolean) {
        parent.false_count -= sibling.false_count;
        parent.false_gradient_sum -= sibling.false_gradient_sum;
        parent.false_hessian_sum -= sibling.false_hessian_sum;
        parent.true_count -= sibling.true_count;
        parent.true_gradient_sum -= sibling.true_gradient_sum;
        parent.true_hessian_sum -= sibling.true_hessian_sum;
        return;
    }
    // Differing lengths are cut to the shorter one, so an empty sibling leaves the parent empty.
    const std::size_t m = std::min(parent.counts.size(), sibling.counts.size());
    parent.counts.resize(m);
    parent.gradient_sums.resize(m);
    parent.hessian_sums.resize(m);
    parent.present_bins.clear();
    for (std::size_t b = 0; b < m; ++b) {
        parent.counts[b] -= sibling.counts[b];
        parent.gradient_sums[b] -= sibling.gradient_sums[b];
        parent.hessian_sums[b] -= sibling.hessian_sums[b];
        // Presence is judged by the count, which subtracts exactly; the floating-point sums of an
        // emptied bin may keep a small rounding residue.
        if (parent.counts[b] != 0) parent.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
}

}  // namespace wendlemoor::second_order_detail
