// The throttling counters of cpu.stat.
#include "platform/cpu_stat.h"

#include <algorithm>
#include <charconv>

namespace hestrovane::platform {
namespace {

// Reads the throttling counters out of a cpu.stat text and compares two such readings.
// ParseCpuStat walks the text line by line, sends the value of each wanted key through the strict
// number parser here, and gives a result only once periods, throttled periods and throttled time
// have all been seen. ThrottlingBetween then works on two results, the earlier one first.
std::optional<uint64_t> ParseCounter(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

}  // namespace

// cgroup2:                 v1 (cpu controller):
//   usage_usec 7300000       nr_periods 245
//   user_usec 7200000        nr_throttled 12
//   system_usec 100000       throttled_time 1530000000
//   nr_periods 245           nr_bursts 0
//   nr_throttled 12          burst_time 0
//   throttled_usec 1530000
//   nr_bursts 0
//   burst_usec 0
std::optional<CpuThrottling> ParseCpuStat(std::string_view text) {
  CpuThrottling throttling;
  bool periods = false, throttled = false, time = false;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Without the clamp, a last line that lacks a line feed would ask to remove one character more
    // than is left.
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    const bool wanted = key == "nr_periods" || key == "nr_throttled" || key == "throttled_usec" ||
                        key == "throttled_time";
    // Skipped before its value is parsed, so an odd value under another key cannot fail the text.
    if (!wanted) continue;
    const std::optional<uint64_t> value = ParseCounter(line.substr(blank + 1));
    if (!value) return std::nullopt;
    if (key == "nr_periods") {
      throttling.periods = *value;
      periods = true;
    } else if (key == "nr_throttled") {
      throttling.throttled = *value;
      throttled = true;
    } else {
      // cgroup2 counts in microseconds, v1 in nanoseconds.
      const double unit = key == "throttled_usec" ? 1e-6 : 1e-9;
      // 1530000 usec and 1530000000 ns both come to about 1.53 seconds.
      throttling.throttled_seconds = static_cast<double>(*value) * unit;
      time = true;
    }
  }
  if (!periods || !throttled || !time) return std::nullopt;
  return throttling;
}

CpuThrottling ThrottlingBetween(const CpuThrottling& before, const CpuThrottling& after) {
  // One counter that went back restarts all three: from 245 periods to 10, `after` is returned
  // whole, as the unsigned difference would wrap.
  const bool anew = after.periods < before.periods || after.throttled < before.throttled ||
                    after.throttled_seconds < before.throttled_seconds;
  if (anew) return after;
  return {after.periods - before.periods, after.throttled - before.throttled,
          after.throttled_seconds - before.throttled_seconds};
}

}  // namespace hestrovane::platform
