// Where the own control group lies: the parsers of /proc/self/mountinfo and
// /proc/self/cgroup, and the location they give, fed with named tables of
// the files as the kernel writes them on hosts, containers and hybrid
// layouts.

#include "platform/cgroup_locator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/mountinfo_fixtures.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

namespace fs = std::filesystem;
using support::kHybridMounts;
using support::kV2Mounts;
using Layout = CgroupLocation::Layout;

// The two /proc texts and everything that CgroupLocation must say about them.
struct LocationCase {
  std::string name;
  std::string mountinfo;
  std::string cgroup;
  Layout layout;
  // Empty when the own group has no directory to read: in a v1 or unknown layout, without a
  // cgroup2 line, or when the group lies outside what the mount shows.
  std::optional<std::string> unified;  // unified_directory()
  // The mount point of the cgroup2, known even where the own group is not; an empty string where
  // no cgroup2 is mounted at /sys/fs/cgroup itself.
  std::string top;                     // unified_top()
  // Controller directories belong to v1, so this and the next field are empty in every unified
  // row.
  std::optional<std::string> cpu;      // ControllerDirectory("cpu")
  std::optional<std::string> cpuset;   // ControllerDirectory("cpuset")
  friend void PrintTo(const LocationCase& row, std::ostream* os) { *os << row.name; }
};

class Location : public testing::TestWithParam<LocationCase> {};

TEST_P(Location, IsWhereTheTwoFilesPlaceTheGroup) {
  const LocationCase& c = GetParam();
  // Works on the texts alone, so the directories in the table need not exist.
  const CgroupLocation location = CgroupLocation::FromText(c.mountinfo, c.cgroup);
  EXPECT_EQ(location.layout(), c.layout);
  EXPECT_EQ(location.unified_directory(), c.unified);
  EXPECT_EQ(location.unified_top(), c.top);
  EXPECT_EQ(location.ControllerDirectory("cpu"), c.cpu);
  EXPECT_EQ(location.ControllerDirectory("cpuset"), c.cpuset);
}

// The mount's root is cut from the group's path and the rest is put below the mount point:
// /kubepods/pod1/ctr seen through a mount of /kubepods/pod1 becomes /sys/fs/cgroup/ctr. The cut
// must fall between path components, which is why /kubepods/pod10 counts as outside that mount.
// With v1 the directory comes from the mount whose super options name the controller and the
// cgroup line that lists it, so co-mounted cpu,cpuacct serves "cpu" but leaves "cpuset" empty.
INSTANTIATE_TEST_SUITE_P(
    Table, Location,
    testing::Values(
        LocationCase{"HostV2", kV2Mounts, "0::/system.slice/load.service\n", Layout::kUnified,
                     "/sys/fs/cgroup/system.slice/load.service", "/sys/fs/cgroup", std::nullopt,
                     std::nullopt},
        LocationCase{"V2RootGroup", kV2Mounts, "0::/\n", Layout::kUnified, "/sys/fs/cgroup",
                     "/sys/fs/cgroup", std::nullopt, std::nullopt},
        // A container whose namespace root is its own group.
        LocationCase{"ContainerSeesItsGroupAsTheRoot",
                     "500 400 0:26 /kubepods/pod1 /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
                     "0::/kubepods/pod1/ctr\n", Layout::kUnified, "/sys/fs/cgroup/ctr",
                     "/sys/fs/cgroup", std::nullopt, std::nullopt},
        LocationCase{"GroupOutsideWhatTheMountShows",
                     "500 400 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
                     "0::/kubepods/pod10\n", Layout::kUnified, std::nullopt, "/sys/fs/cgroup",
                     std::nullopt, std::nullopt},
        LocationCase{"V2WithoutItsLine", kV2Mounts, "1:name=systemd:/x\n", Layout::kUnified,
                     std::nullopt, "/sys/fs/cgroup", std::nullopt, std::nullopt},
        // The last mount at /sys/fs/cgroup is the one on top.
        LocationCase{
            "TheLastMountOnTopCounts",
            std::string(kHybridMounts) + "60 32 0:50 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
            "2:cpu:/a\n0::/b\n", Layout::kUnified, "/sys/fs/cgroup/b", "/sys/fs/cgroup",
            std::nullopt, std::nullopt},
        LocationCase{"HybridTakesTheV1Controllers", kHybridMounts,
                     "4:cpuset:/pinned\n3:cpuacct:/\n2:cpu:/load/test\n0::/load/test\n",
                     Layout::kLegacy, std::nullopt, "", "/sys/fs/cgroup/cpu/load/test",
                     "/sys/fs/cgroup/cpuset/pinned"},
        LocationCase{"CoMountedControllers",
                     "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                     "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
                     "2:cpu,cpuacct:/a\n", Layout::kLegacy, std::nullopt, "",
                     "/sys/fs/cgroup/cpu,cpuacct/a", std::nullopt},
        LocationCase{"EscapedMountPoint",
                     "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                     "33 32 0:30 / /sys/fs/cgroup/my\\040cpu rw - cgroup cgroup rw,cpu\n",
                     "2:cpu:/a\n", Layout::kLegacy, std::nullopt, "", "/sys/fs/cgroup/my cpu/a",
                     std::nullopt},
        // A tmpfs that holds only a cgroup2 names no v1 controller.
        LocationCase{"TmpfsWithOnlyACgroup2",
                     "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                     "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,cpu\n",
                     "2:cpu:/a\n0::/a\n", Layout::kLegacy, std::nullopt, "", std::nullopt,
                     std::nullopt},
        LocationCase{"NothingAtTheCgroupRoot", "23 1 253:0 / / rw - ext4 /dev/vda rw\n", "0::/\n",
                     Layout::kUnknown, std::nullopt, "", std::nullopt, std::nullopt},
        LocationCase{"SomethingElseAtTheCgroupRoot",
                     "32 23 0:29 / /sys/fs/cgroup rw - ext4 /dev/vdb rw\n", "0::/\n",
                     Layout::kUnknown, std::nullopt, "", std::nullopt, std::nullopt}),
    support::CaseName<LocationCase>);

