// The second-order learner against a plain reference written from the rules alone: per-node
// histograms (fresh for the smaller child, parent minus sibling for the other), node seeds
// and candidate sampling, the Cart scan, the randomized draw, the Boolean split, the
// oblivious level search, the swap partition and the post-order node list. Read only through
// binned_value / binary_value, over row-subset views with repeated rows (as boosting hands
// them over), so any shortcut of the learner must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "forest_tables.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/tree/second_order.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

// Spreads the depth or level over 64 bits before the rotation in the seeds. Unsigned products
// wrap, and at depth 0 the product is 0, so the root's seed starts from the option seed and the
// xor constant alone.
constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

// One column's sums over one node's rows. A Boolean column fills only the six scalar totals, any
// other column only the per-bin vectors, and `boolean` tells readers which half to use.
struct Hist {
    bool boolean = false;
    std::vector<std::uint64_t> counts;
    std::vector<double> gs, hs;
    // Bins with a nonzero count, ascending. It is derived from the integer counts and not from the
    // sums, because a subtracted histogram can keep a tiny rounding remainder in a bin that holds
    // no rows.
    std::vector<std::uint16_t> present;
    // The f totals cover rows whose value is false, which go left in a split. The t totals cover
    // the true rows, which go right.
    std::uint64_t fc = 0, tc = 0;
    double fg = 0, fh = 0, tg = 0, th = 0;
};

// Keeps references to the table and both derivative vectors, so they must outlive it; only the
// options are copied. Gradients and hessians are indexed by row of the given table view, so a row
// picked twice has two independent entries.
class Reference {
public:
    Reference(const TableAccess& t, const std::vector<double>& g, const std::vector<double>& h,
              RegressionTreeKind kind, const SecondOrderOptions& o)
        : t_(t), g_(g), h_(h), kind_(kind), o_(o) {}

    // Set when a canary column wins the root split or the first oblivious level. Nothing resets
    // it, so each fitted tree needs its own Reference.
    bool canary = false;

    // Half of G squared over the regularized hessian. With G = -3, H = 2 and an l2 of 1 this is
    // 0.5 * 9 / 3 = 1.5. A denominator of zero, possible when l2 is 0 and the hessians are all 0,
    // scores 0 and avoids a division by zero.
    double T(double G, double H) const {
        const double d = H + o_.l2_regularization;
        return d <= 0 ? 0.0 : 0.5 * G * G / d;
    }
    // Leaf value that goes with T: G = -3, H = 2 and an l2 of 1 give 3 / 3 = 1. The same guard
    // makes it 0 for a denominator that is not positive.
    double step(double G, double H) const {
        const double d = H + o_.l2_regularization;
        return d <= 0 ? 0.0 : -G / d;
    }
    // Both sides must reach both minimums. With min_samples_leaf at 1 or more this also rejects an
    // empty side, which is how a threshold at the highest present bin drops out.
    bool valid(std::uint64_t nl, double hl, std::uint64_t nr, double hr) const {
        return hr >= o_.min_sum_hessian_in_leaf && nl >= o_.min_samples_leaf && nr >= o_.min_samples_leaf &&
               hl >= o_.min_sum_hessian_in_leaf;
    }

    // Adds the derivatives in the order of `rows`. Floating-point sums depend on that order, so
    // bit equality with the learner needs the same row order as well as the same set of rows.
    Hist histogram(std::size_t c, const std::vector<std::size_t>& rows) const {
        Hist x;
        if (t_.is_binary_column(c)) {
            x.boolean = true;
            for (std::size_t r : rows) {
                if (*t_.binary_value(c, r)) { x.tc += 1; x.tg += g_[r]; x.th += h_[r]; }
                else { x.fc += 1; x.fg += g_[r]; x.fh += h_[r]; }
            }
            return x;
        }
        const std::size_t m = t_.max_bins();
        x.counts.assign(m, 0);
        x.gs.assign(m, 0.0);
        x.hs.assign(m, 0.0);
        for (std::size_t r : rows) {
            const std::uint16_t b = t_.binned_value(c, r);
            x.counts[b] += 1; x.gs[b] += g_[r]; x.hs[b] += h_[r];
        }
        for (std::size_t b = 0; b < m; ++b) if (x.counts[b]) x.present.push_back(static_cast<std::uint16_t>(b));
        return x;
    }
    // Covers all columns, not just the node's sampled candidates: a child may sample other
    // columns, and its histogram may come from subtracting a sibling from this one.
    std::vector<Hist> histograms(const std::vector<std::size_t>& rows) const {
        std::vector<Hist> out;
        for (std::size_t c = 0; c < t_.n_columns(); ++c) out.push_back(histogram(c, rows));
        return out;
    }
    // Takes the parent by value, so the caller's copy stays intact. The rows behind `s` must be a
    // subset of those behind `p`, or the unsigned counts would wrap.
    static std::vector<Hist> minus(std::vector<Hist> p, const std::vector<Hist>& s) {
        for (std::size_t c = 0; c < p.size(); ++c) {
            Hist& a = p[c];
            const Hist& b = s[c];
            if (a.boolean) {
                a.fc -= b.fc; a.fg -= b.fg; a.fh -= b.fh; a.tc -= b.tc; a.tg -= b.tg; a.th -= b.th;
                continue;
            }
            // Bins that only the sibling filled have now dropped to a count of 0, so the parent's
            // list cannot be reused.
            a.present.clear();
            for (std::size_t i = 0; i < a.counts.size(); ++i) {
                a.counts[i] -= b.counts[i]; a.gs[i] -= b.gs[i]; a.hs[i] -= b.hs[i];
                if (a.counts[i]) a.present.push_back(static_cast<std::uint16_t>(i));
            }
        }
        return p;
    }

