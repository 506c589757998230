// The tool inside real control groups and under a narrowed affinity mask:
// CPU quotas (v1 and v2) lower the processor count, a cpuset that excludes
// the low CPUs makes their pinning fail, and a process limit stops a
// launcher in the middle of its starts. The processor count is observed from
// outside through the warning line of `count 100000` and through which
// `core` indices are accepted.
//
// Every group and namespace made here is gone when a case ends: groups are
// emptied and removed by their guards, namespaces end with their last
// process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "kernel_fixtures.h"
#include "proc_view.h"

namespace hestrovane::it {
namespace {

const std::string kNoCore = "No valid core, exit.\n";

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

int AffinityCount() { return static_cast<int>(AllowedCpus().size()); }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Checks that `core {count}` is refused where the processor count is `count`.
void ExpectCoreBound(Spawn spawn, int count) {
  spawn.args = {"core", std::to_string(count)};
  const Finished refused = RunToEnd(spawn, 10s);
  ASSERT_TRUE(refused.status);
  EXPECT_TRUE(ExitedWith(*refused.status, 254)) << DescribeStatus(*refused.status);
  EXPECT_EQ(refused.out, kNoCore);
}

// ---------------------------------------------------------------- v1 quota

struct Quota {
  const char* name;
  const char* quota;
  const char* period;
  int limit;  // 0: none
  friend void PrintTo(const Quota& row, std::ostream* os) { *os << row.name; }
};

class V1CpuQuota : public testing::TestWithParam<Quota> {};

TEST_P(V1CpuQuota, LowersTheProcessorCountOfAToolInTheGroup) {
  std::string why_not;
  const auto group = ControlGroup::V1("cpu", &why_not);
  if (!group) GTEST_SKIP() << why_not;
  ASSERT_TRUE(group->Set("cpu.cfs_period_us", GetParam().period));
  ASSERT_TRUE(group->Set("cpu.cfs_quota_us", GetParam().quota));
  const int expected =
      GetParam().limit == 0 ? AffinityCount() : std::min(AffinityCount(), GetParam().limit);
  Spawn spawn;
  spawn.join_cgroups = {group->procs()};
  EXPECT_EQ(ObservedProcessorCount(spawn), expected);
  ExpectCoreBound(spawn, expected);
}

INSTANTIATE_TEST_SUITE_P(Quotas, V1CpuQuota,
                         testing::Values(Quota{"OneAndAHalfCpusRoundUpToTwo", "150000", "100000",
                                               2},
                                         Quota{"WholeQuotientUnchanged", "300000", "100000", 3},
                                         Quota{"QuotaEqualToPeriodIsOne", "100000", "100000", 1},
                                         Quota{"QuotaBelowPeriodIsOne", "50000", "100000", 1},
                                         Quota{"NoQuotaIsNoLimit", "-1", "100000", 0}),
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

struct CpuMax {
  const char* name;
  const char* value;
  int limit;  // 0: none
  friend void PrintTo(const CpuMax& row, std::ostream* os) { *os << row.name; }
};

const auto kCpuMaxRows =
    testing::Values(CpuMax{"TwoCpus", "200000 100000\n", 2},
                    CpuMax{"OneAndAQuarterCpusRoundUpToTwo", "125000 100000\n", 2},
                    CpuMax{"MaxIsNoLimit", "max 100000\n", 0});

int ExpectedFor(const CpuMax& row) {
  return row.limit == 0 ? AffinityCount() : std::min(AffinityCount(), row.limit);
}

class V2CpuMax : public testing::TestWithParam<CpuMax> {};

TEST_P(V2CpuMax, OfTheKernelsCpuControllerLowersTheProcessorCount) {
  if (auto why_not = CannotMountCgroup2Privately()) GTEST_SKIP() << *why_not;
  // The controller must be enabled before the group is made, and disabled
  // only after the group is gone.
  std::string why_not;
  V2CpuController controller(&why_not);
  if (!controller.available()) GTEST_SKIP() << why_not;
  const auto group = ControlGroup::V2(&why_not);
  if (!group) GTEST_SKIP() << why_not;
  ASSERT_TRUE(group->Set("cpu.max", GetParam().value));
  Spawn spawn;
  spawn.join_cgroups = {group->procs()};
  spawn.before_exec = PrivateCgroup2Mount(group->relative(), "");
  EXPECT_EQ(ObservedProcessorCount(spawn), ExpectedFor(GetParam()));
  ExpectCoreBound(spawn, ExpectedFor(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Limits, V2CpuMax, kCpuMaxRows, CaseName<CpuMax>);

// Where the kernel keeps its cpu controller in v1, the group's cpu.max under
// the cgroup2 mount is supplied as a plain file; membership, mount and file
// system type are still the kernel's own.
class V2CpuMaxFile : public testing::TestWithParam<CpuMax> {};

TEST_P(V2CpuMaxFile, IsReadFromTheOwnGroupUnderTheCgroup2Mount) {
  if (auto why_not = CannotMountCgroup2Privately()) GTEST_SKIP() << *why_not;
  std::string why_not;
  const auto group = ControlGroup::V2(&why_not);
  if (!group) GTEST_SKIP() << why_not;
  Spawn spawn;
  spawn.join_cgroups = {group->procs()};
  spawn.before_exec = PrivateCgroup2Mount(group->relative(), GetParam().value);
  EXPECT_EQ(ObservedProcessorCount(spawn), ExpectedFor(GetParam()));
  ExpectCoreBound(spawn, ExpectedFor(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Limits, V2CpuMaxFile, kCpuMaxRows, CaseName<CpuMax>);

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

// ---------------------------------------------------------------- cpuset

// A v1 cpuset group that permits only the upper half of the CPUs, all of
// them numbered at or above the size of the set: the indices 0 .. size - 1
// that the tool accepts name CPUs that the group does not permit.
class UpperHalfCpuset : public testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs 2 cores";
    size_ = static_cast<int>(cpus.size() / 2);
    upper_.assign(cpus.end() - size_, cpus.end());
    if (upper_.front() < size_) GTEST_SKIP() << "the CPU numbers have gaps";
    group_ = ControlGroup::V1("cpuset", &why_not);
    if (!group_) GTEST_SKIP() << why_not;
    ASSERT_TRUE(group_->Set("cpuset.cpus", CpuList(upper_)));
    ASSERT_TRUE(
        group_->Set("cpuset.mems", Trim(ReadFile(group_->hierarchy_root() + "/cpuset.mems"))));
    spawn_.join_cgroups = {group_->procs()};
  }

  int size_ = 0;
  std::vector<int> upper_;
  std::unique_ptr<ControlGroup> group_;
  Spawn spawn_;
};

TEST_F(UpperHalfCpuset, ProcessorCountIsTheSizeOfTheSet) {
  EXPECT_EQ(ObservedProcessorCount(spawn_), std::min(size_, BaselineProcessorCount()));
  // The CPU numbers that the set holds are no valid indices.
  ExpectCoreBound(spawn_, std::min(size_, BaselineProcessorCount()));
}

TEST_F(UpperHalfCpuset, CoreZeroIsRefusedByTheKernelAndAbortsWithTheReport) {
  spawn_.args = {"core", "0"};
  const Finished run = RunToEnd(spawn_);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(KilledBy(*run.status, SIGABRT)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Unhandled Exception: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(std::strerror(EINVAL)), std::string::npos) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
}

TEST_F(UpperHalfCpuset, CountAllWorkersEachAbortAndTheLauncherExitsZero) {
  std::string why_not;
  auto exits = ExitWatcher::Open(&why_not);
  spawn_.args = {"count", "all"};
  ChildProcess launcher(spawn_);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still waits";
  EXPECT_TRUE(ExitedWith(*status, 0)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  // One report from each worker, on the standard error they share.
  EXPECT_EQ(Occurrences(launcher.err(), "Unhandled Exception: "), static_cast<size_t>(size_))
      << launcher.err();
  EXPECT_EQ(Occurrences(launcher.err(), std::strerror(EINVAL)), static_cast<size_t>(size_));
  if (!exits) {
    std::cerr << "how each worker ended is not checked: " << why_not << "\n";
    return;
  }
  // Its workers are the first processes it made; a sanitizer runtime may
  // make more of its own when the launcher exits.
  auto workers = exits->ForkedBy(launcher.pid(), static_cast<size_t>(size_));
  ASSERT_GE(workers.size(), static_cast<size_t>(size_));
  workers.resize(static_cast<size_t>(size_));
  const auto ends = exits->WaitFor(workers);
  for (pid_t worker : workers) {
    if (ends.count(worker) == 0 && exits->lost()) continue;  // dropped under load
    ASSERT_EQ(ends.count(worker), 1u);
    EXPECT_TRUE(KilledBy(ends.at(worker), SIGABRT)) << DescribeStatus(ends.at(worker));
  }
}

// ---------------------------------------------------------------- affinity

class NarrowedAffinity : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs 2 cores";
    if (cpus.front() != 0) GTEST_SKIP() << "CPU 0 is not available to this process";
    const size_t half = cpus.size() / 2;
    spawn_.cpus = std::vector<int>(cpus.end() - static_cast<long>(half), cpus.end());
    // A limit of this process's own control group lowers it further.
    count_ = std::min(static_cast<int>(half), BaselineProcessorCount());
  }
  Spawn spawn_;
  int count_ = 0;
};

TEST_F(NarrowedAffinity, ProcessorCountFollowsTheMask) {
  EXPECT_EQ(ObservedProcessorCount(spawn_), count_);
  ExpectCoreBound(spawn_, count_);
}

TEST_F(NarrowedAffinity, IndexIsTheCpuNumberNotThePositionInTheMask) {
  for (int index : {0, count_ - 1}) {
    spawn_.args = {"core", std::to_string(index)};
    ChildProcess core(spawn_);
    EXPECT_TRUE(WaitUntil([&] { return CpusAllowed(core.pid()) == CpuListOf(index); }))
        << "core " << index << " runs on " << CpusAllowed(core.pid()).value_or("?");
    EXPECT_FALSE(core.HasEnded()) << core.err();
  }
}

// ---------------------------------------------------------------- process limit

TEST(ProcessLimit, ThirdOfFiveStartsFailsAndTheTwoStartedWorkersRunOn) {
  std::string why_not;
  const auto group = ControlGroup::V1("pids", &why_not);
  if (!group) GTEST_SKIP() << why_not;
  TempDir work;
  Spawn spawn;
  spawn.cwd = work.path();
  spawn.join_cgroups = {group->procs()};

  // The tasks of a launcher with two running workers set the limit.
  std::string tasks;
  {
    spawn.args = {"cores", "0", "0"};
    ChildProcess probe(spawn);
    ASSERT_EQ(WaitForWorkers(probe.pid(), 2).size(), 2u);
    tasks = Trim(ReadFile(group->File("pids.current")));
  }
  ASSERT_TRUE(WaitUntil([&] { return group->Members().empty(); }));
  ASSERT_TRUE(group->Set("pids.max", tasks));

  spawn.args = {"cores", "0", "0", "0", "0", "0"};
  ChildProcess launcher(spawn);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still runs";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  char tool[PATH_MAX];
  ASSERT_NE(realpath(ToolPath().c_str(), tool), nullptr);
  const std::string found =
      std::string(tool).substr(0, std::string(tool).rfind('/')) + "/Hestrovane";
  const std::string message = "An error occurred trying to start process '" + found +
                              "' with working directory '" + work.path() + "'. " +
                              std::strerror(EAGAIN);
  EXPECT_EQ(launcher.err().rfind("Unhandled Exception: ", 0), 0u) << launcher.err();
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin\n  " << launcher.err();

  const std::vector<pid_t> left = group->Members();
  ASSERT_EQ(left.size(), 2u) << "the workers started before the failure";
  for (pid_t worker : left) {
    EXPECT_EQ(Cmdline(worker), (std::vector<std::string>{"Hestrovane", "core", "0"}));
    EXPECT_FALSE(HasEnded(worker));
    EXPECT_TRUE(ConsumesCpu(worker, 5));
  }
}

}  // namespace
}  // namespace hestrovane::it