// Read below a root: the two files as a fixture holds them, and nothing
// located where either is missing.
TEST(LocateOwnCgroup, ReadsTheTwoFilesBelowTheRoot) {
  support::TempDir root;
  fs::create_directories(root.path() + "/proc/self");
  std::ofstream(root.path() + "/proc/self/mountinfo") << kV2Mounts;
  // Only mountinfo exists so far. A missing cgroup file makes the whole layout unknown, whereas
  // the row "V2WithoutItsLine" shows that a present file without the cgroup2 line keeps it
  // unified.
  EXPECT_EQ(LocateOwnCgroup(root.path()).layout(), Layout::kUnknown);
  std::ofstream(root.path() + "/proc/self/cgroup") << "0::/a\n";
  const CgroupLocation located = LocateOwnCgroup(root.path());
  EXPECT_EQ(located.layout(), Layout::kUnified);
  // The root serves only to find the two files; the directory that comes back does not include it.
  EXPECT_EQ(located.unified_directory(), "/sys/fs/cgroup/a");
  EXPECT_EQ(LocateOwnCgroup("/nonexistent-root").layout(), Layout::kUnknown);
}

// The kernel writes a tab in a path as \011 and a space as \040, so that spaces can separate the
// fields. The number of optional fields, here shared:5 and master:2, varies, and the lone "-"
// marks their end. A line that does not have this form is dropped without harm to the others.
TEST(ParseMountInfo, SkipsOptionalFieldsAndUnescapesPaths) {
  const std::vector<MountInfo> mounts = ParseMountInfo(
      "61 60 0:31 /a\\011b /sys/fs/cgroup/cpu\\040x rw shared:5 master:2 - cgroup cg "
      "rw,cpu,cpuacct\nbroken line\n");
  // Stops the test before mounts[0] is used on an empty vector.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].root, "/a\tb");
  EXPECT_EQ(mounts[0].mount_point, "/sys/fs/cgroup/cpu x");
  EXPECT_EQ(mounts[0].fs_type, "cgroup");
  // These are the options at the end of the line, after the source "cg", and not the mount's own
  // "rw" before the optional fields. A v1 mount names its controllers here.
  EXPECT_EQ(mounts[0].super_options, (std::vector<std::string>{"rw", "cpu", "cpuacct"}));
}

TEST(ParseCgroupMounts, KeepsControlGroupsAndWhatIsAtTheirRootOnly) {
  // Two lines that must go are put around the hybrid mounts. The last is the harder one: it lies
  // below /sys/fs/cgroup and has "cpu" among its options, but it is a tmpfs and not mounted at the
  // root itself.
  const std::string text = std::string("22 28 0:21 / /proc rw - proc proc rw\n") + kHybridMounts +
                           "50 23 0:40 / /sys/fs/cgroup/x\\040y rw - tmpfs tmpfs rw,cpu\n";
  std::vector<std::string> kept;
  for (const MountInfo& mount : ParseCgroupMounts(text)) {
    kept.push_back(mount.mount_point + " " + mount.fs_type);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"/sys/fs/cgroup tmpfs", "/sys/fs/cgroup/cpu cgroup",
                                            "/sys/fs/cgroup/cpuacct cgroup",
                                            "/sys/fs/cgroup/cpuset cgroup",
                                            "/sys/fs/cgroup/unified cgroup2"}));
  const std::vector<MountInfo> all = ParseMountInfo(text);
  // The full parser keeps all eight: the proc line, six from kHybridMounts and the added tmpfs.
  // The filter drops those two and one of the six.
  ASSERT_EQ(all.size(), 8u);
  const std::vector<MountInfo> cgroups = ParseCgroupMounts(text);
  ASSERT_EQ(cgroups.size(), 5u);
  // Index 1 of the filtered list and index 3 of the full one are the same cpu mount, so filtering
  // must not change the fields of what it keeps.
  EXPECT_EQ(cgroups[1].root, all[3].root);
  EXPECT_EQ(cgroups[1].super_options, all[3].super_options);
}

// Only the first two colons of a line separate fields; any later one belongs to the path, so
// "/a:b" stays whole.
TEST(ParseProcCgroup, KeepsColonsInThePath) {
  const std::vector<CgroupMembership> groups =
      ParseProcCgroup("2:cpu,cpuacct:/a:b\n0::/\n1:name=systemd:/x");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].controllers, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_EQ(groups[0].path, "/a:b");
  // The cgroup2 line has nothing between its colons, which must give an empty list and not a list
  // with one empty name.
  EXPECT_TRUE(groups[1].controllers.empty());
  // The last line has no newline at its end and is still read.
  EXPECT_EQ(groups[2].path, "/x");
}

}  // namespace
}  // namespace hestrovane::platform
