// The walk's partitions against std::stable_partition, for ranges at the start of the row lists
// and inside them, whose neighbours must stay as they are, with each kernel; and walks over bin
// columns that end where readable memory ends.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/batch.hpp"
#include "infer/runtime/evaluate.hpp"
#include "infer/runtime/executor.hpp"
#include "model/row_partition.hpp"
#include "support/store_bypass.hpp"
#include "../data/row_by_row.hpp"

namespace wendlemoor {
namespace {

using testing_support::bits;
using testing_support::ForwardingTable;
using testing_support::RowByRow;

// Every kernel this machine can run, whichever its processes choose: the block kernel only where
// the processor has AVX2.
std::vector<PartitionKernel> kernels() {
    std::vector<PartitionKernel> out{PartitionKernel::RowByRow};
    if (block_kernel_runs_here()) out.push_back(PartitionKernel::Blocks);
    return out;
}

const char* name(PartitionKernel k) { return k == PartitionKernel::Blocks ? "blocks" : "row by row"; }

struct ForcedKernel {
    explicit ForcedKernel(PartitionKernel k) { force_partition_kernel(k); }
    ~ForcedKernel() { force_partition_kernel(PartitionKernel::Automatic); }
};

// A process runs the block kernel exactly where its store bypass is disabled and the processor
// has AVX2: this one as the test run found it, and a child that disables the bypass first.
TEST(RowPartition, AProcessChoosesTheBlockKernelWhereItsStoreBypassIsDisabled) {
    force_partition_kernel(PartitionKernel::Automatic);
    EXPECT_EQ(partition_kernel() == PartitionKernel::Blocks, block_kernel_runs_here() && store_bypass_disabled());
    const int state = prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, 0, 0);
    if (state < 0 || (state & PR_SPEC_PRCTL) == 0)
        GTEST_SKIP() << "no process here may disable its store bypass (the processor, its hypervisor "
                        "or the kernel's boot options offer no control)";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (prctl(PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, 0, 0) != 0) _exit(3);
        if (!store_bypass_disabled()) _exit(4);
        force_partition_kernel(PartitionKernel::Automatic);
        const PartitionKernel expected = block_kernel_runs_here() ? PartitionKernel::Blocks : PartitionKernel::RowByRow;
        _exit(partition_kernel() == expected ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: prctl refused, 4: not seen as disabled, 5: the other kernel chosen";
}

// Block sizes around multiples of 8, a chunk, and ranges at the start of the lists and inside them.
const std::size_t LENS[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 64, 65, 1000, 4096};
const std::size_t LOS[] = {0, 37};

// perm[lo, lo + len) partitioned by `partition` must equal std::stable_partition's result by
// `front`, with the rows around the range untouched.
template <class Partition>
void expect_stable_partition(std::size_t lo, std::size_t len, std::mt19937& rng, const std::vector<char>& front,
                             Partition&& partition) {
    const std::size_t total = lo + len + 11;
    std::vector<std::uint32_t> perm(total);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::uint32_t> expected = perm;
    const auto middle = std::stable_partition(expected.begin() + static_cast<std::ptrdiff_t>(lo),
                                              expected.begin() + static_cast<std::ptrdiff_t>(lo + len),
                                              [&](std::uint32_t r) { return front[r] != 0; });
    std::vector<std::uint32_t> spill(len + 1);
    const std::size_t h = partition(perm.data(), spill.data(), lo, lo + len);
    EXPECT_EQ(h, static_cast<std::size_t>(middle - expected.begin()));
    EXPECT_EQ(perm, expected);
}

TEST(RowPartition, AnyTestMatchesAStablePartition) {
    struct Pattern {
        const char* name;
        bool (*front)(std::uint32_t row, std::mt19937& rng);
    };
    const Pattern patterns[] = {
        {"all front", [](std::uint32_t, std::mt19937&) { return true; }},
        {"none front", [](std::uint32_t, std::mt19937&) { return false; }},
        {"every other", [](std::uint32_t r, std::mt19937&) { return r % 2 == 0; }},
        {"a quarter", [](std::uint32_t r, std::mt19937&) { return r % 4 == 1; }},
        {"random", [](std::uint32_t, std::mt19937& rng) { return rng() % 2 == 0; }},
    };
    for (const PartitionKernel kernel : kernels()) {
        const ForcedKernel forced(kernel);
        for (const Pattern& pattern : patterns) {
            for (const std::size_t len : LENS) {
                for (const std::size_t lo : LOS) {
                    SCOPED_TRACE(testing::Message() << name(kernel) << ", " << pattern.name << ", " << len
                                                    << " rows from " << lo);
                    std::mt19937 rng(static_cast<unsigned>(len * 131 + lo));
                    std::vector<char> front(lo + len + 11);
                    for (std::size_t r = 0; r < front.size(); ++r)
                        front[r] = pattern.front(static_cast<std::uint32_t>(r), rng);
                    const auto test = [&](std::uint32_t r) -> std::size_t {
                        // Only the range's rows may be asked about.
                        EXPECT_LT(r, front.size());
                        return static_cast<std::size_t>(front[r]);
                    };
                    expect_stable_partition(lo, len, rng, front, [&](std::uint32_t* perm, std::uint32_t* spill,
                                                                     std::size_t a, std::size_t b) {
                        return partition_rows_by(perm, spill, a, b, test);
                    });
                    expect_stable_partition(lo, len, rng, front, [&](std::uint32_t* perm, std::uint32_t* spill,
                                                                     std::size_t a, std::size_t b) {
                        return stable_partition_rows(perm, spill, a, b, test);
                    });
                }
            }
        }
    }
}

// One- and two-byte bins, thresholds at and around the bins (above every one-byte bin too),
// the rows above the threshold sent front or behind.
template <class Bin>
void check_bin_partitions(std::uint16_t max_bin) {
    const std::uint16_t thresholds[] = {0, 1, static_cast<std::uint16_t>(max_bin / 2), static_cast<std::uint16_t>(max_bin - 1),
                                        max_bin, 300, 65535};
    for (const PartitionKernel kernel : kernels()) {
        const ForcedKernel forced(kernel);
        for (const std::size_t len : LENS) {
            for (const std::size_t lo : LOS) {
                for (const std::uint16_t threshold : thresholds) {
                    for (const bool front_if_greater : {false, true}) {
                        SCOPED_TRACE(testing::Message() << name(kernel) << ", " << sizeof(Bin) << "-byte bins, "
                                                        << len << " rows from " << lo << ", threshold "
                                                        << threshold << (front_if_greater ? ", above" : ", at most")
                                                        << " front");
                        std::mt19937 rng(static_cast<unsigned>(len * 7 + lo + threshold));
                        const std::size_t total = lo + len + 11;
                        std::vector<Bin> bins(total);
                        for (std::size_t r = 0; r < total; ++r) bins[r] = static_cast<Bin>(rng() % (max_bin + 1u));
                        std::vector<char> front(total);
                        for (std::size_t r = 0; r < total; ++r) front[r] = (bins[r] > threshold) == front_if_greater;
                        expect_stable_partition(lo, len, rng, front, [&](std::uint32_t* perm, std::uint32_t* spill,
                                                                         std::size_t a, std::size_t b) {
                            return partition_rows_by_bin(perm, spill, a, b, bins.data(), threshold, front_if_greater);
                        });
                    }
                }
            }
        }
    }
}

TEST(RowPartition, ByBinMatchesAStablePartition) {
    check_bin_partitions<std::uint8_t>(255);
    check_bin_partitions<std::uint16_t>(1000);
}

// ---------------------------------------------------------------------------------------------
// Columns that end where readable memory ends: no walk, with either kernel, reads a bin past the
// last row.

// Bytes that end exactly where an unreadable page begins.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t bytes) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (bytes + page - 1) / page * page + page;
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(p);
        EXPECT_EQ(mprotect(base_ + mapped_ - page, page, PROT_NONE), 0);
        data_ = base_ + mapped_ - page - bytes;
    }
    ~GuardedBytes() { munmap(base_, mapped_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    void* data() const { return data_; }

private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t mapped_ = 0;
};

// A table whose bin columns are copies of another's, each ending at an unreadable page.
class GuardedColumns final : public ForwardingTable {
public:
    explicit GuardedColumns(const TableAccess& inner) : ForwardingTable(inner) {
        for (std::size_t c = 0; c < inner.n_columns(); ++c) {
            BinnedColumnView view = inner.binned_column_view(c);
            if (!view.available() || view.row_map) {
                views_.push_back(view);
                continue;
            }
            const std::size_t width = view.storage == BinStorage::U8 ? 1 : 2;
            copies_.push_back(std::make_unique<GuardedBytes>(view.n_rows * width));
            std::memcpy(copies_.back()->data(), view.data, view.n_rows * width);
            view.data = copies_.back()->data();
            views_.push_back(view);
        }
    }
    BinnedColumnView binned_column_view(std::size_t c) const override { return views_.at(c); }

    // The same columns as the batch path's matrix.
    runtime_detail::MatrixBins matrix() const {
        runtime_detail::MatrixBins bins;
        bins.n_rows = n_rows();
        for (const BinnedColumnView& view : views_)
            bins.columns.push_back({view.data, view.storage == BinStorage::U16});
        return bins;
    }

private:
    std::vector<BinnedColumnView> views_;
    std::vector<std::unique_ptr<GuardedBytes>> copies_;
};

// A boosted model of deep trees on two features: one whose bins fit a byte, one of 300 bins.
TrainedModel deep_boosted_model(std::mt19937& rng) {
    GradientBoostedTrees model;
    std::vector<NumericBinBoundary> narrow, wide;
    for (int i = 0; i < 200; ++i) narrow.push_back({static_cast<std::uint16_t>(i), -3.0 + 6.0 * i / 200});
    for (int i = 0; i < 300; ++i) wide.push_back({static_cast<std::uint16_t>(i), -3.0 + 6.0 * i / 300});
    model.bin_boundaries = BinBoundaries(BinBoundaries::List{narrow, wide});
    model.n_features = 2;
    model.base_score = 0.25;
    for (int t = 0; t < 4; ++t) {
        DecisionTreeRegressor tree;
        tree.bin_boundaries = model.bin_boundaries;
        tree.num_features = 2;
        RegressorNodeTree nodes;
        // A complete tree of depth 6 in heap order, alternating features.
        const std::size_t internal = 63;
        for (std::size_t k = 0; k < internal; ++k) {
            RegressorBinary b;
            b.feature = k % 2;
            b.threshold_bin = static_cast<std::uint16_t>(k % 2 == 0 ? rng() % 200 : rng() % 300);
            b.left = 2 * k + 1;
            b.right = 2 * k + 2;
            nodes.nodes.push_back(b);
        }
        for (std::size_t i = 0; i <= internal; ++i) nodes.nodes.push_back(RegressorLeaf{static_cast<double>(rng() % 1000) / 7.0});
        tree.tree = std::move(nodes);
        model.members.push_back(std::move(tree));
        model.tree_weights.push_back(0.5 + t);
    }
    return model;
}

TEST(RowPartition, WalksReadNoBinPastTheColumns) {
    std::mt19937 rng(5);
    const TrainedModel model = deep_boosted_model(rng);
    std::normal_distribution<double> normal;
    // One chunk of just the chunked walk's smallest size, one of an odd size, and two chunks
    // whose second is a single row.
    for (const std::size_t n : {std::size_t{256}, std::size_t{1003}, std::size_t{4097}}) {
        std::vector<std::vector<double>> rows(n, std::vector<double>(2));
        for (auto& row : rows)
            for (double& v : row) v = normal(rng);
        auto table = prepare_row_input(rows, model_bin_boundaries(model));
        ASSERT_TRUE(table.has_value());
        const std::vector<double> expected = model_predict(model, RowByRow(*table));
        const GuardedColumns guarded(*table);
        auto core = build_optimized_model(model, 1, 1);
        ASSERT_TRUE(core.has_value());
        for (const PartitionKernel kernel : kernels()) {
            SCOPED_TRACE(testing::Message() << name(kernel) << ", " << n << " rows");
            const ForcedKernel forced(kernel);
            EXPECT_EQ(bits(model_predict(model, guarded)), bits(expected));
            const std::vector<double> batch = predict_runtime_batch(core->runtime(), guarded.matrix(), core->executor());
            // The batch path adds the base score first: compare it with its own result on the
            // input's columns.
            EXPECT_EQ(bits(batch), bits(optimized_predict_prepared(*core, *table)));
        }
    }
}

}  // namespace
}  // namespace wendlemoor
