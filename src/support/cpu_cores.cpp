/*
 * Counts physical cores from the kernel's sysfs files, reached through three replaceable
 * callbacks. The count asks for the online ids, looks up each one and gathers the pairs in a set,
 * so hardware threads sharing a core collapse into one entry. A file that cannot be read or parsed
 * gives nullopt, which sends the count to the logical callback.
 */
#include "support/cpu_cores.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace wendlemoor {
namespace {

std::optional<long> read_long(const std::string& path) {
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// Parses a kernel cpu list such as "0-3,8,10-11".
std::optional<std::vector<unsigned>> parse_cpu_list(const std::string& text) {
    std::vector<unsigned> cpus;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ',')) {
        if (part.empty() || part == "\n") continue;
        unsigned first = 0, last = 0;
        char dash = 0;
        std::stringstream ps(part);
        if (!(ps >> first)) return std::nullopt;
        // A lone id is a range of one: "0-2,8" gives 0, 1, 2, 8.
        last = first;
        if (ps >> dash) {
            if (dash != '-' || !(ps >> last) || last < first) return std::nullopt;
        }
        // Limits the memory one range can claim: "0-1048576" passes, "0-1048577" rejects the whole
        // list.
        if (last - first > 1u << 20) return std::nullopt;
        for (unsigned c = first; c <= last; ++c) cpus.push_back(c);
    }
    if (cpus.empty()) return std::nullopt;
    return cpus;
}

}  // namespace

CpuTopologySource linux_cpu_topology() {
    CpuTopologySource source;
    source.online_cpus = []() -> std::optional<std::vector<unsigned>> {
        std::ifstream in("/sys/devices/system/cpu/online");
        std::string text;
        if (!std::getline(in, text)) return std::nullopt;
        return parse_cpu_list(text);
    };
    source.package_and_core = [](unsigned cpu) -> std::optional<std::pair<long, long>> {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        auto package = read_long(base + "physical_package_id");
        auto core = read_long(base + "core_id");
        if (!package || !core) return std::nullopt;
        return std::make_pair(*package, *core);
    };
    source.logical_count = []() -> std::size_t {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0) return static_cast<std::size_t>(n);
        // Reached when sysconf reports failure as -1; this may itself return 0, so callers can
        // receive 0.
        return std::thread::hardware_concurrency();
    };
    return source;
}

std::size_t physical_core_count(const CpuTopologySource& source) {
    if (auto cpus = source.online_cpus()) {
        // Core ids can repeat across packages, so the pair is the key: (0,0), (0,0), (1,0) count
        // as two.
        std::set<std::pair<long, long>> cores;
        bool complete = true;
        for (unsigned cpu : *cpus) {
            auto pair = source.package_and_core(cpu);
            // One unreadable processor discards the whole set, since a partial one could report
            // too few cores.
            if (!pair) {
                complete = false;
                break;
            }
            cores.insert(*pair);
        }
        if (complete && !cores.empty()) return cores.size();
    }
    return source.logical_count();
}

std::size_t physical_core_count() { return physical_core_count(linux_cpu_topology()); }

}  // namespace wendlemoor
