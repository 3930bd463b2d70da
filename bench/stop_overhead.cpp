// The cost of the Ctrl-C check: boosting and a forest trained with no stop signal and with a
// signal whose check never fires (it takes and drops a mutex, as the module's check takes and
// drops the interpreter lock), alternated in one process; medians of the repetitions, in wall
// time and (one thread) in CPU time. On a busy machine the run-to-run noise exceeds the cost, so
// the program also bounds it from below the noise: the price of one ask of the signal (on the
// calling thread, which reads the clock, and on any other) times the asks a run makes (one per
// node, level, member and round: at most the nodes of the model plus its trees).
//
//     cmake --build build --target bench_stop_overhead && build/bench_stop_overhead [rows] [reps]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "data/table.hpp"
#include "support/cpu_cores.hpp"
#include "support/stop.hpp"
#include "train/entry.hpp"

using namespace wendlemoor;

namespace {

struct Check {
    std::mutex lock;
    std::atomic<long> calls{0};
};

bool never_fires(void* state) {
    auto* check = static_cast<Check*>(state);
    const std::lock_guard<std::mutex> held(check->lock);
    check->calls.fetch_add(1, std::memory_order_relaxed);
    return false;
}

Table synthetic(std::size_t n_rows, std::size_t n_features) {
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
    std::vector<double> y(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        double s = 0.0;
        for (std::size_t f = 0; f < n_features; ++f) {
            rows[r][f] = next();
            if (f < 4) s += rows[r][f];
        }
        y[r] = s + (next() - 0.5) > 2.0 ? 1.0 : 0.0;
    }
    return *build_table(std::move(rows), std::move(y), 0, BinsSetting::automatic());
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Nodes of every tree of the model, plus one per tree (its member or round ask).
std::size_t asks_bound(const TrainedModel& model) {
    std::size_t n = 0;
    auto tree_nodes = [](const TrainedModel& m) -> std::size_t {
        if (const auto* c = std::get_if<DecisionTreeClassifier>(&m)) {
            if (const auto* t = std::get_if<ClassifierNodeTree>(&c->tree)) return t->nodes.size();
            return std::get<ClassifierObliviousTree>(c->tree).levels.size();
        }
        if (const auto* r = std::get_if<DecisionTreeRegressor>(&m)) {
            if (const auto* t = std::get_if<RegressorNodeTree>(&r->tree)) return t->nodes.size();
            return std::get<RegressorObliviousTree>(r->tree).levels.size();
        }
        return 0;
    };
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        for (const TrainedModel& m : f->members) n += tree_nodes(m) + 1;
    } else if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) {
        for (const TrainedModel& m : g->members) n += tree_nodes(m) + 1;
    } else {
        n = tree_nodes(model);
    }
    return n;
}

// Nanoseconds per ask of a signal whose check never fires, on this (the owning) thread or on
// another.
double ask_cost(bool owner) {
    Check check;
    const StopSignal stop(StopCheck{&never_fires, &check});
    constexpr long ASKS = 20000000;
    double ns = 0.0;
    auto run = [&] {
        long raised = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < ASKS; ++i) raised += stop.requested() ? 1 : 0;
        ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / ASKS;
        if (raised != 0) std::printf("unexpected stop\n");
    };
    if (owner) {
        run();
    } else {
        std::thread other(run);
        other.join();
    }
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const Table table = synthetic(n_rows, 20);
    std::printf("rows=%zu features=20 reps=%d physical_cores=%zu\n", n_rows, reps, physical_core_count());
    std::fflush(stdout);
    const double owner_ns = ask_cost(true);
    const double other_ns = ask_cost(false);
    std::printf("one ask: %.1f ns on the calling thread, %.1f ns on another\n", owner_ns, other_ns);
    struct Workload {
        const char* name;
        TrainingOptions options;
    };
    std::vector<Workload> workloads;
    for (std::size_t threads : {std::size_t{1}, physical_core_count()}) {
        TrainingOptions boost;
        boost.algorithm = Algorithm::GradientBoosting;
        boost.task = Task::Classification;
        boost.n_trees = 100;
        boost.physical_cores = threads;
        workloads.push_back({threads == 1 ? "boosting 100 rounds, 1 thread" : "boosting 100 rounds, all cores", boost});
        TrainingOptions forest;
        forest.algorithm = Algorithm::RandomForest;
        forest.task = Task::Classification;
        forest.n_trees = 100;
        forest.physical_cores = threads;
        workloads.push_back({threads == 1 ? "forest 100 trees, 1 thread" : "forest 100 trees, all cores", forest});
    }
    for (const Workload& w : workloads) {
        std::vector<double> without, with, cpu_without, cpu_with;
        long calls = 0;
        std::size_t asks = 0;
        for (int rep = 0; rep < reps; ++rep) {
            for (int hooked = 0; hooked < 2; ++hooked) {
                Check check;
                const StopSignal stop(StopCheck{&never_fires, &check});
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = cpu_seconds();
                auto model = train_model(table, w.options, hooked ? &stop : nullptr);
                const double cpu = cpu_seconds() - cpu_start;
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (!model) {
                    std::printf("%s: %s\n", w.name, model.error().message().c_str());
                    return 1;
                }
                (hooked ? with : without).push_back(seconds);
                (hooked ? cpu_with : cpu_without).push_back(cpu);
                calls += check.calls.load();
                asks = asks_bound(*model);
            }
        }
        const double a = median(without), b = median(with);
        const double fastest_a = *std::min_element(without.begin(), without.end());
        const double fastest_b = *std::min_element(with.begin(), with.end());
        std::printf("%-32s median without %.3f s, with %.3f s: %+.2f %%; fastest %.3f s, %.3f s: %+.2f %%"
                    "  (checks run: %.1f per run)\n",
                    w.name, a, b, 100.0 * (b - a) / a, fastest_a, fastest_b, 100.0 * (fastest_b - fastest_a) / fastest_a,
                    static_cast<double>(calls) / reps);
        const double ca = median(cpu_without), cb = median(cpu_with);
        std::printf("%-32s median CPU without %.3f s, with %.3f s: %+.2f %%\n", "", ca, cb, 100.0 * (cb - ca) / ca);
        // Every ask at the calling thread's price, every check at a generous 10 us.
        const double bound = (static_cast<double>(asks) * owner_ns * 1e-9 + calls / reps * 10e-6) / a;
        std::printf("%-32s asks per run <= %zu: at most %.4f %% of the run\n", "", asks, 100.0 * bound);
        std::fflush(stdout);
    }
    return 0;
}