    // Best split of one column for one node, or nothing when no allowed split exists. The score
    // may still be zero or negative, since build() applies the minimum gain. `rows` supplies the
    // node size and, for the randomized kind, the seed; the sums come from the histogram.
    std::optional<SplitCandidate> node_split(const Hist& x, std::size_t c, const std::vector<std::size_t>& rows) const {
        if (x.boolean) {
            if (!valid(x.fc, x.fh, x.tc, x.th)) return std::nullopt;
            return SplitCandidate{c, T(x.fg, x.fh) + T(x.tg, x.th) - T(x.fg + x.tg, x.fh + x.th), 0};
        }
        const std::uint64_t n = rows.size();
        double G = 0, H = 0;
        // Sums every bin, including emptied ones that hold a rounding remainder after subtraction.
        // These totals can therefore differ in the last bits from the row sums build() uses for
        // the node's own value.
        for (std::size_t b = 0; b < x.counts.size(); ++b) { G += x.gs[b]; H += x.hs[b]; }
        if (kind_ == RegressionTreeKind::Cart) {
            if (x.present.size() < 2) return std::nullopt;
            const double parent = T(G, H);
            double best = -std::numeric_limits<double>::infinity();
            std::optional<std::uint16_t> bin;
            std::uint64_t nl = 0;
            double gl = 0, hl = 0;
            // A threshold at bin b sends b and everything below it left, and the right side is the
            // total minus the running left sums. With counts 3, 0, 2 the scan visits bins 0 and 2:
            // bin 0 gives 3 against 2 rows, bin 2 gives 5 against 0 and fails once a leaf needs a
            // row.
            for (std::uint16_t b : x.present) {
                nl += x.counts[b]; gl += x.gs[b]; hl += x.hs[b];
                if (!valid(nl, hl, n - nl, H - hl)) continue;
                const double s = T(G - gl, H - hl) + T(gl, hl) - parent;
                // Strictly greater, so the lowest bin wins among equal scores within a column.
                if (s > best) { best = s; bin = b; }
            }
            if (!bin) return std::nullopt;
            return SplitCandidate{c, best, *bin};
        }
        if (x.present.empty()) return std::nullopt;
        // The draw depends on the column, the node size and each row index in order. Two nodes
        // with the same rows in a different order can draw different bins, so the partition must
        // leave rows exactly as the learner does.
        std::uint64_t s = ((static_cast<std::uint64_t>(c) << 32) | 0xA11CE551ULL) ^ n;
        for (std::size_t r : rows) s = s * 0x5851F42D4C957F2DULL + r + 1;
        SeededStream stream = seeded_stream(s);
        // One draw among the present bins, with no second try. If the drawn bin fails the leaf
        // limits, the column offers no split for this node.
        const std::uint16_t b = x.present[draw_index_wide(stream, x.present.size())];
        std::uint64_t nl = 0;
        double gl = 0, hl = 0;
        // Runs over all bins up to b, so remainders in emptied bins count here, whereas the Cart
        // scan skips them.
        for (std::size_t i = 0; i <= b; ++i) { nl += x.counts[i]; gl += x.gs[i]; hl += x.hs[i]; }
        if (!valid(nl, hl, n - nl, H - hl)) return std::nullopt;
        return SplitCandidate{c, T(gl, hl) + T(G - gl, H - hl) - T(G, H), b};
    }

