// CPU quotas of real control groups lower the processor count that the tool
// finds: the v1 cfs quota, and cgroup2's cpu.max once cgroup2 is mounted on
// /sys/fs/cgroup. The count is observed from outside through the warning line
// of `count 100000` and through the first `core` index refused.
//
// Every group and namespace made here is gone when a case ends: groups are
// emptied and removed by their guards, namespaces end with their last
// process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/cgroup_mounts.h"
#include "support/child_process.h"
#include "support/control_group.h"
#include "support/files.h"
#include "support/needs_root.h"
#include "support/observed_processor_count.h"
#include "support/proc_reader.h"
#include "support/text.h"

namespace hestrovane::it {
namespace {

using namespace support;

int AffinityCount() { return static_cast<int>(AllowedCpus().size()); }

/// The processor count under a CPU limit of `limit` (0: none), with the
/// affinity mask at start narrowed to `narrowed` CPUs (0: as this process
/// has it). A limit lowers the mask's count, and never raises it.
int ExpectedUnder(int limit, int narrowed = 0) {
  const int mask = narrowed > 0 ? narrowed : AffinityCount();
  return limit == 0 ? mask : std::min(mask, limit);
}

/// Narrows the tool's affinity mask at start to this process's first
/// `narrowed` CPUs; false when it has fewer.
bool NarrowTo(int narrowed, Spawn& spawn) {
  if (narrowed == 0) return true;
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < static_cast<size_t>(narrowed)) return false;
  spawn.cpus = std::vector<int>(cpus.begin(), cpus.begin() + narrowed);
  return true;
}

// ---------------------------------------------------------------- v1 quota

struct Quota {
  const char* name;
  const char* quota;
  const char* period;
  int limit;         // 0: none
  int narrowed = 0;  // CPUs in the affinity mask at start (0: all of this process's)
  friend void PrintTo(const Quota& row, std::ostream* os) { *os << row.name; }
};

class V1CpuQuota : public testing::TestWithParam<Quota> {};

TEST_P(V1CpuQuota, LowersTheProcessorCountOfAToolInTheGroup) {
  std::string why_not;
  const auto group = ControlGroup::V1("cpu", &why_not);
  if (!group) GTEST_SKIP() << why_not;
  ASSERT_TRUE(group->Set("cpu.cfs_period_us", GetParam().period));
  ASSERT_TRUE(group->Set("cpu.cfs_quota_us", GetParam().quota));
  Spawn spawn;
  if (!NarrowTo(GetParam().narrowed, spawn))
    GTEST_SKIP() << "needs " << GetParam().narrowed << " cores";
  spawn.join_cgroups = {group->procs()};
  const int expected = ExpectedUnder(GetParam().limit, GetParam().narrowed);
  EXPECT_EQ(ObservedProcessorCount(spawn), expected);
  ExpectCoreBound(spawn, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Quotas, V1CpuQuota,
    testing::Values(Quota{"OneAndAHalfCpusRoundUpToTwo", "150000", "100000", 2},
                    Quota{"WholeQuotientUnchanged", "300000", "100000", 3},
                    Quota{"QuotaEqualToPeriodIsOne", "100000", "100000", 1},
                    Quota{"QuotaBelowPeriodIsOne", "50000", "100000", 1},
                    Quota{"NoQuotaIsNoLimit", "-1", "100000", 0},
                    // Above the mask's count, as under taskset -c 0,1:
                    // the mask's two CPUs stay the count.
                    Quota{"TwentyCpusAboveANarrowedMaskLeaveTheMask", "2000000", "100000", 20, 2}),
    CaseName<Quota>);

// ---------------------------------------------------------------- v2

// Makes the started process see a cgroup2 hierarchy on /sys/fs/cgroup, in a
// mount namespace of its own; with `cpu_max` set, that text is the cpu.max
// of its group, from a file system laid over the group's directory there.
std::function<int()> PrivateCgroup2Mount(const std::string& group, const std::string& cpu_max) {
  return [group, cpu_max]() -> int {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) return errno;
    if (cpu_max.empty()) return 0;
    const std::string dir = "/sys/fs/cgroup" + group;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return errno;
    const int fd = open((dir + "/cpu.max").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const bool written =
        write(fd, cpu_max.data(), cpu_max.size()) == static_cast<ssize_t>(cpu_max.size());
    close(fd);
    return written ? 0 : EIO;
  };
}

// Whether a process may make its own mount namespace and mount cgroup2.
std::optional<std::string> CannotMountCgroup2Privately() {
  if (auto root = NeedsRoot()) return root;
  if (!V2Mount()) return "no cgroup2 hierarchy on this machine";
  const pid_t pid = fork();
  if (pid == 0) _exit(PrivateCgroup2Mount("", "")());
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return std::string("cannot mount cgroup2 in a private mount namespace: ") +
         std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
}

// Enables the cpu controller for the children of the cgroup2 root while a
// case runs, when the kernel offers it there; puts it back afterwards.
class V2CpuController {
 public:
  explicit V2CpuController(std::string* why_not) {
    const std::string root = V2Mount().value_or("");
    const std::string offered = ReadFile(root + "/cgroup.controllers");
    if (Occurrences(" " + Trim(offered) + " ", " cpu ") == 0) {
      *why_not =
          "the cpu controller is bound to a v1 hierarchy on this machine (the cgroup2 root "
          "offers \"" +
          Trim(offered) + "\"), so no cgroup2 group can have a cpu.max";
      return;
    }
    subtree_ = root + "/cgroup.subtree_control";
    const std::string enabled = ReadFile(subtree_);
    if (Occurrences(" " + Trim(enabled) + " ", " cpu ") == 0) {
      if (const int error = WriteFile(subtree_, "+cpu")) {
        *why_not = std::string("cannot enable the cgroup2 cpu controller: ") + std::strerror(error);
        return;
      }
      enabled_here_ = true;
    }
    available_ = true;
  }
  ~V2CpuController() {
    if (enabled_here_) WriteFile(subtree_, "-cpu");
  }
  V2CpuController(const V2CpuController&) = delete;
  V2CpuController& operator=(const V2CpuController&) = delete;
  bool available() const { return available_; }

 private:
  std::string subtree_;
  bool enabled_here_ = false;
  bool available_ = false;
};

// Where the group's cpu.max comes from. Where the kernel keeps its cpu
// controller in v1, the kernel's own cpu.max cannot exist under the cgroup2
// mount, so it is supplied as a plain file; membership, mount and file system
// type are still the kernel's own.
enum class CpuMaxFrom { kCpuController, kPlainFile };

struct CpuMax {
  const char* name;
  CpuMaxFrom from;
  const char* value;
  int limit;         // 0: none
  int narrowed = 0;  // CPUs in the affinity mask at start (0: all of this process's)
  friend void PrintTo(const CpuMax& row, std::ostream* os) { *os << row.name; }
};

class V2CpuMax : public testing::TestWithParam<CpuMax> {};

TEST_P(V2CpuMax, OfTheOwnGroupUnderTheCgroup2MountLowersTheProcessorCount) {
  const CpuMax& row = GetParam();
  if (auto why_not = CannotMountCgroup2Privately()) GTEST_SKIP() << *why_not;
  // The controller must be enabled before the group is made, and disabled
  // only after the group is gone.
  std::string why_not;
  std::optional<V2CpuController> controller;
  if (row.from == CpuMaxFrom::kCpuController) {
    controller.emplace(&why_not);
    if (!controller->available()) GTEST_SKIP() << why_not;
  }
  const auto group = ControlGroup::V2(&why_not);
  if (!group) GTEST_SKIP() << why_not;
  Spawn spawn;
  if (!NarrowTo(row.narrowed, spawn)) GTEST_SKIP() << "needs " << row.narrowed << " cores";
  spawn.join_cgroups = {group->procs()};
  if (row.from == CpuMaxFrom::kCpuController) {
    ASSERT_TRUE(group->Set("cpu.max", row.value));
    spawn.before_exec = PrivateCgroup2Mount(group->relative(), "");
  } else {
    spawn.before_exec = PrivateCgroup2Mount(group->relative(), row.value);
  }
  EXPECT_EQ(ObservedProcessorCount(spawn), ExpectedUnder(row.limit, row.narrowed));
  ExpectCoreBound(spawn, ExpectedUnder(row.limit, row.narrowed));
}

constexpr auto kController = CpuMaxFrom::kCpuController;
constexpr auto kFile = CpuMaxFrom::kPlainFile;

INSTANTIATE_TEST_SUITE_P(
    Limits, V2CpuMax,
    testing::Values(CpuMax{"TwoCpus", kController, "200000 100000\n", 2},
                    CpuMax{"OneAndAQuarterCpusRoundUpToTwo", kController, "125000 100000\n", 2},
                    CpuMax{"MaxIsNoLimit", kController, "max 100000\n", 0},
                    CpuMax{"TwoCpusFromAFile", kFile, "200000 100000\n", 2},
                    CpuMax{"OneAndAQuarterCpusFromAFileRoundUpToTwo", kFile, "125000 100000\n", 2},
                    CpuMax{"MaxFromAFileIsNoLimit", kFile, "max 100000\n", 0},
                    // Above the mask's count, as under taskset -c 0,1: the
                    // mask's two CPUs stay the count.
                    CpuMax{"TwentyCpusAboveANarrowedMaskLeaveTheMask", kController,
                           "2000000 100000\n", 20, 2},
                    CpuMax{"TwentyCpusFromAFileAboveANarrowedMaskLeaveTheMask", kFile,
                           "2000000 100000\n", 20, 2}),
    CaseName<CpuMax>);

TEST(V2Hierarchy, ReplacesTheV1QuotaOnceCgroup2IsMountedOnSysFsCgroup) {
  if (auto why_not = CannotMountCgroup2Privately()) GTEST_SKIP() << *why_not;
  std::string why_not;
  const auto quota = ControlGroup::V1("cpu", &why_not);
  if (!quota) GTEST_SKIP() << why_not;
  const auto group = ControlGroup::V2(&why_not);
  if (!group) GTEST_SKIP() << why_not;
  if (AffinityCount() < 2) GTEST_SKIP() << "needs 2 cores to tell a limit of 1 from none";
  ASSERT_TRUE(quota->Set("cpu.cfs_period_us", "100000"));
  ASSERT_TRUE(quota->Set("cpu.cfs_quota_us", "50000"));
  Spawn spawn;
  spawn.join_cgroups = {quota->procs(), group->procs()};
  // Without cgroup2 on /sys/fs/cgroup the v1 quota counts...
  EXPECT_EQ(ObservedProcessorCount(spawn), 1);
  // ... with it, only the cgroup2 group does, and it has no CPU limit.
  spawn.before_exec = PrivateCgroup2Mount(group->relative(), "");
  EXPECT_EQ(ObservedProcessorCount(spawn), AffinityCount());
}

}  // namespace
}  // namespace hestrovane::it
