#include "train/boosting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "infer/predict.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"
#include "train/bootstrap.hpp"
#include "train/forest.hpp"
#include "train/tree/second_order.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {

namespace {

std::expected<std::vector<double>, BoostingError> finite_targets(const TableAccess& table) {
    const std::size_t n = table.n_rows();
    std::vector<double> targets(n);
    if (const double* data = table.target_data()) {
        std::copy(data, data + n, targets.begin());
    } else {
        for (std::size_t r = 0; r < n; ++r) targets[r] = table.target_value(r);
    }
    for (std::size_t r = 0; r < n; ++r) {
        if (!std::isfinite(targets[r])) {
            return std::unexpected(BoostingError{BoostingError::NonFiniteTarget{r, targets[r]}});
        }
    }
    return targets;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

double logistic(double score) {
    if (score >= 0.0) return 1.0 / (1.0 + std::exp(-score));
    const double e = std::exp(score);
    return e / (1.0 + e);
}

std::size_t ceil_count(double fraction, std::size_t m) {
    const double c = std::ceil(fraction * static_cast<double>(m));
    if (!(c > 0.0)) return 0;
    if (c >= static_cast<double>(m)) return m;
    return static_cast<std::size_t>(c);
}

}  // namespace

std::expected<BinaryLabels, BoostingError> binary_class_labels(const TableAccess& table) {
    auto targets = finite_targets(table);
    if (!targets) return std::unexpected(std::move(targets.error()));
    std::vector<double> distinct = *targets;
    std::sort(distinct.begin(), distinct.end(), [](double a, double b) { return total_less(a, b); });
    distinct.erase(std::unique(distinct.begin(), distinct.end(),
                               [](double a, double b) { return bits(a) == bits(b); }),
                   distinct.end());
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

GradientSample gradient_one_side_sample(std::span<const std::size_t> round_rows,
                                        std::span<const double> gradients,
                                        std::span<const double> hessians, double top,
                                        double other, std::uint64_t round_seed) {
    std::vector<std::pair<std::size_t, double>> pairs = gradient_magnitudes(round_rows, gradients);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (bits(a.second) != bits(b.second)) return total_less(b.second, a.second);
        return a.first < b.first;
    });
    const std::size_t m = pairs.size();
    GradientSample sample;
    if (m == 0) return sample;
    const std::size_t top_count = std::clamp<std::size_t>(ceil_count(top, m), 1, m);
    sample.rows.reserve(m);
    sample.gradients.reserve(m);
    sample.hessians.reserve(m);
    for (std::size_t i = 0; i < top_count; ++i) {
        const std::size_t r = pairs[i].first;
        sample.rows.push_back(r);
        sample.gradients.push_back(gradients[r]);
        sample.hessians.push_back(hessians[r]);
    }
    if (other > 0.0 && top_count < m) {
        std::vector<std::size_t> rest(m - top_count);
        for (std::size_t i = top_count; i < m; ++i) rest[i - top_count] = pairs[i].first;
        SeededStream stream = seeded_stream(round_seed ^ 0x5D1781ED3ECB4F0FULL);
        shuffle(stream, std::span<std::size_t>(rest));
        const std::size_t other_count = std::min(ceil_count(other, rest.size()), rest.size());
        // The sampled small-gradient rows stand in for all of them.
        const double weight = (1.0 - top) / other;
        for (std::size_t i = 0; i < other_count; ++i) {
            const std::size_t r = rest[i];
            sample.rows.push_back(r);
            sample.gradients.push_back(gradients[r] * weight);
            sample.hessians.push_back(hessians[r] * weight);
        }
    }
    return sample;
}