    // An equal score replaces the current best, so among tied columns the last one visited wins:
    // columns 0 and 2 both scoring 2.0 give column 2. The order of the candidate list is therefore
    // part of the result.
    static void fold(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> next) {
        if (!next) return;
        if (!best || !total_less(next->score, best->score)) best = next;
    }

    // Without max_features the seed plays no part and all columns are tried in ascending order.
    std::vector<std::size_t> candidates(std::uint64_t seed) const {
        if (o_.max_features) return sample_features(t_.n_columns(), *o_.max_features, seed);
        std::vector<std::size_t> all(t_.n_columns());
        for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
        return all;
    }

    // Swap partition of rows[lo, hi): left rows to the front in visiting order.
    std::size_t partition(std::vector<std::size_t>& rows, std::size_t lo, std::size_t hi, std::size_t c,
                          std::uint16_t threshold) const {
        // `l` is the end of the left block built so far. Left rows keep their relative order, but
        // right rows may not: in 4, 7, 5 with only 5 going left, 5 swaps with 4 and the result is
        // 5, 7, 4. That order feeds the child's sums and seeds.
        std::size_t l = lo;
        for (std::size_t m = lo; m < hi; ++m) {
            const std::size_t r = rows[m];
            // A Boolean column ignores the threshold. For other columns the comparison includes
            // the threshold bin, matching the left sums taken through that bin when the split was
            // scored.
            const bool left = t_.is_binary_column(c) ? !*t_.binary_value(c, r) : t_.binned_value(c, r) <= threshold;
            if (left) std::swap(rows[m], rows[l++]);
        }
        // The number of left rows, not a position in `rows`; callers add it to `lo`.
        return l - lo;
    }

    // Grows the subtree for all[lo, hi), reordering only that range, and returns the index of its
    // top node in `nodes`. Only the root passes no histograms; children get theirs from the
    // parent.
    std::uint64_t build(std::vector<RegressorNode>& nodes, std::vector<std::size_t>& all, std::size_t lo,
                        std::size_t hi, std::size_t depth, std::optional<std::vector<Hist>> inherited) {
        const std::vector<std::size_t> rows(all.begin() + lo, all.begin() + hi);
        const std::size_t n = rows.size();
        double G = 0, H = 0;
        // The node's own totals are summed afresh from the rows in their current order, even when
        // histograms are inherited. Leaf values and the stored node score rest on these sums.
        for (std::size_t r : rows) { G += g_[r]; H += h_[r]; }
        auto leaf = [&] {
            nodes.push_back(RegressorLeaf{std::nullopt, step(G, H), n});
            return nodes.size() - 1;
        };
        // These stops come before any histogram or seed work. A max_depth of 0 gives a tree of one
        // leaf.
        if (H <= 0 || n == 0 || depth >= o_.max_depth || n < o_.min_samples_split) return leaf();
        const std::vector<Hist> hist = inherited ? std::move(*inherited) : histograms(rows);
        // Seed for the column sample, mixed from the depth, the option seed and the rows in their
        // current order. It matters only when max_features is set.
        std::uint64_t s = rotl64(depth * GOLDEN, 11) ^ o_.seed ^ 0xA11CE5E1ULL;
        for (std::size_t r : rows) s = (s * 0xA0761D6478BD642FULL) ^ (r + 0xE7037ED1A0B428DBULL);
        std::optional<SplitCandidate> best;
        for (std::size_t c : candidates(s)) fold(best, node_split(hist[c], c, rows));
        // A gain equal to the minimum is not enough. The negated comparison also turns a NaN score
        // into a leaf.
        if (!best || !(best->score > o_.min_gain_to_split)) return leaf();
        // A winning canary column ends this branch with a leaf, and does not fall back to the
        // runner-up. Only a win at the root is reported through `canary`.
        if (t_.is_canary(best->feature)) {
            if (depth == 0) canary = true;
            return leaf();
        }
        const std::size_t k = partition(all, lo, hi, best->feature, best->threshold_bin);
        const std::vector<std::size_t> left_rows(all.begin() + lo, all.begin() + lo + k);
        const std::vector<std::size_t> right_rows(all.begin() + lo + k, all.begin() + hi);
        std::vector<Hist> left_hist, right_hist;
        // The side counted afresh matters for the last bits, since subtraction rounds differently.
        // A 6 to 4 split counts the right side; a 5 to 5 split counts the left, because ties fall
        // to the else branch.
        if (right_rows.size() < left_rows.size()) {
            right_hist = histograms(right_rows);
            left_hist = minus(hist, right_hist);
        } else {
            left_hist = histograms(left_rows);
            right_hist = minus(hist, left_hist);
        }
        // The left subtree is appended completely before the right one, and the parent after both.
        // Node indices depend on this order, and the root ends up last.
        const std::uint64_t left = build(nodes, all, lo, lo + k, depth + 1, std::move(left_hist));
        const std::uint64_t right = build(nodes, all, lo + k, hi, depth + 1, std::move(right_hist));
        nodes.push_back(RegressorBinary{std::nullopt, best->feature, left, right, n, T(G, H), best->score,
                                        best->threshold_bin});
        return nodes.size() - 1;
    }

