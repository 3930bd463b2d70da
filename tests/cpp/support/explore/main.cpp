// A seeded explorer of what a shared pool's caller meets inside its stop check (a signal
// handler), below a main thread's call that takes a turn (a pool's, of many indices) or none (of
// no pool, whose handlers' pool calls take one a check deeper, or a pool's of one index): nested
// calls on the same pool or another, a nested call whose own check runs actions in turn, a
// thread that calls a pool and is joined, sleeps past a lent turn's grace, forks, a raised stop;
// beside 0-6 busy callers, at thread limits 1, 2 and 3. Each case (one seed) runs in a fresh
// process with a deadline: its call must return within a bound, every index be written right
// (in a forked child too), every thread be joined.
//
//   explore_shared_calls --count 24 [--first 1]   seeds 1..24, one case at a time
//   explore_shared_calls --seconds 300 --jobs 3   new seeds for 300 s, three cases at once
//   explore_shared_calls --seed 17                one case alone, its whole log shown
//   explore_shared_calls --plan 17                what seed 17 tries, without running it
// Also: --deadline SECONDS for each case (45, or its call's bound and 30 s more when that is
// later), --max-failures K (stop after K), --verbose, and --no-turn: only the seeds whose main
// thread's call takes no turn (of no pool, or of one index).
#include "driver.hpp"
#include "plan.hpp"
#include "run_case.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string own_path(const char* argv0) {
    char path[4096];
    const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
    if (got <= 0) return argv0;
    path[got] = '\0';
    return path;
}

int usage() {
    std::fputs("usage: explore_shared_calls [--count N] [--first SEED] [--seconds S] [--jobs J] [--deadline S]\n"
               "                            [--max-failures K] [--verbose] [--no-turn] | --seed SEED | --plan SEED\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace wendlemoor::explore;
    DriverOptions options;
    options.program = own_path(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        const auto number = [&] { return std::strtoull(argv[++i], nullptr, 10); };
        if (arg == "--case" && has_value) return run_case(number());
        if (arg == "--plan" && has_value) {
            std::fputs(describe(make_plan(number())).c_str(), stdout);
            return 0;
        }
        if (arg == "--seed" && has_value) {
            options.first = number();
            options.count = 1;
            options.verbose = true;
        } else if (arg == "--first" && has_value) {
            options.first = number();
        } else if (arg == "--count" && has_value) {
            options.count = number();
        } else if (arg == "--seconds" && has_value) {
            options.seconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--jobs" && has_value) {
            options.jobs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--deadline" && has_value) {
            options.deadline = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--max-failures" && has_value) {
            options.max_failures = std::atoi(argv[++i]);
        } else if (arg == "--no-turn") {
            options.no_turn_only = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            return usage();
        }
    }
    if (options.count == 0 && options.seconds <= 0) return usage();
    return drive(options) == 0 ? 0 : 1;
}
