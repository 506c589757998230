// Which CPUs of a machine can be held to the same speed: on a hybrid Intel
// machine its performance cores are one class and its efficient cores
// another; on an asymmetric (ARM big.LITTLE) machine each capacity is one;
// elsewhere every CPU is of the one class.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// The class of each CPU of `cpus`, read below `root` ("" for the real
/// system):
///  - by the core type, when the kernel lists CPUs under a hybrid PMU
///    (/sys/devices/cpu_core/cpus, /sys/devices/cpu_atom/cpus, in the CPU
///    list format): "core", "atom", the PMU's name after "cpu_";
///  - else by /sys/devices/system/cpu/cpuN/cpu_capacity when it differs
///    between the CPUs: "capacity 1024", "capacity 446";
///  - else "" for every CPU: all are comparable.
/// A CPU that no type list names, or whose capacity cannot be read when
/// others' can, is "".
std::map<int, std::string> CpuClasses(const std::string& root, const std::vector<int>& cpus);

}  // namespace hestrovane::platform