    // Grows level by level: one column and threshold is chosen for all current parts together, and
    // each part is then divided by it. Parts stay in left-before-right order, so after two levels
    // the leaf reached by going right and then left has index 2.
    RegressorObliviousTree oblivious() {
        struct Part { std::size_t start, end; double G, H; };
        const std::size_t n = t_.n_rows();
        std::vector<std::size_t> rows(n);
        for (std::size_t r = 0; r < n; ++r) rows[r] = r;
        // Totals of rows[a, b) in their present order. An empty range is allowed and gives zeros.
        auto sums = [&](std::size_t a, std::size_t b) {
            Part p{a, b, 0, 0};
            for (std::size_t i = a; i < b; ++i) { p.G += g_[rows[i]]; p.H += h_[rows[i]]; }
            return p;
        };
        std::vector<Part> parts{sums(0, n)};
        RegressorObliviousTree tree;
        for (std::size_t level = 0; level < o_.max_depth; ++level) {
            bool any = false;
            // One part of sufficient size keeps the level going. Smaller parts are then divided
            // too, and they still add their gain in level_split().
            for (const Part& p : parts) any = any || p.end - p.start >= o_.min_samples_split;
            if (!any) break;
            std::optional<SplitCandidate> best;
            // The level seed uses only the level and the option seed, not the rows as in build(),
            // because a single column sample serves all parts.
            for (std::size_t c : candidates(rotl64(level * GOLDEN, 11) ^ (o_.seed ^ 0x0B11A10CULL)))
                fold(best, level_split(rows, parts, c));
            if (!best || !(best->score > o_.min_gain_to_split)) break;
            if (t_.is_canary(best->feature)) {
                if (level == 0) canary = true;
                break;
            }
            std::vector<Part> next;
            // An empty part still yields two empty children, so the list doubles at each level and
            // leaf positions stay aligned with the sequence of decisions.
            for (const Part& p : parts) {
                const std::size_t k = partition(rows, p.start, p.end, best->feature, best->threshold_bin);
                next.push_back(sums(p.start, p.start + k));
                next.push_back(sums(p.start + k, p.end));
            }
            parts = next;
            // The level's stored score sums T over the parts after the split, while the gain
            // beside it is the improvement found by the search.
            double score = 0;
            for (const Part& p : parts) score += T(p.G, p.H);
            tree.levels.push_back(TreeLevel{best->feature, n, score, best->score, best->threshold_bin});
        }
        // If no level was added, this writes one leaf covering all rows. Empty parts get a value
        // of zero and a count of 0.
        for (const Part& p : parts) {
            tree.leaf_values.push_back(step(p.G, p.H));
            tree.leaf_sample_counts.push_back(p.end - p.start);
            tree.leaf_variances.push_back(std::nullopt);
        }
        return tree;
    }

