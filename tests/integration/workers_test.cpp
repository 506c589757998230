// The commands that keep cores busy: `core` pins its own process and burns;
// `count` and `cores` start one worker per index ("Hestrovane core I", pinned
// to CPU I, in the launcher's process group) and wait for all of them.

#include "support/workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/exit_watcher.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/temp_dir.h"

namespace hestrovane::it {
namespace {

using namespace support;

// ---------------------------------------------------------------- core

struct Pinning {
  const char* name;
  std::vector<std::string> args;  // "{last}" stands for processor count - 1
  int cpu;                        // -1: the last CPU
  friend void PrintTo(const Pinning& row, std::ostream* os) { *os << row.name; }
};

class CoreCommand : public testing::TestWithParam<Pinning> {};

TEST_P(CoreCommand, PinsItsOwnProcessToTheCpuOfTheIndexAndKeepsItBusy) {
  const int n = BaselineProcessorCount();
  ASSERT_GT(n, 0);
  const Pinning& row = GetParam();
  const int cpu = row.cpu < 0 ? n - 1 : row.cpu;
  if (const auto why = WhyUnusable({cpu})) GTEST_SKIP() << *why;
  Spawn spawn;
  for (const std::string& arg : row.args)
    spawn.args.push_back(arg == "{last}" ? std::to_string(n - 1) : arg);

  ChildProcess child(spawn);
  ASSERT_TRUE(WaitUntil([&] { return CpusAllowed(child.pid()) == CpuListOf(cpu); }))
      << "Cpus_allowed_list is " << CpusAllowed(child.pid()).value_or("?");
  const CpuWatch watch = WatchCpu(child.pid(), cpu);
  EXPECT_TRUE(watch.Computed()) << "the pinned process does not compute: " << watch.Describe();
  // It does the work itself: no worker, no output, and it goes on.
  EXPECT_EQ(LiveGroupMembers(child.pid()), std::vector<pid_t>{child.pid()});
  child.Pump();
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(child.err(), "");
  EXPECT_FALSE(child.HasEnded());
}

INSTANTIATE_TEST_SUITE_P(Index, CoreCommand,
                         testing::Values(Pinning{"Zero", {"core", "0"}, 0},
                                         Pinning{"CapitalsSignAndBlanks", {"CoRe", " +01 "}, 1},
                                         Pinning{"LastCpu", {"core", "{last}"}, -1}),
                         CaseName<Pinning>);

// ---------------------------------------------------------------- launchers

// `count` loads the indices from 0, which must then all be usable; a `cores`
// row takes its indices from the usable ones, so that it runs in any CPU set
// that has enough of them.
struct Launch {
  const char* name;
  std::vector<std::string> args;  // "{n}" / "{n+1}": the processor count / one more;
                                  // "{u0}", "{u1}": the first / second usable index
  size_t min_cores;               // processor count, or usable indices for "{u0}" rows
  std::string out;                // "{n}" / "{n+1}" as in args
  std::vector<int> indices;       // empty: 0 .. processor count - 1; in "{u0}" rows,
                                  // positions among the usable indices
  friend void PrintTo(const Launch& row, std::ostream* os) { *os << row.name; }
};

class Launcher : public testing::TestWithParam<Launch> {};

TEST_P(Launcher, StartsOnePinnedWorkerPerIndexInOrderAndWaits) {
  const int n = BaselineProcessorCount();
  ASSERT_GT(n, 0);
  const Launch& row = GetParam();
  if (static_cast<size_t>(n) < row.min_cores) {
    GTEST_SKIP() << "needs " << row.min_cores << " cores, the processor count is " << n;
  }
  const bool from_usable = std::find(row.args.begin(), row.args.end(), "{u0}") != row.args.end();
  const std::vector<int> usable = UsableIndices();
  std::vector<int> expected;
  if (from_usable) {
    SKIP_UNLESS_USABLE_INDICES(row.min_cores);
    for (const int position : row.indices)
      expected.push_back(usable[static_cast<size_t>(position)]);
  } else {
    expected = row.indices;
    if (expected.empty()) {
      for (int i = 0; i < n; ++i) expected.push_back(i);
    }
    if (const auto why = WhyUnusable(expected)) GTEST_SKIP() << *why;
  }
  TempDir work;
  Spawn spawn;
  spawn.cwd = work.path();
  for (const std::string& arg : row.args) {
    spawn.args.push_back(Fill(arg, {{"{n+1}", std::to_string(n + 1)},
                                    {"{n}", std::to_string(n)},
                                    {"{u0}", usable.empty() ? "" : std::to_string(usable[0])},
                                    {"{u1}", usable.size() < 2 ? "" : std::to_string(usable[1])}}));
  }

  ChildProcess launcher(spawn);
  const std::vector<Worker> workers = WaitForWorkers(launcher.pid(), expected.size());
  ASSERT_EQ(workers.size(), expected.size())
      << "workers seen: " << WorkersOf(launcher.pid()).size();
  std::vector<int> started;
  for (const Worker& worker : workers) {
    started.push_back(worker.index);
    EXPECT_EQ(Cmdline(worker.pid), WorkerArgv(worker.index));
    EXPECT_EQ(CpusAllowed(worker.pid), CpuListOf(worker.index));
    const auto stat = ReadStat(worker.pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pgrp, launcher.pid()) << "a worker left the launcher's process group";
    EXPECT_EQ(ExecutableOf(worker.pid), ExecutableOf(launcher.pid()));
  }
  // Start order is told by pid, unless the pid numbers wrapped meanwhile.
  const bool pids_ascend_from_launcher = std::all_of(
      workers.begin(), workers.end(), [&](const Worker& w) { return w.pid > launcher.pid(); });
  if (pids_ascend_from_launcher) {
    EXPECT_EQ(started, expected) << "indices in start order";
  } else {
    std::sort(started.begin(), started.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(started, expected);
  }
  // It starts every worker before its first wait: once it sleeps in that
  // wait, there are no more workers than indices.
  EXPECT_TRUE(WaitUntil([&] { return BlockedInWait(launcher.pid()); }))
      << "the launcher does not wait for its workers";
  EXPECT_EQ(WorkersOf(launcher.pid()).size(), workers.size());
  EXPECT_FALSE(launcher.HasEnded());
  launcher.Pump();
  EXPECT_EQ(launcher.out(), Fill(row.out, n));
  EXPECT_EQ(launcher.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Launcher,
    testing::Values(
        Launch{"CountTwo", {"count", "2"}, 2, "", {0, 1}},
        Launch{"CountAll", {"count", "aLL"}, 1, "", {}},
        Launch{"CountAboveTheProcessorCountWarnsAndUsesIt",
               {"count", "+0{n+1}"},
               1,
               CoreLimitLine("{n}", "{n+1}"),
               {}},
        Launch{"CountEqualToTheProcessorCountWithoutWarning", {"count", "{n}"}, 1, "", {}},
        Launch{
            "CoresInArgumentOrderWithRepeats", {"cores", "{u1}", "{u0}", "{u1}"}, 2, "", {1, 0, 1}},
        Launch{"CoresSkipInvalidArgumentsWithIgnoreLines",
               {"Cores", "x", "{u0}", "{n}", "{u0}"},
               1,
               IgnoredLine("x") + IgnoredLine("{n}"),
               {0, 0}}),
    CaseName<Launch>);

TEST(Launcher, WorkersInheritTheWorkingDirectoryEnvironmentAndStreams) {
  TempDir work;
  Spawn spawn;
  spawn.cwd = work.path();
  spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HESTROVANE_IT_MARK=x y"};
  SKIP_UNLESS_USABLE_INDICES(1);
  spawn.args = {"cores", std::to_string(UsableIndices().front())};
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 1);
  ASSERT_EQ(workers.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(workers[0].pid);
  char cwd[4096] = {};
  ASSERT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_EQ(std::string(cwd), work.path());
  EXPECT_EQ(ReadFile(proc + "/environ"),
            std::string("PATH=/usr/bin:/bin\0HESTROVANE_IT_MARK=x y\0", 42));
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
    char mine[256] = {}, theirs[256] = {};
    readlink(("/proc/" + std::to_string(launcher.pid()) + fd).c_str(), mine, sizeof mine - 1);
    readlink((proc + fd).c_str(), theirs, sizeof theirs - 1);
    EXPECT_STREQ(theirs, mine) << "descriptor " << fd;
  }
}

// ---------------------------------------------------------------- waiting

struct KillOrder {
  const char* name;
  std::vector<size_t> order;  // positions in start order
  friend void PrintTo(const KillOrder& row, std::ostream* os) { *os << row.name; }
};

class LauncherWaits : public testing::TestWithParam<KillOrder> {};

// 'Z' while the worker has ended and waits to be collected; nullopt once its
// launcher has collected it (gone from /proc).
std::optional<char> StateOf(pid_t pid) {
  const auto stat = ReadStat(pid);
  if (!stat) return std::nullopt;
  return stat->state;
}

TEST_P(LauncherWaits, UntilEveryWorkerHasEndedThenExitsZero) {
  const int n = BaselineProcessorCount();
  ASSERT_GT(n, 0);
  SKIP_UNLESS_USABLE_INDICES(1);
  const std::vector<int> usable = UsableIndices();
  Spawn spawn;
  spawn.args = {"cores"};
  for (size_t i = 0; i < 3; ++i) spawn.args.push_back(std::to_string(usable[i % usable.size()]));
  std::string why_not;
  const auto exits = ExitWatcher::Open(&why_not);
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 3);
  ASSERT_EQ(workers.size(), 3u);

  // The launcher waits in start order, each end collected by its own wait:
  // a worker that has ended stays a zombie while an earlier one still runs,
  // and is collected as soon as every earlier one has ended.
  const auto& order = GetParam().order;
  std::vector<bool> ended(workers.size(), false);
  for (size_t k = 0; k < order.size(); ++k) {
    const pid_t worker = workers[order[k]].pid;
    ASSERT_EQ(kill(worker, k % 2 == 0 ? SIGKILL : SIGTERM), 0);
    ended[order[k]] = true;
    if (k + 1 == order.size()) break;
    // Whatever the launcher does about the end, it has done once it sleeps
    // in its wait again.
    ASSERT_TRUE(LauncherDealtWithEnd(launcher.pid(), worker, exits.get()));
    for (size_t i = 0; i < workers.size(); ++i) {
      if (!ended[i]) continue;
      const bool earlier_runs = std::find(ended.begin(), ended.begin() + static_cast<long>(i),
                                          false) != ended.begin() + static_cast<long>(i);
      if (earlier_runs) {
        EXPECT_EQ(StateOf(workers[i].pid), 'Z')
            << "worker " << i << " was collected before an earlier worker ended";
      } else {
        EXPECT_TRUE(WaitUntil([&] { return !StateOf(workers[i].pid); }))
            << "worker " << i << " is left uncollected after every earlier worker ended";
      }
    }
    EXPECT_FALSE(launcher.HasEnded())
        << "the launcher ended with " << order.size() - k - 1 << " worker(s) still running";
  }
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still waits after every worker ended";
  EXPECT_TRUE(ExitedWith(*status, 0)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  EXPECT_EQ(launcher.err(), "");
  // Its waits collected every worker: one left uncollected would now be a
  // zombie child of this process.
  for (const Worker& w : workers) {
    int worker_status = 0;
    EXPECT_EQ(waitpid(w.pid, &worker_status, WNOHANG), -1)
        << "worker " << w.index << " left uncollected";
  }
}

INSTANTIATE_TEST_SUITE_P(KillOrders, LauncherWaits,
                         testing::Values(KillOrder{"InStartOrder", {0, 1, 2}},
                                         KillOrder{"Reversed", {2, 1, 0}},
                                         KillOrder{"MiddleFirst", {1, 2, 0}}),
                         CaseName<KillOrder>);

// How often the process has gone to sleep of its own accord.
uint64_t Sleeps(pid_t pid) {
  return std::strtoull(StatusField(pid, "voluntary_ctxt_switches").value_or("0").c_str(), nullptr,
                       10);
}

// Waits until the launcher, which the kernel wakes when its worker stops or
// goes on, has woken and gone back to its wait, or has ended.
bool WokeAndWaitsAgain(ChildProcess& launcher, uint64_t sleeps_before) {
  return WaitUntil([&] {
    return launcher.HasEnded() ||
           (Sleeps(launcher.pid()) > sleeps_before && BlockedInWait(launcher.pid()));
  });
}

TEST(LauncherWaits, ForAStoppedWorkerUntilItIsKilled) {
  SKIP_UNLESS_USABLE_INDICES(1);
  Spawn spawn;
  spawn.args = {"cores", std::to_string(UsableIndices().front())};
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 1);
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers[0].pid;
  ASSERT_TRUE(WaitUntil([&] { return BlockedInWait(launcher.pid()); }));
  uint64_t sleeps = Sleeps(launcher.pid());
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto stat = ReadStat(worker);
    return stat && stat->state == 'T';
  }));
  ASSERT_TRUE(WokeAndWaitsAgain(launcher, sleeps)) << "the launcher was not woken by the stop";
  EXPECT_FALSE(launcher.HasEnded()) << "a stopped worker counted as ended";
  sleeps = Sleeps(launcher.pid());
  ASSERT_EQ(kill(worker, SIGCONT), 0);
  ASSERT_TRUE(WokeAndWaitsAgain(launcher, sleeps)) << "the launcher was not woken by the going on";
  EXPECT_FALSE(launcher.HasEnded()) << "a continued worker counted as ended";
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWith(*status, 0)) << DescribeStatus(*status);
}

}  // namespace
}  // namespace hestrovane::it
