// The CPU limit of the process's own control group: the quota files of the
// group that the locator finds.
#include "platform/cgroup_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "platform/cgroup_locator.h"

namespace hestrovane::platform {
namespace {

constexpr uint32_t kMaxLimit = 4294967295U;

// A control-group file holds a line or two; anything longer is not one.
constexpr size_t kControlFileBound = 4096;
using ControlText = std::array<char, kControlFileBound + 1>;

// The open and the reads never wait, so a FIFO put in the place of a file
// reads as empty or unreadable instead of hanging the tool.
int OpenWithoutWaiting(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// A control-group file, like any regular file, comes whole in one read of a
// buffer larger than the file, so one read of one byte more than the bound
// tells a file that fits from one that does not (a longer file counts as
// unreadable). The text lies in `buffer`.
std::optional<std::string_view> ReadControlFile(const std::string& path, ControlText& buffer) {
  const int fd = OpenWithoutWaiting(path);
  if (fd < 0) return std::nullopt;
  ssize_t got;
  do {
    got = read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got < 0 || static_cast<size_t>(got) > kControlFileBound) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<size_t>(got));
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// cpu.max holds "quota period" on its first line. Only a quota of "max"
// means no limit; any number, 0 and below too, limits.
std::optional<uint32_t> ReadCpuMax(const std::string& directory) {
  ControlText buffer;
  const std::optional<std::string_view> content = ReadControlFile(directory + "/cpu.max", buffer);
  if (!content) return std::nullopt;
  const std::string_view first_line = content->substr(0, content->find('\n'));
  const size_t blank = first_line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota_field = first_line.substr(0, blank);
  const std::string_view period_field = first_line.substr(blank + 1);
  if (period_field.find(' ') != std::string_view::npos || quota_field == "max") return std::nullopt;
  const std::optional<int64_t> quota = ParseInteger(quota_field);
  const std::optional<int64_t> period = ParseInteger(period_field);
  if (!quota || !period) return std::nullopt;
  return CpuLimitFromQuota(*quota, *period);
}

// The v1 files: a quota or period that is not positive means no limit, so
// without a quota the period is not read at all.
std::optional<uint32_t> ReadCfsQuota(const std::string& directory) {
  ControlText buffer;
  const auto read_value = [&](const char* name) -> std::optional<int64_t> {
    const std::optional<std::string_view> content = ReadControlFile(directory + name, buffer);
    return content ? ParseInteger(*content) : std::nullopt;
  };
  const std::optional<int64_t> quota = read_value("/cpu.cfs_quota_us");
  if (!quota || *quota <= 0) return std::nullopt;
  const std::optional<int64_t> period = read_value("/cpu.cfs_period_us");
  if (!period || *period <= 0) return std::nullopt;
  return CpuLimitFromQuota(*quota, *period);
}

// The quota and period of the group's bandwidth files, where a quota is set.
std::optional<std::pair<int64_t, int64_t>> QuotaAndPeriod(const std::string& directory) {
  ControlText buffer;
  if (const auto content = ReadControlFile(directory + "/cpu.max", buffer)) {
    const std::string_view first_line = content->substr(0, content->find('\n'));
    const size_t blank = first_line.find(' ');
    if (blank == std::string_view::npos || first_line.substr(0, blank) == "max")
      return std::nullopt;
    const auto quota = ParseInteger(first_line.substr(0, blank));
    const auto period = ParseInteger(first_line.substr(blank + 1));
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return std::make_pair(*quota, *period);
  }
  const auto read_value = [&](const char* name) -> std::optional<int64_t> {
    const std::optional<std::string_view> content = ReadControlFile(directory + name, buffer);
    return content ? ParseInteger(*content) : std::nullopt;
  };
  const std::optional<int64_t> quota = read_value("/cpu.cfs_quota_us");
  const std::optional<int64_t> period = read_value("/cpu.cfs_period_us");
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::make_pair(*quota, *period);
}

}  // namespace

std::optional<std::string> CgroupCpuDirectory(const std::string& root) {
  const CgroupLocation group = LocateOwnCgroup(root);
  switch (group.layout()) {
    case CgroupLocation::Layout::kUnified:
      if (const std::optional<std::string>& directory = group.unified_directory()) {
        return root + *directory;
      }
      return std::nullopt;
    case CgroupLocation::Layout::kLegacy:
      if (const std::optional<std::string> directory = group.ControllerDirectory("cpu")) {
        return root + *directory;
      }
      return std::nullopt;
    case CgroupLocation::Layout::kUnknown:
      break;
  }
  return std::nullopt;
}

std::optional<double> CpuQuotaIn(const std::string& directory) {
  const auto quota = QuotaAndPeriod(directory);
  if (!quota) return std::nullopt;
  return static_cast<double>(quota->first) / static_cast<double>(quota->second);
}

std::optional<std::string> CpuStatIn(const std::string& directory) {
  ControlText buffer;
  const auto content = ReadControlFile(directory + "/cpu.stat", buffer);
  return content ? std::optional<std::string>(std::string(*content)) : std::nullopt;
}

uint32_t CpuLimitFromQuota(int64_t quota, int64_t period) {
  if (period <= 0) return kMaxLimit;  // no period, no limit
  if (quota <= period) return 1;
  // The quotient plus 0.999999999, fraction cut off: a fraction of at least
  // 10^-9 rounds up. Integers keep a whole quotient exact at any size.
  constexpr int64_t kBillion = 1000000000;
  const int64_t whole = quota / period;
  const int64_t remainder = quota % period;
  const int64_t smallest_rounding_remainder = period / kBillion + (period % kBillion != 0);
  const int64_t limit = whole + (remainder >= smallest_rounding_remainder ? 1 : 0);
  return limit >= int64_t{kMaxLimit} ? kMaxLimit : static_cast<uint32_t>(limit);
}

std::optional<uint32_t> CgroupCpuLimit(const std::string& root) {
  const CgroupLocation group = LocateOwnCgroup(root);
  switch (group.layout()) {
    case CgroupLocation::Layout::kUnified: {
      const std::optional<std::string>& directory = group.unified_directory();
      return directory ? ReadCpuMax(root + *directory) : std::nullopt;
    }
    case CgroupLocation::Layout::kLegacy: {
      const std::optional<std::string> directory = group.ControllerDirectory("cpu");
      return directory ? ReadCfsQuota(root + *directory) : std::nullopt;
    }
    case CgroupLocation::Layout::kUnknown:
      break;
  }
  return std::nullopt;
}

}  // namespace hestrovane::platform