    // Templated because Part is local to oblivious() and cannot be named here.
    template <class Parts>
    std::optional<SplitCandidate> level_split(const std::vector<std::size_t>& rows, const Parts& parts,
                                              std::size_t c) const {
        if (t_.is_binary_column(c)) {
            bool counted = false;
            double total = 0;
            for (const auto& p : parts) {
                std::uint64_t nl = 0;
                double gl = 0, hl = 0;
                for (std::size_t i = p.start; i < p.end; ++i)
                    if (!*t_.binary_value(c, rows[i])) { nl += 1; gl += g_[rows[i]]; hl += h_[rows[i]]; }
                const std::uint64_t nr = p.end - p.start - nl;
                // A part whose division breaks the leaf limits adds no gain but does not veto the
                // column. If the column wins, that part is divided all the same.
                if (!valid(nl, hl, nr, p.H - hl)) continue;
                counted = true;
                total += (T(p.G - gl, p.H - hl) + T(gl, hl)) - T(p.G, p.H);
            }
            // Columns at or below the minimum gain are dropped here already, before they can
            // compete in fold().
            if (counted && total > o_.min_gain_to_split) return SplitCandidate{c, total, 0};
            return std::nullopt;
        }
        const std::size_t m = t_.max_bins();
        // K[b] gathers the gain of threshold b over all parts. `marked` records that at least one
        // part had an allowed split there, which a K of 0 could not show.
        std::vector<double> K(m, 0.0);
        std::vector<bool> marked(m, false);
        bool scorable = false;
        for (const auto& p : parts) {
            // Counted afresh for every part and level; unlike build(), nothing here comes from
            // subtraction.
            std::vector<std::uint64_t> counts(m, 0);
            std::vector<double> gs(m, 0.0), hs(m, 0.0);
            for (std::size_t i = p.start; i < p.end; ++i) {
                const std::uint16_t b = t_.binned_value(c, rows[i]);
                counts[b] += 1; gs[b] += g_[rows[i]]; hs[b] += h_[rows[i]];
            }
            std::vector<std::uint16_t> present;
            for (std::size_t b = 0; b < m; ++b) if (counts[b]) present.push_back(static_cast<std::uint16_t>(b));
            if (present.size() < 2) continue;
            scorable = true;
            const std::uint64_t n = p.end - p.start;
            std::uint64_t nl = 0;
            double gl = 0, hl = 0;
            // A part adds gain only at bins it contains. With rows in bins 1 and 4, threshold 2
            // would divide the part just as threshold 1 does, yet only K[1] receives the gain.
            for (std::uint16_t b : present) {
                nl += counts[b]; gl += gs[b]; hl += hs[b];
                if (!valid(nl, hl, n - nl, p.H - hl)) continue;
                marked[b] = true;
                K[b] += (T(p.G - gl, p.H - hl) + T(gl, hl)) - T(p.G, p.H);
            }
        }
        if (!scorable) return std::nullopt;
        std::optional<std::size_t> best;
        for (std::size_t b = 0; b < m; ++b) {
            if (!marked[b] || !(K[b] > o_.min_gain_to_split)) continue;
            // Equal totals move to the higher bin, the reverse of the Cart scan: if K[2] and K[5]
            // tie for the best, 5 is chosen.
            if (!best || !total_less(K[b], K[*best])) best = b;
        }
        if (!best) return std::nullopt;
        return SplitCandidate{c, K[*best], static_cast<std::uint16_t>(*best)};
    }

private:
    const TableAccess& t_;
    const std::vector<double>& g_;
    const std::vector<double>& h_;
    RegressionTreeKind kind_;
    SecondOrderOptions o_;
};

