#pragma once
// One case of the explorer, run in this process (a fresh one: the driver execs it). Writes what
// it begins and ends on stdout as it goes, one line each ("begin #pid:n: ...", "end #pid:n"), so
// that the driver can say what was still going on when the case stopped answering. Returns the
// process's exit code: 0 when the main thread's call returned within its bound with every result
// right, every forked child finished its call right, and every thread was joined.
#include <cstdint>

namespace wendlemoor::explore {

int run_case(std::uint64_t seed);

}  // namespace wendlemoor::explore