std::expected<GradientBoostedTrees, BoostingError> train_boosted(const TableAccess& table,
                                                                 const TrainingOptions& options,
                                                                 Criterion criterion,
                                                                 std::size_t threads) {
    const std::size_t n_trees = options.n_trees.value_or(DEFAULT_BOOSTING_TREES);
    const double lr = options.learning_rate.value_or(DEFAULT_LEARNING_RATE);
    const double top = options.top_gradient_fraction.value_or(DEFAULT_TOP_GRADIENT_FRACTION);
    const double other = options.other_gradient_fraction.value_or(DEFAULT_OTHER_GRADIENT_FRACTION);

    const std::size_t n_rows = table.n_rows();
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

    const bool classification = options.task == Task::Classification;
    const std::optional<RegressionTreeKind> kind = regression_kind_of(options.tree_type);
    if (!kind) unreachable("boosting tree type validated by training dispatch");
    (void)criterion;

    GradientBoostedTrees model;
    model.max_features = resolve_candidate_count(options.max_features, table.n_columns(), options.task);
    const std::uint64_t seed = options.seed.value_or(DEFAULT_BOOSTING_SEED);
    SecondOrderOptions tree_options;
    tree_options.max_features = model.max_features;
    tree_options.max_depth = options.max_depth.value_or(DEFAULT_MAX_DEPTH);
    tree_options.min_samples_split = options.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    tree_options.min_samples_leaf = options.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    tree_options.l2_regularization = 1.0;
    tree_options.min_sum_hessian_in_leaf = 0.001;
    tree_options.min_gain_to_split = 0.0;

    model.bin_boundaries = numeric_bin_boundaries(table);

    std::vector<double> targets;  // regression: raw targets; classification: 0/1 encoded
    if (classification) {
        auto labels = binary_class_labels(table);
        if (!labels) return std::unexpected(std::move(labels.error()));
        double positives = 0.0;
        for (double y : labels->encoded) positives += y;
        const double p = std::clamp(positives / static_cast<double>(n_rows), 1e-6, 0.999999);
        model.base_score = std::log(p / (1.0 - p));
        model.class_labels = std::move(labels->labels);
        targets = std::move(labels->encoded);
    } else {
        auto values = finite_targets(table);
        if (!values) return std::unexpected(std::move(values.error()));
        double sum = -0.0;
        for (double y : *values) sum += y;
        model.base_score = sum / static_cast<double>(n_rows);
        targets = std::move(*values);
    }
    expect(targets.size() == n_rows, classification
                                         ? "classification targets exist for classification boosting"
                                         : "regression targets exist for regression boosting");

    model.learning_rate = lr;
    model.top_gradient_fraction = top;
    model.other_gradient_fraction = other;
    model.n_features = table.n_features();
    model.canaries = table.canaries();
    model.classification = classification;
    model.bootstrap = options.bootstrap;
    model.tree_type = options.tree_type;
    model.seed = options.seed;

    std::vector<double> scores(n_rows, model.base_score);
    std::vector<double> gradients(n_rows);
    std::vector<double> hessians(n_rows);
    std::vector<std::size_t> all_rows(n_rows);
    std::iota(all_rows.begin(), all_rows.end(), std::size_t{0});

    for (std::size_t round = 0; round < n_trees; ++round) {
        const std::uint64_t round_seed = ensemble_member_seed(round, seed);
        if (classification) {
            for (std::size_t r = 0; r < n_rows; ++r) {
                const double p = logistic(scores[r]);
                gradients[r] = p - targets[r];
                const double h = p * (1.0 - p);
                hessians[r] = h > 1e-12 ? h : 1e-12;
            }
        } else {
            for (std::size_t r = 0; r < n_rows; ++r) {
                gradients[r] = scores[r] - targets[r];
                hessians[r] = 1.0;
            }
        }
        std::vector<std::size_t> bagged;
        if (options.bootstrap) bagged = bootstrap_sample(n_rows, round_seed).in_bag;
        const std::span<const std::size_t> round_rows = options.bootstrap ? bagged : all_rows;
        GradientSample sample =
            gradient_one_side_sample(round_rows, gradients, hessians, top, other, round_seed);

        tree_options.seed = round_seed;
        const RowSubsetView view(std::move(sample.rows), table);
        auto fit = train_second_order_tree(view, sample.gradients, sample.hessians, *kind, threads,
                                           tree_options);
        if (!fit) return std::unexpected(BoostingError{BoostingError::Tree{std::move(fit.error())}});
        if (fit->canary_at_root) break;

        TrainedModel member(std::move(fit->tree));
        const std::vector<double> predictions = model_predict(member, table);
        for (std::size_t r = 0; r < n_rows; ++r) scores[r] = predictions[r] * lr + scores[r];
        model.members.push_back(std::move(member));
        model.tree_weights.push_back(lr);
    }
    return model;
}

}  // namespace wendlemoor
