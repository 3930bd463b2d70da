#pragma once
// Runs the explorer's cases, each in a fresh process (this program, exec'd with --case N: a child
// of a process that made a pool would run every pool serially), in a process group of its own,
// with a deadline. A case that fails, hangs or leaves a process running is reported with its
// seed, its plan, what it had begun and not ended, and the command that reruns it alone.
#include <chrono>
#include <cstdint>
#include <string>

namespace wendlemoor::explore {

struct DriverOptions {
    std::string program;          // this program's path, to exec
    std::uint64_t first = 1;      // the first seed
    std::uint64_t count = 0;      // seeds to run (0: until `seconds` have passed)
    double seconds = 0;           // stop starting cases after this long (0: no limit)
    int jobs = 1;                 // cases at once
    std::chrono::seconds deadline{45};  // at least: a case whose call may take longer gets longer
    int max_failures = 0;         // stop after this many (0: never)
    bool verbose = false;         // a line per case, and the whole log of a lone case
    bool no_turn_only = false;    // skip the seeds whose main thread's call may take a turn
};

// The number of failed cases.
int drive(const DriverOptions& options);

}  // namespace wendlemoor::explore
