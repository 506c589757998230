// The classes of comparable CPUs, by core type or by capacity.
#include "platform/cpu_classes.h"

#include <charconv>
#include <set>
#include <system_error>

#include "platform/bounded_file.h"
#include "platform/cpu_list.h"
#include "platform/directory.h"

namespace hestrovane::platform {
namespace {

// A CPU list or one number, with its line feed.
constexpr size_t kSysTextBound = 65536;

// The hybrid PMUs under /sys/devices: cpu_core and cpu_atom on Intel's
// hybrid parts, each with the list of its CPUs. The plain "cpu" PMU of a
// machine of one core type has no such list.
std::map<int, std::string> ClassesByCoreType(const std::string& root) {
  std::map<int, std::string> classes;
  const std::string devices = root + "/sys/devices";
  for (const std::string& name : EntryNames(devices)) {
    if (!name.starts_with("cpu_")) continue;
    const std::optional<std::string> text =
        ReadBoundedFile(devices + "/" + name + "/cpus", kSysTextBound);
    if (!text) continue;
    const std::optional<std::vector<int>> cpus = ParseCpuList(*text);
    if (!cpus) continue;
    for (const int cpu : *cpus) classes[cpu] = name.substr(4);
  }
  return classes;
}

std::optional<unsigned> Capacity(const std::string& root, int cpu) {
  std::optional<std::string> text = ReadBoundedFile(
      root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity", kSysTextBound);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  unsigned capacity = 0;
  const auto [end, failure] = std::from_chars(text->data(), text->data() + text->size(), capacity);
  if (text->empty() || failure != std::errc() || end != text->data() + text->size()) return {};
  return capacity;
}

}  // namespace

std::map<int, std::string> CpuClasses(const std::string& root, const std::vector<int>& cpus) {
  std::map<int, std::string> classes;
  for (const int cpu : cpus) classes[cpu] = "";
  const std::map<int, std::string> types = ClassesByCoreType(root);
  if (!types.empty()) {
    for (auto& [cpu, label] : classes) {
      const auto type = types.find(cpu);
      if (type != types.end()) label = type->second;
    }
    return classes;
  }
  std::map<int, unsigned> capacities;
  std::set<unsigned> distinct;
  for (const int cpu : cpus) {
    if (const std::optional<unsigned> capacity = Capacity(root, cpu)) {
      capacities[cpu] = *capacity;
      distinct.insert(*capacity);
    }
  }
  // One capacity for all is one class, as on a machine that lists none.
  if (distinct.size() < 2) return classes;
  for (const auto& [cpu, capacity] : capacities) {
    classes[cpu] = "capacity " + std::to_string(capacity);
  }
  return classes;
}

}  // namespace hestrovane::platform
