#pragma once
// Physical core count: distinct (package, core) pairs of the online processors, falling
// back to the logical processor count. Asked afresh on every call.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendlemoor {

struct CpuTopologySource {
    // Online logical processor ids, or nullopt when they cannot be read.
    std::function<std::optional<std::vector<unsigned>>()> online_cpus;
    // (package id, core id) of one logical processor, or nullopt.
    std::function<std::optional<std::pair<long, long>>(unsigned cpu)> package_and_core;
    std::function<std::size_t()> logical_count;
};

CpuTopologySource linux_cpu_topology();
std::size_t physical_core_count(const CpuTopologySource& source);
std::size_t physical_core_count();

}  // namespace wendlemoor
