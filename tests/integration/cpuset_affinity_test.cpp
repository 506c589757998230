// The tool under a narrowed set of CPUs: a v1 cpuset that excludes the low
// CPUs lowers the processor count and makes the pinning of the low indices
// fail, and a narrowed affinity mask lowers the count while indices stay CPU
// numbers, also the CPU numbers from 64 up that the 64-bit mask cannot name.
//
// Every group made here is emptied and removed by its guard when a case ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/control_group.h"
#include "support/exit_watcher.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/text.h"

namespace hestrovane::it {
namespace {

using namespace support;

std::string CpuList(const std::vector<int>& cpus) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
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
  EXPECT_EQ(run.err.rfind(kFailureReportStart, 0), 0u) << run.err;
  EXPECT_NE(run.err.find(std::strerror(EINVAL)), std::string::npos) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
}

TEST_F(UpperHalfCpuset, CountAllWorkersEachAbortAndTheLauncherSaysSo) {
  std::string why_not;
  auto exits = ExitWatcher::Open(&why_not);
  spawn_.args = {"count", "all"};
  ChildProcess launcher(spawn_);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still waits";
  // The run loaded nothing: 3, not the 0 of a run ended from outside.
  EXPECT_TRUE(ExitedWith(*status, kWorkerFailedStatus)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  // One report from each worker, on the standard error they share.
  EXPECT_EQ(Occurrences(launcher.err(), kFailureReportStart), static_cast<size_t>(size_))
      << launcher.err();
  EXPECT_EQ(Occurrences(launcher.err(), std::strerror(EINVAL)), static_cast<size_t>(size_));
  if (!exits) {
    std::cerr << "how each worker ended is not checked: " << why_not << "\n";
    return;
  }
  // Its workers are the first processes it made; a sanitizer runtime may
  // make more of its own when the launcher exits.
  auto workers = exits->ForkedBy(launcher.pid(), static_cast<size_t>(size_));
  if (workers.size() < static_cast<size_t>(size_) && exits->lost()) {
    std::cerr << "how each worker ended is not checked: events were dropped under load\n";
    return;
  }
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

// ---------------------------------------------------------------- CPU 64 and up

// The 64-bit mask names CPUs 0 to 63 only. An index above them still pins
// to the CPU with its number: the whole CPU set goes to the kernel, and a
// set cut to the mask's 8 bytes would hold no CPU and be refused.
TEST(HighCpuNumber, IndexOfSixtyFourOrMorePinsToTheCpuWithThatNumber) {
  const std::vector<int> cpus = AllowedCpus();
  const int count = BaselineProcessorCount();
  std::vector<int> indices;
  for (const int cpu : {64, cpus.empty() ? 0 : cpus.back()}) {
    const bool allowed = std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
    if (cpu >= 64 && cpu < count && allowed) indices.push_back(cpu);
  }
  if (indices.empty()) {
    GTEST_SKIP() << "needs CPU 64 or above among its " << cpus.size()
                 << " CPUs and a processor count above 64 (it is " << count << ")";
  }
  for (const int index : indices) {
    Spawn spawn;
    spawn.args = {"core", std::to_string(index)};
    ChildProcess core(spawn);
    EXPECT_TRUE(WaitUntil([&] { return CpusAllowed(core.pid()) == CpuListOf(index); }))
        << "core " << index << " runs on " << CpusAllowed(core.pid()).value_or("?");
    EXPECT_FALSE(core.HasEnded()) << core.err();
  }
}

}  // namespace
}  // namespace hestrovane::it
