// The CPU limit of the process's own control group: where /proc says the
// group is, which hierarchy /sys/fs/cgroup holds, and the quota files there.
#include "platform/cgroup_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "platform/bounded_file.h"

namespace hestrovane::platform {
namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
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

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string Unescape(std::string_view field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      path.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      path.push_back(field[i]);
    }
  }
  return path;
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

bool Contains(const std::vector<std::string>& items, std::string_view wanted) {
  return std::find(items.begin(), items.end(), wanted) != items.end();
}

// cpu.max holds "quota period" on its first line. Only a quota of "max"
// means no limit; any number, 0 and below too, limits.
std::optional<uint32_t> ReadCpuMax(const std::string& directory) {
  ControlText buffer;
  const std::optional<std::string_view> content = ReadControlFile(directory + "/cpu.max", buffer);
  if (!content) return std::nullopt;
  const std::string_view first_line = content->substr(0, content->find('\n'));
  const std::vector<std::string_view> fields = Split(first_line, ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = ParseInteger(fields[0]);
  const std::optional<int64_t> period = ParseInteger(fields[1]);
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

std::optional<uint32_t> LimitV2(const std::string& root, const MountInfo& mount,
                                const std::vector<CgroupMembership>& groups) {
  for (const CgroupMembership& group : groups) {
    if (group.hierarchy_id != "0" || !group.controllers.empty()) continue;
    const std::optional<std::string> directory = GroupDirectory(mount, group.path);
    return directory ? ReadCpuMax(root + *directory) : std::nullopt;
  }
  return std::nullopt;
}

// Under a tmpfs only the v1 cpu controller counts, even where a cgroup2 is
// mounted below it as well.
std::optional<uint32_t> LimitV1(const std::string& root, const std::vector<MountInfo>& mounts,
                                const std::vector<CgroupMembership>& groups) {
  const auto group = std::find_if(groups.begin(), groups.end(), [](const CgroupMembership& g) {
    return Contains(g.controllers, "cpu");
  });
  if (group == groups.end()) return std::nullopt;
  for (const MountInfo& mount : mounts) {
    if (mount.fs_type != "cgroup" || !Contains(mount.super_options, "cpu")) continue;
    if (const std::optional<std::string> directory = GroupDirectory(mount, group->path)) {
      return ReadCfsQuota(root + *directory);
    }
  }
  return std::nullopt;
}

// The fields of one mountinfo line that the limit needs, still escaped.
struct MountFields {
  std::string_view root;
  std::string_view mount_point;
  std::string_view fs_type;
  std::string_view super_options;
};

// A mountinfo line and its fields, numbered:
//
// 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw
// (1)(2)(3)   (4)   (5)      (6)      (7)   (8) (9)   (10)      (11)
//
// (1) mount id, (2) parent id, (3) major:minor, (4) root, (5) mount point,
// (6) mount options, (7) optional fields, none or several, ended by (8) the
// separator "-", then (9) file system type, (10) source, (11) super options.
// Taken field by field, with no allocation: a host may list many mounts, and
// only a few of them are ever kept.
std::optional<MountFields> SplitMountLine(std::string_view line) {
  constexpr size_t kRoot = 4, kMountPoint = 5, kFirstOptional = 7;
  // Counted from the separator (8): the type (9) and the super options (11).
  constexpr size_t kTypeAfterSeparator = 1, kSuperOptionsAfterSeparator = 3;
  MountFields found;
  size_t separator = 0;  // the number of the "-" field, once it is found
  for (size_t start = 0, number = 1;; ++number) {
    const size_t end = line.find(' ', start);
    const std::string_view field = line.substr(start, end - start);
    if (separator == 0) {
      if (number == kRoot) found.root = field;
      if (number == kMountPoint) found.mount_point = field;
      if (number >= kFirstOptional && field == "-") separator = number;
    } else if (number == separator + kTypeAfterSeparator) {
      found.fs_type = field;
    } else if (number == separator + kSuperOptionsAfterSeparator) {
      found.super_options = field;
      return found;
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

MountInfo ToMountInfo(const MountFields& fields) {
  MountInfo mount;
  mount.root = Unescape(fields.root);
  mount.mount_point = Unescape(fields.mount_point);
  mount.fs_type = std::string(fields.fs_type);
  for (const std::string_view option : Split(fields.super_options, ',')) {
    mount.super_options.emplace_back(option);
  }
  return mount;
}

// A path that needs no escape is written as it is, so the escaped field can
// be compared with /sys/fs/cgroup directly.
bool BearsOnCpuLimit(const MountFields& fields) {
  return fields.fs_type == "cgroup" || fields.fs_type == "cgroup2" ||
         fields.mount_point == kCgroupRoot;
}

}  // namespace

std::vector<MountInfo> ParseMountInfo(std::string_view text) {
  std::vector<MountInfo> mounts;
  for (const std::string_view line : Lines(text)) {
    if (const std::optional<MountFields> fields = SplitMountLine(line)) {
      mounts.push_back(ToMountInfo(*fields));
    }
  }
  return mounts;
}

std::vector<MountInfo> ParseCgroupMounts(std::string_view text) {
  std::vector<MountInfo> mounts;
  for (const std::string_view line : Lines(text)) {
    const std::optional<MountFields> fields = SplitMountLine(line);
    if (fields && BearsOnCpuLimit(*fields)) mounts.push_back(ToMountInfo(*fields));
  }
  return mounts;
}

std::vector<CgroupMembership> ParseProcCgroup(std::string_view text) {
  std::vector<CgroupMembership> groups;
  for (const std::string_view line : Lines(text)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    CgroupMembership group;
    group.hierarchy_id = std::string(line.substr(0, first));
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (!controllers.empty()) {
      for (const std::string_view controller : Split(controllers, ',')) {
        group.controllers.emplace_back(controller);
      }
    }
    group.path = std::string(line.substr(second + 1));
    groups.push_back(std::move(group));
  }
  return groups;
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

std::optional<std::string> GroupDirectory(const MountInfo& mount, const std::string& group_path) {
  std::string_view relative = group_path;
  if (mount.root != "/") {
    // The mount shows only the subtree below its root.
    if (!relative.starts_with(mount.root)) return std::nullopt;
    relative.remove_prefix(mount.root.size());
    if (!relative.empty() && relative.front() != '/') return std::nullopt;
  }
  std::string directory = mount.mount_point;
  if (relative != "/") directory.append(relative);
  return directory;
}

std::optional<uint32_t> CgroupCpuLimit(const std::string& root) {
  // The kernel writes these two, and a host with many mounts writes a long
  // mountinfo, so they are read whole, up to their bounds.
  const std::optional<std::string> mountinfo =
      ReadBoundedFile(root + "/proc/self/mountinfo", kMountInfoBound);
  const std::optional<std::string> cgroup =
      ReadBoundedFile(root + "/proc/self/cgroup", kProcCgroupBound);
  if (!mountinfo || !cgroup) return std::nullopt;
  const std::vector<MountInfo> mounts = ParseCgroupMounts(*mountinfo);
  const std::vector<CgroupMembership> groups = ParseProcCgroup(*cgroup);

  // The mount that is on top at /sys/fs/cgroup is the last one listed there.
  const auto top = std::find_if(mounts.rbegin(), mounts.rend(), [](const MountInfo& mount) {
    return mount.mount_point == kCgroupRoot;
  });
  if (top == mounts.rend()) return std::nullopt;
  if (top->fs_type == "cgroup2") return LimitV2(root, *top, groups);
  if (top->fs_type == "tmpfs") return LimitV1(root, mounts, groups);
  return std::nullopt;
}

}  // namespace hestrovane::platform