// Fits each combination of round, tree kind and option variant with the learner and with
// Reference, then compares the trees and the canary flag.
TEST(SecondOrderReference, LearnerMatchesThePlainReference) {
    // Features: numeric with few values, a 0/1 feature, numeric with many values; one canary
    // round; the targets follow features 0 and 2 so that real columns win most nodes.
    ensemble_testing::Lcg lcg(21);
    std::vector<std::vector<double>> x(500);
    std::vector<double> y(500);
    for (std::size_t r = 0; r < x.size(); ++r) {
        x[r] = {std::floor(lcg.next() * 6.0), lcg.next() < 0.4 ? 1.0 : 0.0, std::floor(lcg.next() * 3000.0) / 3.0};
        y[r] = x[r][0] * 2.0 + (x[r][2] > 500.0 ? 3.0 : 0.0) + lcg.next();
    }
    auto table = build_table(x, y, 1, BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    std::size_t compared = 0, split = 0;
    for (std::uint64_t round = 0; round < 6; ++round) {
        // A boosting-like sample: rows drawn with repeats, derivatives per view row.
        std::vector<std::size_t> picked;
        // 700 picks from 500 rows repeat at least 200 times by count alone. The index stays in
        // range only while lcg.next() is below 1.
        for (std::size_t i = 0; i < 700; ++i) picked.push_back(static_cast<std::size_t>(lcg.next() * 500.0));
        const RowSubsetView view(picked, *table);
        std::vector<double> g(picked.size()), h(picked.size());
        for (std::size_t i = 0; i < picked.size(); ++i) {
            // Exact sums (ties between scores) in some rounds, rounding sums (histograms by
            // subtraction differ from fresh ones in the last bits) in the others.
            const double target = table->target_value(picked[i]);
            // The first three rounds use multiples of 1/16 minus multiples of 1/2, which doubles
            // add exactly at this size. A draw of 0.3 gives floor(-3.2) / 16 = -0.25 before the
            // target term.
            g[i] = round < 3 ? std::floor((lcg.next() - 0.5) * 16.0) / 16.0 - std::floor(target) * 0.5
                             : (lcg.next() - 0.5) * 0.7 - target * 0.3;
            // Rounds 0 and 3 use unit hessians, rounds 1 and 4 eighths from 0 to 7/8, rounds 2 and
            // 5 arbitrary fractions. Round 2 thus pairs exact gradients with rounding hessians.
            h[i] = round % 3 == 0 ? 1.0
                   : round % 3 == 1 ? std::floor(lcg.next() * 8.0) / 8.0  // zeros now and then
                                    : lcg.next() * 0.3;
        }
        for (RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
            // Variant 0 has loose limits and tries all columns, variant 1 has tight leaf limits,
            // and variant 2 has shallow trees without l2, where only the hessian keeps a
            // denominator above zero. The last two sample two columns.
            for (int variant = 0; variant < 3; ++variant) {
                SecondOrderOptions o;
                o.max_depth = variant == 2 ? 3 : 6;
                o.min_samples_split = variant == 1 ? 20 : 2;
                o.min_samples_leaf = variant == 1 ? 7 : 1;
                o.seed = round * 1000 + static_cast<std::uint64_t>(variant);
                o.l2_regularization = variant == 2 ? 0.0 : 1.0;
                o.min_sum_hessian_in_leaf = variant == 1 ? 2.0 : 0.001;
                if (variant != 0) o.max_features = 2;
                auto fit = train_second_order_tree(view, g, h, kind, LearnerContext{}, o);
                ASSERT_TRUE(fit.has_value());
                Reference ref(view, g, h, kind, o);
                if (kind == RegressionTreeKind::Oblivious) {
                    const RegressorObliviousTree expected = ref.oblivious();
                    EXPECT_EQ(std::get<RegressorObliviousTree>(fit->tree.tree), expected)
                        << "round " << round << " variant " << variant;
                    split += expected.levels.empty() ? 0 : 1;
                } else {
                    RegressorNodeTree expected;
                    std::vector<std::size_t> rows(view.n_rows());
                    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = r;
                    // The post-order list puts the root last, so its index is taken from build()
                    // and is not assumed to be 0.
                    expected.root = ref.build(expected.nodes, rows, 0, rows.size(), 0, std::nullopt);
                    EXPECT_EQ(std::get<RegressorNodeTree>(fit->tree.tree), expected)
                        << "round " << round << " kind " << static_cast<int>(kind) << " variant " << variant;
                    split += expected.nodes.size() > 1 ? 1 : 0;
                }
                EXPECT_EQ(fit->canary_at_root, ref.canary) << "round " << round << " variant " << variant;
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 6u * 3u * 3u);
    // Of the 54 trees at least 28 must split; otherwise matching single leaves could pass without
    // exercising any split.
    EXPECT_GT(split, compared / 2);  // most trees grow beyond a single leaf
}

// Reading whole rows from a row-major copy, and spreading a node's work over a pool (column
// groups, sides decided in parallel), must grow the tree the column-by-column reads grow. The
// view is large enough for every parallel path to run; the table mixes byte bins, a Boolean
// column and a one-value column.
TEST(SecondOrderReference, RowReadsAndPoolGrowTheSameTree) {
    ensemble_testing::Lcg lcg(8);
    std::vector<std::vector<double>> x(3000);
    std::vector<double> y(x.size());
    for (std::size_t r = 0; r < x.size(); ++r) {
        x[r] = {std::floor(lcg.next() * 40.0), lcg.next() < 0.3 ? 1.0 : 0.0, lcg.next(), 7.0,
                std::floor(lcg.next() * 5.0)};
        y[r] = x[r][0] * 0.1 + (x[r][1] > 0.0 ? 2.0 : 0.0) + x[r][2] + lcg.next();
    }
    auto table = build_table(x, y, 1, BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    auto pool = ThreadPool::create(4).value();
    const std::optional<RowBinMatrix> matrix = RowBinMatrix::build(*table, pool.get());
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->n_columns(), table->n_columns());
    // A row within one cache line.
    EXPECT_GE(matrix->stride(), table->n_columns());
    // The stride must divide 64: a stride of 8 passes, while 6 would leave a remainder of 4 and
    // let some rows straddle two lines.
    EXPECT_EQ(64 % matrix->stride(), 0u);

    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < 90000; ++i) {
        picked.push_back(static_cast<std::size_t>(lcg.next() * 3000.0));
    }
    const RowSubsetView view(picked, *table);
    std::vector<double> g(picked.size()), h(picked.size());
    for (std::size_t i = 0; i < picked.size(); ++i) {
        g[i] = (lcg.next() - 0.5) * 0.7 - table->target_value(picked[i]) * 0.3;
        h[i] = lcg.next() * 0.3;
    }
    for (RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
        for (int variant = 0; variant < 3; ++variant) {
            SecondOrderOptions o;
            // Depths of 6, 1 and 9. Depth 1 stops right below the root, and the deepest variant is
            // limited by a 5000-row minimum for splitting.
            o.max_depth = variant == 0 ? 6 : variant == 1 ? 1 : 9;
            o.min_samples_split = variant == 2 ? 5000 : 2;
            o.seed = 40 + static_cast<std::uint64_t>(variant);
            if (variant != 1) o.max_features = 3;
            // The baseline uses neither a pool nor a row source; the four combinations below must
            // reproduce it.
            auto plain = train_second_order_tree(view, g, h, kind, LearnerContext{}, o);
            ASSERT_TRUE(plain.has_value());
            ASSERT_GT(std::get<RegressorNodeTree>(plain->tree.tree).nodes.size(), 1u);
            // Pairs the matrix, built from the whole table, with the table row behind each view
            // row, so repeated picks read the same matrix row but keep their own derivatives.
            const RowBinSource source{&*matrix, view.rows()};
            for (bool rows : {false, true}) {
                for (bool on_pool : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind)
                                                    << " variant " << variant << " rows " << rows
                                                    << " pool " << on_pool);
                    // Stays empty if training reports a failure, which the assertion after the run
                    // then catches.
                    std::optional<SecondOrderTreeFit> fit;
                    auto train = [&] {
                        LearnerContext learner;
                        if (on_pool) learner.pool = pool.get();
                        auto out = train_second_order_tree(view, g, h, kind, learner, o,
                                                           rows ? source : RowBinSource{});
                        if (out) fit = std::move(*out);
                    };
                    if (on_pool) {
                        pool->run(train);
                    } else {
                        train();
                    }
                    ASSERT_TRUE(fit.has_value());
                    EXPECT_EQ(fit->tree, plain->tree);
                    EXPECT_EQ(fit->canary_at_root, plain->canary_at_root);
                }
            }
        }
    }
}

