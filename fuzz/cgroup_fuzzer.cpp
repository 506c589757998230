// libFuzzer target over the control-group and mountinfo parsers and the CPU
// limit read from a fixture tree.
//
// Input layout: sections separated by NUL bytes, in this order:
//   0  the content of proc/self/mountinfo
//   1  the content of proc/self/cgroup
//   2  the content of cpu.max
//   3  the content of cpu.cfs_quota_us
//   4  the content of cpu.cfs_period_us
//   5  "quota period" for the quota rule alone (or 16 raw bytes)
// A section that is missing means the file is missing. The three limit files
// are written into every group directory that the two proc files lead to.

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cgroup_limit.h"
#include "platform/cgroup_locator.h"

namespace {

namespace fs = std::filesystem;
using hestrovane::platform::CgroupMembership;
using hestrovane::platform::MountInfo;

constexpr uint32_t kMaxLimit = 4294967295U;
constexpr size_t kMaxDirectories = 64;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "\n*** control-group invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

size_t LineCount(std::string_view text) {
  size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines + 1;
}

bool Has(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// The fixture tree: a fresh directory for each input, removed again when the
// input is done (TMPDIR chooses where; a memory file system is fastest).
std::string MakeRoot() {
  std::string pattern = (fs::temp_directory_path() / "hestrovane-fuzz-cgroup-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Only plain absolute paths are created: no "." or "..", nothing that could
// lead out of the fixture tree.
bool SafeDirectory(const std::string& directory) {
  if (directory.empty() || directory.front() != '/' || directory.size() > 512) return false;
  if (directory.find('\0') != std::string::npos) return false;
  size_t components = 0;
  for (size_t start = 1; start <= directory.size();) {
    size_t end = directory.find('/', start);
    if (end == std::string::npos) end = directory.size();
    const std::string_view part(directory.data() + start, end - start);
    if (part == "." || part == ".." || part.size() > 200) return false;
    ++components;
    start = end + 1;
  }
  return components <= 24;
}

std::optional<int64_t> Integer(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

void CheckQuotaRule(int64_t quota, int64_t period) {
  if (period <= 0) return;  // the files' values reach the rule only when positive
  const uint32_t limit = hestrovane::platform::CpuLimitFromQuota(quota, period);
  const std::string call = "CpuLimitFromQuota(" + std::to_string(quota) + ", " +
                           std::to_string(period) + ") = " + std::to_string(limit);
  if (limit < 1) Fail(call + ": below 1");
  if (quota <= period) {
    if (limit != 1) Fail(call + ": expected 1 for a quota not above the period");
    return;
  }
  const int64_t whole = quota / period;
  const int64_t fraction = quota % period;
  const auto clamp = [](int64_t value) {
    return static_cast<uint32_t>(value < int64_t{kMaxLimit} ? value : int64_t{kMaxLimit});
  };
  const uint32_t rounded_up = whole < int64_t{kMaxLimit} ? clamp(whole + 1) : kMaxLimit;
  if (limit < clamp(whole) || limit > rounded_up) {
    Fail(call + ": expected the quotient rounded up, about " + std::to_string(whole + 1));
  }
  // Within exact double arithmetic: a whole quotient stays, a fraction that
  // is not tiny rounds up.
  constexpr int64_t kExact = int64_t{1} << 52;
  if (quota < kExact && whole < (int64_t{1} << 20)) {
    if (fraction == 0 && limit != whole) Fail(call + ": a whole quotient must stay unchanged");
    if (static_cast<double>(fraction) / static_cast<double>(period) >= 1e-6 &&
        limit != rounded_up) {
      Fail(call + ": a quotient with a fraction must be rounded up");
    }
  }
}

void CheckQuotaText(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    const std::optional<int64_t> quota = Integer(text.substr(0, blank));
    const std::optional<int64_t> period = Integer(text.substr(blank + 1));
    if (quota && period) return CheckQuotaRule(*quota, *period);
  }
  if (text.size() >= 16) {
    int64_t quota;
    int64_t period;
    std::memcpy(&quota, text.data(), sizeof quota);
    std::memcpy(&period, text.data() + 8, sizeof period);
    CheckQuotaRule(quota, period);
  }
}

void CheckMounts(std::string_view text, const std::vector<MountInfo>& mounts) {
  if (mounts.size() > LineCount(text)) Fail("more mounts than lines");
  for (const MountInfo& mount : mounts) {
    if (Has(mount.fs_type, " \n")) Fail("file-system type holds a blank or line feed");
    for (const std::string& option : mount.super_options) {
      if (Has(option, ", \n")) Fail("super option holds a comma, blank or line feed");
    }
  }
}

void CheckGroups(std::string_view text, const std::vector<CgroupMembership>& groups) {
  if (groups.size() > LineCount(text)) Fail("more cgroup lines parsed than there are");
  for (const CgroupMembership& group : groups) {
    if (Has(group.hierarchy_id, ":\n")) Fail("hierarchy id holds a colon or line feed");
    if (Has(group.path, "\n")) Fail("group path holds a line feed");
    for (const std::string& controller : group.controllers) {
      if (Has(controller, ",:\n")) Fail("controller holds a comma, colon or line feed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> sections;
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    sections.push_back(input.substr(start, end - start));
    if (end == std::string_view::npos || sections.size() == 6) break;
    start = end + 1;
  }
  const auto section = [&](size_t i) -> std::optional<std::string_view> {
    if (i < sections.size()) return sections[i];
    return std::nullopt;
  };

  // The parsers on their own.
  const std::vector<MountInfo> mounts = hestrovane::platform::ParseMountInfo(sections[0]);
  CheckMounts(sections[0], mounts);
  const std::vector<CgroupMembership> groups =
      hestrovane::platform::ParseProcCgroup(section(1).value_or(""));
  CheckGroups(section(1).value_or(""), groups);
  if (const auto quota = section(5)) CheckQuotaText(*quota);

  std::set<std::string> directories;
  for (const MountInfo& mount : mounts) {
    for (const CgroupMembership& group : groups) {
      const std::optional<std::string> directory =
          hestrovane::platform::GroupDirectory(mount, group.path);
      if (!directory) continue;
      if (!directory->starts_with(mount.mount_point)) {
        Fail("group directory \"" + *directory + "\" lies outside the mount point \"" +
             mount.mount_point + "\"");
      }
      if (directories.size() < kMaxDirectories && SafeDirectory(*directory)) {
        directories.insert(*directory);
      }
    }
  }

  // The whole reading, against a fixture tree.
  const fs::path root = MakeRoot();
  std::error_code error;
  fs::create_directories(root / "proc/self", error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", root.c_str(), error.message().c_str());
    std::abort();
  }
  WriteFile(root / "proc/self/mountinfo", sections[0]);
  if (const auto cgroup = section(1)) WriteFile(root / "proc/self/cgroup", *cgroup);
  for (const std::string& directory : directories) {
    const fs::path place = root.string() + directory;
    fs::create_directories(place, error);
    if (error || !fs::is_directory(place, error)) continue;
    if (const auto content = section(2)) WriteFile(place / "cpu.max", *content);
    if (const auto content = section(3)) WriteFile(place / "cpu.cfs_quota_us", *content);
    if (const auto content = section(4)) WriteFile(place / "cpu.cfs_period_us", *content);
  }

  const std::optional<uint32_t> limit = hestrovane::platform::CgroupCpuLimit(root.string());
  if (limit && *limit < 1) Fail("CPU limit " + std::to_string(*limit) + " below 1");

  fs::remove_all(root, error);
  return 0;
}
