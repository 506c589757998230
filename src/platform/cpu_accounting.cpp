// The per-CPU lines of /proc/stat and the split of the time between two.
#include "platform/cpu_accounting.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/bounded_file.h"
#include "platform/kernel_text.h"

namespace hestrovane::platform {
namespace {

// /proc/stat holds one line per CPU and per interrupt source: a few MiB on
// the largest machines.
constexpr size_t kStatBound = size_t{16} << 20;

// The kernel numbers CPUs below its NR_CPUS, at most 8192 today.
constexpr int kCpuBound = 1 << 16;

uint64_t Rise(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

// cpu3 4705 356 584 3699176 23 23 0 0 0 0
// (1)  (2)  (3) (4) (5)     (6)(7)(8)(9)(10)(11)
// name user nice system idle iowait irq softirq steal guest guest_nice
std::optional<CpuAccounting> ParseCpuAccounting(std::string_view stat) {
  CpuAccounting accounting;
  while (!stat.empty()) {
    const size_t end = std::min(stat.find('\n'), stat.size());
    const std::string_view line = stat.substr(0, end);
    stat.remove_prefix(std::min(end + 1, stat.size()));
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    const std::vector<std::string_view> fields = LineFields(line);
    const std::optional<int> cpu = ParseWholeNumber<int>(fields[0].substr(3));
    constexpr size_t kOldest = 5, kNewest = 11;  // name and 4 counters, name and 10
    if (!cpu || *cpu >= kCpuBound || fields.size() < kOldest || fields.size() > kNewest) {
      return std::nullopt;
    }
    std::array<uint64_t, kNewest - 1> counters{};
    for (size_t i = 1; i < fields.size(); ++i) {
      const std::optional<uint64_t> counter = ParseWholeNumber<uint64_t>(fields[i]);
      if (!counter) return std::nullopt;
      counters[i - 1] = *counter;
    }
    accounting[*cpu] = CpuTicks{counters[0], counters[1], counters[2], counters[3], counters[4],
                                counters[5], counters[6], counters[7], counters[8], counters[9]};
  }
  return accounting;
}

std::optional<CpuAccounting> ReadCpuAccounting(const std::string& proc) {
  const std::optional<std::string> text = ReadBoundedFile(proc + "/stat", kStatBound);
  if (!text) return std::nullopt;
  return ParseCpuAccounting(*text);
}

std::map<int, CpuTimeSplit> CpuTimeBetween(const CpuAccounting& before,
                                           const CpuAccounting& after) {
  std::map<int, CpuTimeSplit> split;
  for (const auto& [cpu, now] : after) {
    const auto then = before.find(cpu);
    if (then == before.end()) continue;
    const CpuTicks& was = then->second;
    // guest and guest_nice are already inside user and nice.
    split[cpu] = CpuTimeSplit{
        Rise(was.user, now.user) + Rise(was.nice, now.nice) + Rise(was.system, now.system),
        Rise(was.idle, now.idle) + Rise(was.iowait, now.iowait),
        Rise(was.irq, now.irq) + Rise(was.softirq, now.softirq), Rise(was.steal, now.steal)};
  }
  return split;
}

}  // namespace hestrovane::platform