// Nodes large enough to move their rows on the pool (out of place, from either row list into
// the other) grow the tree the in-place moves grow, for balanced and lopsided splits alike,
// with one scratch reused across trees of different sizes (so every buffer starts stale).
TEST(SecondOrderReference, PoolMovesMatchInPlaceMoves) {
    ensemble_testing::Lcg lcg(21);
    std::vector<std::vector<double>> x(4000);
    std::vector<double> y(x.size());
    for (std::size_t r = 0; r < x.size(); ++r) {
        // A rare Boolean, a rare level and an even spread: splits of 3 %, 0.5 % and about half.
        x[r] = {lcg.next() < 0.03 ? 1.0 : 0.0, lcg.next() < 0.995 ? 0.0 : 1.0 + lcg.next(),
                lcg.next(), std::floor(lcg.next() * 12.0), 5.0, lcg.next()};
        // Targets carry no signal here; the gradients below are made directly from the features.
        y[r] = 0.0;
    }
    auto table = build_table(x, y, 0, BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    auto pool = ThreadPool::create(3).value();
    const std::optional<RowBinMatrix> matrix = RowBinMatrix::build(*table, pool.get());
    ASSERT_TRUE(matrix.has_value());
    TreeScratch scratch;
    struct Case {
        std::size_t rows;
        int lopsided;  // the column the gradients follow most
        std::uint64_t depth;
    };
    // Row counts go down, up, down and up again, so the shared scratch meets trees both smaller
    // and larger than the one before.
    for (const Case& c : {Case{300000, 2, 4}, Case{140000, 0, 5}, Case{300000, 1, 3},
                          Case{70000, 3, 6}, Case{200000, 0, 4}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, column " << c.lopsided);
        std::vector<std::size_t> picked(c.rows);
        for (std::size_t& r : picked) r = static_cast<std::size_t>(lcg.next() * 4000.0);
        const RowSubsetView view(picked, *table);
        std::vector<double> g(picked.size()), h(picked.size());
        for (std::size_t i = 0; i < picked.size(); ++i) {
            const std::vector<double>& row = x[picked[i]];
            // Column 3 holds whole numbers up to 11, so dividing by 12 brings it below 1, near the
            // scale of the other signals.
            const double signal = c.lopsided == 3 ? row[3] / 12.0 : row[static_cast<std::size_t>(c.lopsided)];
            g[i] = (lcg.next() - 0.5) * 0.2 - signal * 3.0 + row[2] * 0.4;
            // At least 0.1 per row, so no node that holds rows stops for lack of hessian.
            h[i] = 0.1 + lcg.next() * 0.3;
        }
        for (int variant = 0; variant < 2; ++variant) {
            SecondOrderOptions o;
            o.max_depth = c.depth;
            o.seed = 7 + static_cast<std::uint64_t>(variant);
            if (variant == 1) o.max_features = 2;
            auto plain = train_second_order_tree(view, g, h, RegressionTreeKind::Cart,
                                                 LearnerContext{}, o);
            ASSERT_TRUE(plain.has_value());
            // One split makes 3 nodes, so more than 3 proves that a node below the root was split
            // too.
            ASSERT_GT(std::get<RegressorNodeTree>(plain->tree.tree).nodes.size(), 3u);
            std::optional<SecondOrderTreeFit> fit;
            pool->run([&] {
                LearnerContext learner;
                learner.pool = pool.get();
                auto out = train_second_order_tree(view, g, h, RegressionTreeKind::Cart, learner, o,
                                                   RowBinSource{&*matrix, view.rows()}, &scratch);
                if (out) fit = std::move(*out);
            });
            ASSERT_TRUE(fit.has_value());
            EXPECT_EQ(fit->tree, plain->tree) << "variant " << variant;
        }
    }
}

// A row-bin source listing a row beyond its matrix is a broken invariant: the tree stops
// with a panic before it reads there, whether the root copies its rows alone or on a pool.
TEST(SecondOrderReference, RowSourceBeyondItsMatrixPanics) {
    ensemble_testing::Lcg lcg(4);
    std::vector<std::vector<double>> x(200);
    std::vector<double> y(x.size());
    for (std::size_t r = 0; r < x.size(); ++r) {
        x[r] = {lcg.next(), std::floor(lcg.next() * 6.0), lcg.next(), lcg.next(), lcg.next()};
        y[r] = lcg.next();
    }
    auto table = build_table(x, y, 0, BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    auto pool = ThreadPool::create(3).value();
    const std::optional<RowBinMatrix> matrix = RowBinMatrix::build(*table, pool.get());
    ASSERT_TRUE(matrix.has_value());
    for (std::size_t n : {std::size_t{300}, std::size_t{70000}}) {
        std::vector<std::size_t> picked(n);
        for (std::size_t& r : picked) r = static_cast<std::size_t>(lcg.next() * 200.0);
        const RowSubsetView view(picked, *table);
        std::vector<std::size_t> listed = picked;
        // The first index past the matrix, placed halfway so that checking only the ends of the
        // list would miss it. The view keeps the valid rows, so the panic can come only from the
        // row source.
        listed[n / 2] = matrix->n_rows();
        std::vector<double> g(n, 0.5), h(n, 1.0);
        for (double& v : g) v = lcg.next() - 0.5;
        SecondOrderOptions o;
        o.max_depth = 3;
        for (bool on_pool : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << " rows, pool " << on_pool);
            LearnerContext learner;
            if (on_pool) learner.pool = pool.get();
            auto train = [&] {
                (void)train_second_order_tree(view, g, h, RegressionTreeKind::Cart, learner, o,
                                              RowBinSource{&*matrix, listed});
            };
            if (on_pool) {
                // The panic is raised inside the pool's job and must still reach the caller of
                // run().
                EXPECT_THROW(pool->run(train), Panic);
            } else {
                EXPECT_THROW(train(), Panic);
            }
        }
    }
}

// Bins wider than a byte (or none at all) leave no row-major copy: trees read columns.
TEST(SecondOrderReference, RowMatrixOnlyForByteBins) {
    ensemble_testing::Lcg lcg(3);
    std::vector<std::vector<double>> x(600);
    std::vector<double> y(x.size());
    for (std::size_t r = 0; r < x.size(); ++r) {
        x[r] = {lcg.next() * 100.0, lcg.next()};
        y[r] = lcg.next();
    }
    auto wide = build_table(x, y, 0, BinsSetting::fixed(1000));
    ASSERT_TRUE(wide.has_value());
    // Confirms that the wide setting really gave two-byte bins; without that, the next expectation
    // would prove nothing about bin width.
    ASSERT_EQ(wide->binned_column_view(0).storage, BinStorage::U16);
    EXPECT_FALSE(RowBinMatrix::build(*wide, nullptr).has_value());
    // Same rows and targets as the wide table, so the bin setting alone decides whether a matrix
    // is built.
    auto narrow = build_table(x, y, 0, BinsSetting::automatic());
    ASSERT_TRUE(narrow.has_value());
    EXPECT_TRUE(RowBinMatrix::build(*narrow, nullptr).has_value());
}

}  // namespace
}  // namespace wendlemoor
