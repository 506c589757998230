// The CPUs a run may use: the cpuset of its control group, found as the
// processor count finds its quota, in fixtures of real mountinfo layouts,
// and narrowed by the affinity mask.

#include "platform/run_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// A container that sees its own group as the root of the hierarchy.
constexpr const char* kContainerMounts =
    "500 400 0:26 /kubepods/pod1 /sys/fs/cgroup ro,nosuid,relatime - cgroup2 cgroup2 rw\n";

// One fixture: the two /proc/self texts, further files by absolute path, and the CPUs expected. No
// value in cpus means that no usable cpuset is found, which differs from an empty one.
struct CpusetCase {
  std::string name;
  std::string mountinfo;
  std::string cgroup;
  std::map<std::string, std::string> files;  // below the fixture's root
  std::optional<std::vector<int>> cpus;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const CpusetCase& c) { return out << c.name; }

class Cpuset : public testing::TestWithParam<CpusetCase> {};

TEST_P(Cpuset, IsTheGroupsEffectiveSet) {
  const CpusetCase& c = GetParam();
  support::TempDir root;
  // A copy, since the parameter is const and the two /proc/self files have to join the row's own.
  std::map<std::string, std::string> files = c.files;
  files["/proc/self/mountinfo"] = c.mountinfo;
  files["/proc/self/cgroup"] = c.cgroup;
  for (const auto& [path, text] : files) {
    // The strings are joined with + because the keys start with a slash: the / operator of
    // std::filesystem would drop the root before such a path and point at the real /proc and /sys.
    fs::create_directories(fs::path(root.path() + path).parent_path());
    std::ofstream(root.path() + path) << text;
  }
  EXPECT_EQ(CgroupCpusetCpus(root.path()), c.cpus);
}

// A group's own file wins over its ancestors', and without one the nearest ancestor's counts: 4-5
// from system.slice, not 0-7 from the root. In V2Container the mount's root is the process's own
// group, so the file lies directly at the mount point. The v1 row reads cpuset.effective_cpus
// below the cpuset mount, with the path from the cpuset line. An unreadable list gives no value
// rather than an empty set.
INSTANTIATE_TEST_SUITE_P(
    Table, Cpuset,
    testing::Values(
        CpusetCase{"V2Group",
                   kV2Mounts,
                   "0::/system.slice/load.service\n",
                   {{"/sys/fs/cgroup/system.slice/load.service/cpuset.cpus.effective", "0,2-3\n"},
                    {"/sys/fs/cgroup/cpuset.cpus.effective", "0-7\n"}},
                   std::vector<int>{0, 2, 3}},
        CpusetCase{"V2NearestAncestorWithTheController",
                   kV2Mounts,
                   "0::/system.slice/load.service\n",
                   {{"/sys/fs/cgroup/system.slice/cpuset.cpus.effective", "4-5\n"},
                    {"/sys/fs/cgroup/cpuset.cpus.effective", "0-7\n"}},
                   std::vector<int>{4, 5}},
        CpusetCase{"V2RootOnly",
                   kV2Mounts,
                   "0::/\n",
                   {{"/sys/fs/cgroup/cpuset.cpus.effective", "0-3\n"}},
                   std::vector<int>{0, 1, 2, 3}},
        CpusetCase{"V2Container",
                   kContainerMounts,
                   "0::/kubepods/pod1\n",
                   {{"/sys/fs/cgroup/cpuset.cpus.effective", "2,4\n"}},
                   std::vector<int>{2, 4}},
        CpusetCase{"V2NoFileAnywhere", kV2Mounts, "0::/a\n", {}, std::nullopt},
        CpusetCase{"V1Cpuset",
                   kHybridMounts,
                   "4:cpuset:/load\n2:cpu:/\n0::/\n",
                   {{"/sys/fs/cgroup/cpuset/load/cpuset.effective_cpus", "1-2\n"}},
                   std::vector<int>{1, 2}},
        CpusetCase{"V1WithoutCpuset", kHybridMounts, "2:cpu:/\n0::/\n", {}, std::nullopt},
        CpusetCase{"UnreadableList",
                   kV2Mounts,
                   "0::/\n",
                   {{"/sys/fs/cgroup/cpuset.cpus.effective", "zero\n"}},
                   std::nullopt},
        CpusetCase{
            "NoCgroupMount", "23 1 253:0 / / rw - ext4 /dev/vda rw\n", "0::/\n", {}, std::nullopt}),
    support::CaseName<CpusetCase>);

// The mask is read here straight from the kernel and compared as an ascending list. The empty
// directory has no mountinfo, so no cpuset is found and the mask passes through whole.
TEST(RunCpus, AreTheAffinityMaskWhereNoCpusetNarrowsIt) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> mask;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mask.push_back(static_cast<int>(cpu));
  }
  EXPECT_EQ(OwnAffinityCpus(), mask);
  support::TempDir empty;
  EXPECT_EQ(RunCpus(empty.path()), mask);
}

TEST(RunCpus, AreNarrowedToTheCpuset) {
  const std::vector<int> mask = OwnAffinityCpus();
  // Needed before back(), which is undefined on an empty vector.
  ASSERT_FALSE(mask.empty());
  support::TempDir root;
  // The cpuset is built from this machine's mask, so the test does not depend on its CPU count.
  // With a mask of 0 to 3 the file says "3,9999" and the result is 3 alone: CPU 9999 lies beyond
  // what the mask can hold, so it shows that the two sets are intersected and the cpuset is not
  // returned as it stands.
  const std::map<std::string, std::string> files = {
      {"/proc/self/mountinfo", kV2Mounts},
      {"/proc/self/cgroup", "0::/\n"},
      {"/sys/fs/cgroup/cpuset.cpus.effective", std::to_string(mask.back()) + ",9999\n"}};
  for (const auto& [path, text] : files) {
    fs::create_directories(fs::path(root.path() + path).parent_path());
    std::ofstream(root.path() + path) << text;
  }
  EXPECT_EQ(RunCpus(root.path()), std::vector<int>{mask.back()});
}

}  // namespace
}  // namespace hestrovane::platform
