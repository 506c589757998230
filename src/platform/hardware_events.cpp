// The hardware event counters of /proc/interrupts and /sys.
#include "platform/hardware_events.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/bounded_file.h"
#include "platform/directory.h"
#include "platform/kernel_text.h"

namespace hestrovane::platform {
namespace {

// /proc/interrupts has a column per CPU for each of its lines: a few MiB on
// the largest machines.
constexpr size_t kInterruptsBound = size_t{64} << 20;
// One number and its line feed.
constexpr size_t kCounterBound = 64;
// The kernel numbers CPUs below its NR_CPUS, at most 8192 today.
constexpr int kCpuBound = 1 << 16;

// A file that cannot be read gives nullopt, which the callers take as a counter this host lacks,
// not as a count of zero.
std::optional<uint64_t> ReadCounter(const std::string& path) {
  std::optional<std::string> text = ReadBoundedFile(path, kCounterBound);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return ParseWholeNumber<uint64_t>(*text);
}

// The entries of `dir` named `prefix` then a decimal number, with that number.
std::vector<std::pair<int, std::string>> NumberedEntries(const std::string& dir,
                                                         std::string_view prefix) {
  // The order is that of the names, so "cpu10" comes before "cpu2"; the callers store into maps
  // keyed by place, so their results do not depend on it.
  std::vector<std::pair<int, std::string>> entries;
  for (const std::string& name : EntryNames(dir)) {
    if (!name.starts_with(prefix)) continue;
    const std::optional<int> number =
        ParseWholeNumber<int>(std::string_view(name).substr(prefix.size()));
    // The rest of the name must be a number in range: "cpu12" gives 12, while "cpufreq" shares the
    // prefix and is left out.
    if (number && *number >= 0 && *number < kCpuBound) entries.emplace_back(*number, name);
  }
  return entries;
}

void ReadThrottling(const std::string& root, HardwareEvents& events) {
  const std::string cpus = root + "/sys/devices/system/cpu";
  for (const auto& [cpu, name] : NumberedEntries(cpus, "cpu")) {
    const std::pair<EventSource, const char*> counters[] = {
        {EventSource::kCoreThrottle, "thermal_throttle/core_throttle_count"},
        {EventSource::kPackageThrottle, "thermal_throttle/package_throttle_count"}};
    for (const auto& [source, file] : counters) {
      if (const std::optional<uint64_t> count = ReadCounter(cpus + "/" + name + "/" + file)) {
        // One readable file is enough to make the source available, even at a count of 0, so a
        // quiet counter stays distinct from a missing one.
        events.available.insert(source);
        // Package counts are kept under each CPU that exposes them; CPUs of one package are not
        // merged.
        events.counts[EventPlace{source, cpu, ""}] = *count;
      }
    }
  }
}

void ReadInterrupts(const std::string& root, HardwareEvents& events) {
  const std::optional<std::string> text =
      ReadBoundedFile(root + "/proc/interrupts", kInterruptsBound);
  if (!text) return;
  const std::pair<EventSource, const char*> lines[] = {{EventSource::kThermalInterrupt, "TRM"},
                                                       {EventSource::kMachineCheck, "MCE"}};
  for (const auto& [source, label] : lines) {
    const std::optional<std::map<int, uint64_t>> counts = InterruptsPerCpu(*text, label);
    if (!counts) continue;
    // The presence of the line decides this, even when no count could be read from it.
    events.available.insert(source);
    for (const auto& [cpu, count] : *counts) events.counts[EventPlace{source, cpu, ""}] = count;
  }
}

void ReadMemoryErrors(const std::string& root, HardwareEvents& events) {
  const std::string controllers = root + "/sys/devices/system/edac/mc";
  for (const auto& [number, name] : NumberedEntries(controllers, "mc")) {
    const std::pair<EventSource, const char*> counters[] = {
        {EventSource::kCorrectedMemory, "ce_count"}, {EventSource::kUncorrectedMemory, "ue_count"}};
    for (const auto& [source, file] : counters) {
      if (const std::optional<uint64_t> count =
              ReadCounter(controllers + "/" + name + "/" + file)) {
        events.available.insert(source);
        // A controller's counter belongs to no CPU, so cpu is -1 and the entry's name, such as
        // "mc0", keeps the places apart.
        events.counts[EventPlace{source, -1, name}] = *count;
      }
    }
  }
}

}  // namespace

std::string_view EventSourceName(EventSource source) {
  switch (source) {
    case EventSource::kCoreThrottle:
      return "core thermal throttling";
    case EventSource::kPackageThrottle:
      return "package thermal throttling";
    case EventSource::kThermalInterrupt:
      return "thermal event interrupts";
    case EventSource::kMachineCheck:
      return "machine check exceptions";
    case EventSource::kCorrectedMemory:
      return "corrected memory errors";
    case EventSource::kUncorrectedMemory:
      return "uncorrected memory errors";
  }
  return "?";
}

//            CPU0       CPU1       CPU3
//   0:         36          0          0   IO-APIC   2-edge      timer
//  TRM:         0          0          0   Thermal event interrupts
//  MCE:         0          0          0   Machine check exceptions
//  ERR:         0
// The header names the CPUs online when the file was read; each line has
// one column per header CPU, then (most lines) the chip and the name.
std::optional<std::map<int, uint64_t>> InterruptsPerCpu(std::string_view interrupts,
                                                        std::string_view label) {
  std::vector<int> cpus;
  bool header = false;
  while (!interrupts.empty()) {
    const size_t end = std::min(interrupts.find('\n'), interrupts.size());
    const std::vector<std::string_view> fields = LineFields(interrupts.substr(0, end));
    interrupts.remove_prefix(std::min(end + 1, interrupts.size()));
    // The first line is taken as the header whatever it holds, and one field that is not a CPU
    // name rejects the whole text, since the columns could no longer be assigned.
    if (!header) {
      for (const std::string_view field : fields) {
        const std::optional<int> cpu =
            field.starts_with("CPU") ? ParseWholeNumber<int>(field.substr(3)) : std::nullopt;
        if (!cpu || *cpu < 0 || *cpu >= kCpuBound) return std::nullopt;
        cpus.push_back(*cpu);
      }
      header = true;
      continue;
    }
    // The colon is part of the first field, so the label must match in full. A blank line has no
    // first field and must be skipped before it is looked at.
    if (fields.empty() || fields[0] != std::string(label) + ":") continue;
    std::map<int, uint64_t> counts;
    // Field 0 is the label, so field i + 1 belongs to cpus[i]: under "CPU0 CPU1 CPU3" the third
    // count is CPU 3's. A line with fewer columns leaves the remaining CPUs without an entry
    // rather than at zero.
    for (size_t i = 0; i < cpus.size() && i + 1 < fields.size(); ++i) {
      const std::optional<uint64_t> count = ParseWholeNumber<uint64_t>(fields[i + 1]);
      // Text where a count should stand ends the counts; those already read are kept.
      if (!count) break;
      counts[cpus[i]] = *count;
    }
    return counts;
  }
  return std::nullopt;
}

// The three readers fill one snapshot under separate sources, so their order does not matter and a
// file missing for one leaves the others' counters intact.
HardwareEvents ReadHardwareEvents(const std::string& root) {
  HardwareEvents events;
  ReadThrottling(root, events);
  ReadInterrupts(root, events);
  ReadMemoryErrors(root, events);
  return events;
}

std::vector<EventRise> Rises(const HardwareEvents& before, const HardwareEvents& after) {
  std::vector<EventRise> rises;
  // The map is ordered by EventPlace, which compares source, then CPU, then controller, so the
  // rises come out in that order without a sort.
  for (const auto& [place, now] : after.counts) {
    if (!before.available.contains(place.source)) continue;
    const auto then = before.counts.find(place);
    // With no earlier count there is no base to subtract, and the full count would pass old events
    // off as new.
    if (then == before.counts.end()) continue;
    // From 12 to 15 the rise is 3; from 12 to 2 it is 2, where the unsigned subtraction would wrap
    // to a huge number.
    const uint64_t risen = now >= then->second ? now - then->second : now;
    if (risen > 0) rises.push_back({place.source, place.cpu, place.memory_controller, risen});
  }
  return rises;
}

}  // namespace hestrovane::platform
