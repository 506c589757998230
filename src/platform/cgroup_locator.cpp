// Where the process's own control group lies, from the two /proc files
// that say which hierarchy is mounted where and where the process is in each.
#include "platform/cgroup_locator.h"

#include <algorithm>

#include "platform/bounded_file.h"

namespace hestrovane::platform {
namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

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

bool Contains(const std::vector<std::string>& items, std::string_view wanted) {
  return std::find(items.begin(), items.end(), wanted) != items.end();
}

// The fields of one mountinfo line that the location needs, still escaped.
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
bool BearsOnOwnGroup(const MountFields& fields) {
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
    if (fields && BearsOnOwnGroup(*fields)) mounts.push_back(ToMountInfo(*fields));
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

CgroupLocation CgroupLocation::FromText(std::string_view mountinfo, std::string_view cgroup) {
  CgroupLocation location;
  std::vector<MountInfo> mounts = ParseCgroupMounts(mountinfo);
  std::vector<CgroupMembership> groups = ParseProcCgroup(cgroup);
  // The mount that is on top at /sys/fs/cgroup is the last one listed there.
  const auto top = std::find_if(mounts.rbegin(), mounts.rend(), [](const MountInfo& mount) {
    return mount.mount_point == kCgroupRoot;
  });
  if (top == mounts.rend()) return location;
  if (top->fs_type == "cgroup2") {
    location.layout_ = Layout::kUnified;
    location.unified_top_ = top->mount_point;
    const auto v2 = std::find_if(groups.begin(), groups.end(), [](const CgroupMembership& group) {
      return group.hierarchy_id == "0" && group.controllers.empty();
    });
    if (v2 != groups.end()) location.unified_directory_ = GroupDirectory(*top, v2->path);
  } else if (top->fs_type == "tmpfs") {
    location.layout_ = Layout::kLegacy;
    location.mounts_ = std::move(mounts);
    location.groups_ = std::move(groups);
  }
  return location;
}

std::optional<std::string> CgroupLocation::ControllerDirectory(std::string_view controller) const {
  if (layout_ != Layout::kLegacy) return std::nullopt;
  const auto group = std::find_if(groups_.begin(), groups_.end(), [&](const CgroupMembership& g) {
    return Contains(g.controllers, controller);
  });
  if (group == groups_.end()) return std::nullopt;
  for (const MountInfo& mount : mounts_) {
    if (mount.fs_type != "cgroup" || !Contains(mount.super_options, controller)) continue;
    if (std::optional<std::string> directory = GroupDirectory(mount, group->path)) return directory;
  }
  return std::nullopt;
}

namespace {

CgroupLocation ReadLocation(const std::string& root) {
  // The kernel writes these two, and a host with many mounts writes a long
  // mountinfo, so they are read whole, up to their bounds.
  const std::optional<std::string> mountinfo =
      ReadBoundedFile(root + "/proc/self/mountinfo", kMountInfoBound);
  const std::optional<std::string> cgroup =
      ReadBoundedFile(root + "/proc/self/cgroup", kProcCgroupBound);
  if (!mountinfo || !cgroup) return {};
  return CgroupLocation::FromText(*mountinfo, *cgroup);
}

}  // namespace

CgroupLocation LocateOwnCgroup(const std::string& root) {
  if (!root.empty()) return ReadLocation(root);
  static const CgroupLocation own = ReadLocation("");
  return own;
}

}  // namespace hestrovane::platform
