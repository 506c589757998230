// hestrovane-run against the real tool and real processes: a run for a time
// that ends by itself and says what it loaded; the tool's refusals passed
// through; its own usage errors; a worker killed mid-run; a run whose CPUs
// exclude the one it loads; a cpuset with a gap; and every way a caller
// stops it (signals, Ctrl+C on a terminal), after which nothing of the run
// is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cpu_list.h"
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/needs_root.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/temp_dir.h"
#include "support/terminal_session.h"
#include "support/text.h"
#include "support/tool_path.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

// The runner's statuses of its own (the tool's refusals pass through).
constexpr int kFaultStatus = 3;
constexpr int kRunnerUsageStatus = 2;
constexpr int kCannotRunStatus = 125;

constexpr const char* kPrefix = "hestrovane-run: ";

// How long a case waits for a whole run: its time, and its ending, which a
// machine too busy to give the workers their CPU may stretch to 30 s.
constexpr Millis kRunPatience = 60s;

// The runner lies beside the tool, in a build tree as in the package.
std::string RunnerPath() {
  const std::string tool = ToolPath();
  return tool.substr(0, tool.rfind('/') + 1) + "hestrovane-run";
}

Spawn RunnerSpawn(std::vector<std::string> args) {
  Spawn spawn;
  spawn.file = RunnerPath();
  spawn.argv0 = "hestrovane-run";
  spawn.args = std::move(args);
  return spawn;
}

// Most cases judge neither share nor speed ("--min-share 0 --min-rate 0"):
// the suite's cases share the machine's CPUs while they run, so that none
// gets all of its own and their rates vary with what runs beside them.

// The number of workers a case asks for: two where there are two CPUs.
// `wanted` where the tool counts that many CPUs and the CPUs 0 .. wanted-1
// that `count wanted` loads are all this process's to use; else 0.
int UsableCount(int wanted) {
  if (BaselineProcessorCount() < wanted) return 0;
  const std::vector<int> allowed = AllowedCpus();
  for (int cpu = 0; cpu < wanted; ++cpu) {
    if (!std::binary_search(allowed.begin(), allowed.end(), cpu)) return 0;
  }
  return wanted;
}

// The number of workers most cases ask for: two, or one on a machine of one.
int TwoOrFewer() { return UsableCount(std::min(2, BaselineProcessorCount())); }

#define NEED_WORKERS(n) \
  if ((n) <= 0) GTEST_SKIP() << "the CPUs that count asks for are not this run's to use"

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string LoadedLine(const std::vector<int>& loaded, const std::vector<int>& asked,
                       const std::vector<int>& allowed) {
  return std::string(kPrefix) + "loaded CPUs " + platform::FormatCpuList(loaded) + " of " +
         platform::FormatCpuList(asked) + " asked, " + platform::FormatCpuList(allowed) +
         " allowed";
}

std::string JsonList(const std::vector<int>& cpus) {
  std::string list;
  for (const int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return "[" + list + "]";
}

std::vector<int> FirstCpus(int count) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
  return cpus;
}

// The tool's process group, found once the runner has started it, and
// killed with everything in it when the case ends, pass or fail. Declared
// after the runner's ChildProcess, so that it goes first.
class ToolGroup {
 public:
  explicit ToolGroup(pid_t runner) : runner_(runner) {}
  ~ToolGroup() {
    if (pgid_ > 0) ReapGroup(pgid_, 5s);
  }
  ToolGroup(const ToolGroup&) = delete;
  ToolGroup& operator=(const ToolGroup&) = delete;

  /// Waits until the runner has a child: the tool, leader of its group.
  pid_t Find() {
    WaitUntil([&] {
      for (const pid_t pid : AllPids()) {
        const auto stat = ReadStat(pid);
        if (stat && stat->ppid == runner_ && stat->pgrp == pid) {
          pgid_ = pid;
          return true;
        }
      }
      return false;
    });
    return pgid_;
  }
  pid_t pgid() const { return pgid_; }
  bool Empty() const { return pgid_ > 0 && LiveGroupMembers(pgid_).empty(); }

 private:
  pid_t runner_;
  pid_t pgid_ = -1;
};

bool HasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = SplitLines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasLineStartingWith(const std::string& text, const std::string& start) {
  const std::vector<std::string> lines = SplitLines(text);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// The FAULT lines of a run's standard error but for a process that had to
// be killed at the end, which a machine too busy to let a worker take its
// SIGINT in time may add to any run.
std::vector<std::string> FaultLines(const std::string& err) {
  std::vector<std::string> faults;
  for (const std::string& line : SplitLines(err)) {
    if (line.rfind(std::string(kPrefix) + "FAULT: ", 0) != 0) continue;
    if (line.find("was still running and had to be killed") != std::string::npos) continue;
    faults.push_back(line);
  }
  return faults;
}

bool Loaded(const std::string& out) {
  return out.find(std::string(kPrefix) + "loaded") != std::string::npos;
}

// ---------------------------------------------------------------- a run for a time

TEST(RunForATime, EndsByItselfWithOkAndALineForEachWorker) {
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  ChildProcess runner(RunnerSpawn(
      {"--min-share", "0", "--min-rate", "0", "--for", "1", "count", std::to_string(n)}));
  ToolGroup group(runner.pid());
  ASSERT_GT(group.Find(), 0) << "the runner started no tool";
  const auto status = runner.WaitExit(kRunPatience);
  ASSERT_TRUE(status) << "the run did not end by itself";
  EXPECT_TRUE(ExitedWith(*status, 0)) << DescribeStatus(*status) << "\n" << runner.err();
  EXPECT_EQ(runner.err(), "");
  const std::vector<std::string> lines = SplitLines(runner.out());
  ASSERT_EQ(lines.size(), static_cast<size_t>(n) + 3) << runner.out();
  EXPECT_EQ(lines.front(), LoadedLine(FirstCpus(n), FirstCpus(n), AllowedCpus()));
  for (int cpu = 0; cpu < n; ++cpu) {
    const std::string start = std::string(kPrefix) + "CPU " + std::to_string(cpu) + ": ran ";
    const std::string& line = lines[static_cast<size_t>(cpu) + 1];
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    EXPECT_NE(line.find(" % of its CPU"), std::string::npos) << line;
  }
  EXPECT_EQ(lines[static_cast<size_t>(n) + 1].rfind(std::string(kPrefix) + "hardware events: ", 0),
            0u);
  EXPECT_EQ(lines.back(), std::string(kPrefix) + "ok");
  EXPECT_TRUE(WaitUntil([&] { return group.Empty(); })) << "processes of the run are left";
}

TEST(RunForATime, CoreIsItsOwnWorkerAndJsonIsOneObjectALine) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  // The highest CPU that is both a valid index and this process's to use.
  const auto usable = std::find_if(allowed.rbegin(), allowed.rend(),
                                   [](int c) { return c < BaselineProcessorCount(); });
  if (usable == allowed.rend()) GTEST_SKIP() << "no allowed CPU is a valid index";
  const int cpu = *usable;
  const Finished run = RunToEnd(RunnerSpawn({"--min-share", "0", "--min-rate", "0", "--json",
                                             "--for", "1", "core", std::to_string(cpu)}),
                                kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status) << "\n" << run.err;
  const std::vector<std::string> lines = SplitLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  const std::string list = JsonList({cpu});
  EXPECT_EQ(lines[0].rfind("{\"event\":\"start\",\"host\":", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(",\"seconds_asked\":1.0,\"command\":[\"core\",\"" + std::to_string(cpu) +
                          "\"],\"version\":"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "{\"event\":\"loaded\",\"loaded\":" + list + ",\"asked\":" + list +
                          ",\"allowed\":" + JsonList(allowed) + "}");
  EXPECT_EQ(lines[2].rfind("{\"event\":\"worker\",\"cpu\":" + std::to_string(cpu) + ",\"pid\":", 0),
            0u)
      << lines[2];
  EXPECT_EQ(lines[3].rfind("{\"event\":\"hardware\",", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("{\"event\":\"end\",\"status\":0,\"faults\":0,\"elapsed\":", 0), 0u)
      << lines[4];
  EXPECT_NE(lines[4].find("\"complete\":true"), std::string::npos) << lines[4];
}

// ---------------------------------------------------------------- statuses of the command line

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class ToolRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ToolRefusal, PassesThroughWithTheToolsOwnLine) {
  const RefusalCase& c = GetParam();
  const Finished run = RunToEnd(RunnerSpawn(c.args), kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, c.status)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolRefusal,
    testing::Values(
        RefusalCase{"NoValidCore", {"--for", "5", "core", "99999"}, kNoCoreStatus, kNoCore},
        RefusalCase{"NoValidCount", {"count", "x"}, kNoCountStatus, kNoCount},
        RefusalCase{"Usage", {"--for", "5", "help"}, kUsageStatus, kUsage}),
    CaseName<RefusalCase>);

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string says;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const UsageCase& c) { return out << c.name; }

class RunnerUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(RunnerUsage, IsStatusTwoAndStartsNothing) {
  const UsageCase& c = GetParam();
  const Finished run = RunToEnd(RunnerSpawn(c.args), kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kRunnerUsageStatus)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind(std::string(kPrefix) + c.says + "\n", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerUsage,
    testing::Values(UsageCase{"ZeroDuration", {"--for", "0", "count", "1"}, "invalid duration '0'"},
                    UsageCase{"BadSuffix", {"--for", "1x", "count", "1"}, "invalid duration '1x'"},
                    UsageCase{
                        "UnknownOption", {"--bogus", "count", "1"}, "unknown option '--bogus'"},
                    UsageCase{"NoCommand", {"--json"}, "no COMMAND given"}),
    CaseName<UsageCase>);

TEST(RunnerUsage, HelpIsTheUsageOnStandardOutputAndStatusZero) {
  const Finished run = RunToEnd(RunnerSpawn({"--help"}), kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.out.rfind("Usage: hestrovane-run [--for DURATION] [--json] COMMAND ARGS...\n", 0),
            0u)
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(RunnerStart, WithoutTheToolBesideItIsStatus125) {
  TempDir dir;
  CopyFile(RunnerPath(), dir / "hestrovane-run", 0755);
  Spawn spawn = RunnerSpawn({"--for", "1", "count", "1"});
  spawn.file = dir / "hestrovane-run";
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kCannotRunStatus)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.err, std::string(kPrefix) + "cannot run " + (dir / "Hestrovane") +
                         ": No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

// ---------------------------------------------------------------- faults of the load

// The first worker is the one the launcher waits on, which collects it at
// once; the last is left a zombie until the load ends. Either way its end
// is named with its signal and its CPU time counts.
class WorkerKilledMidRun : public testing::TestWithParam<bool> {};

TEST_P(WorkerKilledMidRun, IsNamedWithItsSignalAndFailsTheRun) {
  const bool first = GetParam();
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  // Long enough for the case to find the workers before the end, however
  // busy the machine.
  ChildProcess runner(RunnerSpawn(
      {"--min-share", "0", "--min-rate", "0", "--for", "10", "count", std::to_string(n)}));
  ToolGroup group(runner.pid());
  ASSERT_GT(group.Find(), 0);
  ASSERT_TRUE(runner.WaitForOut(Loaded)) << runner.out();
  const std::vector<Worker> workers = WaitForWorkers(group.pgid(), static_cast<size_t>(n));
  ASSERT_EQ(workers.size(), static_cast<size_t>(n));
  const Worker victim = first ? workers.front() : workers.back();
  // Once it has CPU time of its own to count.
  ASSERT_TRUE(WaitUntil([&] {
    const auto stat = ReadStat(victim.pid);
    return stat && stat->cpu_ticks > 0;
  }));
  ASSERT_EQ(kill(victim.pid, SIGKILL), 0);
  const auto status = runner.WaitExit(kRunPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWith(*status, kFaultStatus)) << DescribeStatus(*status);
  const std::string fault = std::string(kPrefix) + "FAULT: the worker for CPU " +
                            std::to_string(victim.index) + " ended early by SIGKILL after ";
  EXPECT_TRUE(HasLineStartingWith(runner.err(), fault)) << runner.err();
  EXPECT_EQ(FaultLines(runner.err()).size(), 1u) << runner.err();
  EXPECT_EQ(SplitLines(runner.err()).back().rfind(std::string(kPrefix) + "FAILED, ", 0), 0u);
  const std::string summary =
      std::string(kPrefix) + "CPU " + std::to_string(victim.index) + ": ran ";
  ASSERT_TRUE(HasLineStartingWith(runner.out(), summary)) << runner.out();
  EXPECT_FALSE(HasLine(runner.out(), summary + "0.0 s, 0.0 % of its CPU")) << runner.out();
  EXPECT_TRUE(WaitUntil([&] { return group.Empty(); })) << "processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Victims, WorkerKilledMidRun, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "TheOneTheLauncherWaitsOn" : "TheLast");
                         });

TEST(LoadFault, TheWorkerOfCoreKilledMidRunIsNamedWithItsSignalAndCpuTime) {
  const std::vector<int> allowed = AllowedCpus();
  // The highest such CPU: the lowest are those that other loads share most.
  const auto usable = std::find_if(allowed.rbegin(), allowed.rend(),
                                   [](int c) { return c < BaselineProcessorCount(); });
  if (usable == allowed.rend()) GTEST_SKIP() << "no allowed CPU is a valid index";
  ChildProcess runner(RunnerSpawn({"--for", "10", "core", std::to_string(*usable)}));
  ToolGroup group(runner.pid());
  const pid_t tool = group.Find();
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(runner.WaitForOut(Loaded)) << runner.out();
  ASSERT_TRUE(WaitUntil([&] {
    const auto stat = ReadStat(tool);
    return stat && stat->utime + stat->stime > 0;
  }));
  ASSERT_EQ(kill(tool, SIGKILL), 0);
  const auto status = runner.WaitExit(kRunPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWith(*status, kFaultStatus)) << DescribeStatus(*status);
  EXPECT_TRUE(HasLineStartingWith(
      runner.err(), std::string(kPrefix) + "FAULT: the worker for CPU " + std::to_string(*usable) +
                        " ended early by SIGKILL after "))
      << runner.err();
  EXPECT_EQ(runner.out().find(" 0.0 % of its CPU"), std::string::npos) << runner.out();
}

TEST(LoadFault, AWorkerOnACpuOutsideTheRunIsNamed) {
  const std::vector<int> allowed = AllowedCpus();
  if (allowed.size() < 2 || allowed.front() != 0) GTEST_SKIP() << "needs CPU 0 and another";
  // The run may use every CPU but 0; its one worker pins itself to CPU 0.
  Spawn spawn = RunnerSpawn({"--min-share", "0", "--min-rate", "0", "--for", "1", "count", "1"});
  spawn.cpus = std::vector<int>(allowed.begin() + 1, allowed.end());
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kFaultStatus)) << DescribeStatus(*run.status);
  EXPECT_TRUE(HasLine(run.out, LoadedLine({0}, {0}, *spawn.cpus))) << run.out;
  EXPECT_EQ(
      FaultLines(run.err),
      std::vector<std::string>{std::string(kPrefix) + "FAULT: CPU 0 is outside this run's CPUs " +
                               platform::FormatCpuList(*spawn.cpus)})
      << run.err;
}

// A cpuset 0,2-3 (or the like): the processor count is 3, and the worker
// for CPU 1 cannot have it.
TEST(LoadFault, ACpusetWithAGapLeavesACpuNotLoaded) {
  const std::vector<int> allowed = AllowedCpus();
  const std::vector<int> gap = {0, 2, 3};
  for (const int cpu : gap) {
    if (!std::binary_search(allowed.begin(), allowed.end(), cpu)) {
      GTEST_SKIP() << "needs CPUs 0, 2 and 3";
    }
  }
  std::string why_not;
  auto group = ControlGroup::V1("cpuset", &why_not);
  if (!group) GTEST_SKIP() << why_not;
  ASSERT_TRUE(group->Set("cpuset.cpus", "0,2-3"));
  ASSERT_TRUE(group->Set("cpuset.mems", Trim(ReadFile(group->hierarchy_root() + "/cpuset.mems"))));
  Spawn spawn = RunnerSpawn({"--min-share", "0", "--min-rate", "0", "--for", "1", "count", "all"});
  spawn.join_cgroups = {group->procs()};
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kFaultStatus)) << DescribeStatus(*run.status);
  EXPECT_TRUE(HasLine(run.out, LoadedLine({0, 2}, {0, 1, 2}, gap))) << run.out << run.err;
  // The CPU of the run that count all leaves without a worker.
  EXPECT_TRUE(HasLine(run.err, std::string(kPrefix) +
                                   "FAULT: CPU 3 may be used by this run but count all gives it no "
                                   "worker (the tool loads CPUs 0 to 2: processor count 3)"))
      << run.err;
  EXPECT_NE(run.err.find(kFailureReportStart), std::string::npos) << "the report did not pass";
  EXPECT_TRUE(HasLine(run.err, std::string(kPrefix) + "FAULT: a failure report on standard error"));
  EXPECT_TRUE(HasLineStartingWith(
      run.err,
      std::string(kPrefix) + "FAULT: CPU 1 not loaded: its worker ended by SIGABRT after "))
      << run.err;
  EXPECT_EQ(FaultLines(run.err).size(), 3u) << run.err;  // the report, CPU 1 and CPU 3
  EXPECT_EQ(SplitLines(run.err).back().rfind(std::string(kPrefix) + "FAILED, ", 0), 0u);
  EXPECT_TRUE(group->Members().empty());
}

// A stopped worker takes no SIGINT: at the end of the bound it is killed and
// named.
TEST(LoadFault, AWorkerThatOutlivesTheEndIsKilledAndNamed) {
  NEED_WORKERS(UsableCount(1));
  // Long enough for the case to find the worker before the end, however
  // busy the machine.
  ChildProcess runner(RunnerSpawn({"--for", "10", "count", "1"}));
  ToolGroup group(runner.pid());
  ASSERT_GT(group.Find(), 0);
  const std::vector<Worker> workers = WaitForWorkers(group.pgid(), 1);
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(kill(workers[0].pid, SIGSTOP), 0);
  const auto status = runner.WaitExit(kRunPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWith(*status, kFaultStatus)) << DescribeStatus(*status);
  EXPECT_TRUE(HasLine(runner.err(), std::string(kPrefix) + "FAULT: process " +
                                        std::to_string(workers[0].pid) +
                                        " (Hestrovane) was still running and had to be killed"))
      << runner.err();
  EXPECT_TRUE(group.Empty()) << "the stopped worker outlived the run";
}

// A process limit that lets the launcher start two of its four workers: it
// aborts at the third start, and the runner ends the two it left burning.
TEST(LoadFault, ALauncherThatEndsEarlyHasItsWorkersEnded) {
  if (UsableCount(4) == 0) GTEST_SKIP() << "needs the CPUs 0 to 3";
  std::string why_not;
  auto group = ControlGroup::V1("pids", &why_not);
  if (!group) GTEST_SKIP() << why_not;
  // The runner and its writer thread, its guard, the launcher and two workers.
  ASSERT_TRUE(group->Set("pids.max", "6"));
  Spawn spawn = RunnerSpawn({"--for", "5", "count", "4"});
  spawn.join_cgroups = {group->procs()};
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kFaultStatus)) << DescribeStatus(*run.status);
  EXPECT_TRUE(HasLine(run.out, LoadedLine({0, 1}, {0, 1, 2, 3}, AllowedCpus()))) << run.out;
  for (const int cpu : {2, 3}) {
    EXPECT_TRUE(HasLine(run.err, std::string(kPrefix) + "FAULT: CPU " + std::to_string(cpu) +
                                     " not loaded: the tool ended by SIGABRT before starting "
                                     "its worker"))
        << run.err;
  }
  EXPECT_NE(run.err.find(std::string(kPrefix) + "FAULT: the tool ended by SIGABRT after "),
            std::string::npos);
  EXPECT_TRUE(group->Members().empty()) << "workers outlived their launcher";
}

// As a container's first process: a normal run, and a stop whose signal
// cannot end PID 1, which then exits 128 + N.
TEST(FirstProcess, RunsAndStopsAsPidOne) {
  NEED_WORKERS(UsableCount(1));
  if (NeedsRoot()) GTEST_SKIP() << *NeedsRoot();
  const std::string unshare = "/usr/bin/unshare";
  if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
  Spawn spawn = RunnerSpawn({"--pid", "--fork", "--mount-proc", RunnerPath(), "count", "1"});
  spawn.file = unshare;
  spawn.argv0 = "unshare";
  ChildProcess box(spawn);
  ASSERT_TRUE(box.WaitForOut(Loaded)) << box.out() << box.err();
  // The runner, PID 1 inside, is the one child of unshare.
  const std::vector<pid_t> below = Descendants(box.pid());
  ASSERT_FALSE(below.empty());
  const pid_t runner = below.front();
  // NSpid: its pid in each namespace, the innermost last.
  const std::string ns_pids = StatusField(runner, "NSpid").value_or("");
  ASSERT_EQ(ns_pids.substr(ns_pids.find_last_of(" \t") + 1), "1") << ns_pids;
  ToolGroup group(runner);
  ASSERT_GT(group.Find(), 0);
  ASSERT_EQ(kill(runner, SIGTERM), 0);
  const auto status = box.WaitExit(kRunPatience);
  ASSERT_TRUE(status);
  // unshare gives its child's status: the exit 143 of a PID 1.
  EXPECT_TRUE(ExitedWith(*status, 128 + SIGTERM)) << DescribeStatus(*status);
  EXPECT_NE(box.out().find(std::string(kPrefix) + "CPU 0: ran "), std::string::npos) << box.out();
  EXPECT_TRUE(group.Empty()) << "processes of the run outlived it";
}

// ---------------------------------------------------------------- stopped by its caller

class StoppedBy : public testing::TestWithParam<int> {};

TEST_P(StoppedBy, EndsTheLoadThenItselfByTheSameSignal) {
  const int signal = GetParam();
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  Spawn spawn = RunnerSpawn({"count", std::to_string(n)});
  // SIGQUIT's default action would leave a core file.
  spawn.before_exec = [] {
    const rlimit none = {0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : errno;
  };
  ChildProcess runner(spawn);
  ToolGroup group(runner.pid());
  ASSERT_GT(group.Find(), 0);
  ASSERT_TRUE(runner.WaitForOut(Loaded)) << runner.out();
  ASSERT_EQ(WaitForWorkers(group.pgid(), static_cast<size_t>(n)).size(), static_cast<size_t>(n));
  ASSERT_EQ(kill(runner.pid(), signal), 0);
  const auto status = runner.WaitExit(kRunPatience);
  ASSERT_TRUE(status) << "the runner outlived " << strsignal(signal);
  EXPECT_TRUE(KilledBy(*status, signal)) << DescribeStatus(*status);
  EXPECT_TRUE(group.Empty()) << "processes of the run outlived the runner";
  EXPECT_TRUE(HasLineStartingWith(
      runner.out(), std::string(kPrefix) + "stopped by SIG" + sigabbrev_np(signal) + " after "))
      << runner.out();
  for (int cpu = 0; cpu < n; ++cpu) {
    EXPECT_NE(runner.out().find(std::string(kPrefix) + "CPU " + std::to_string(cpu) + ": ran "),
              std::string::npos)
        << runner.out();
  }
  EXPECT_EQ(runner.err(), "");
}

// The caller's stops, and every other signal whose default action would
// end the runner and leave the load behind.
INSTANTIATE_TEST_SUITE_P(Signals, StoppedBy,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGPWR),
                         [](const testing::TestParamInfo<int>& row) {
                           return std::string(sigabbrev_np(row.param));
                         });

// ---------------------------------------------------------------- what each CPU delivered

// Up to `count` CPUs that are both valid indices and this process's to use.
std::vector<int> UsableCpus(size_t count) {
  std::vector<int> usable;
  for (const int cpu : AllowedCpus()) {
    if (cpu < BaselineProcessorCount() && usable.size() < count) usable.push_back(cpu);
  }
  return usable;
}

// Another load on the worker's CPU takes about half of it, well below the
// default 90 %, however busy the machine is besides.
TEST(Delivery, ACpuSharedWithAnotherLoadIsAShareFault) {
  const std::vector<int> cpus = UsableCpus(1);
  if (cpus.empty()) GTEST_SKIP() << "no allowed CPU is a valid index";
  const std::string cpu = std::to_string(cpus[0]);
  Spawn rival;
  rival.args = {"core", cpu};
  ChildProcess other(rival);
  ASSERT_TRUE(RunsOn(other.pid()));
  const Finished run = RunToEnd(RunnerSpawn({"--for", "3", "cores", cpu}), kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kFaultStatus)) << DescribeStatus(*run.status) << run.err;
  const std::string fault = std::string(kPrefix) + "FAULT: CPU " + cpu + " gave its worker ";
  EXPECT_TRUE(HasLineStartingWith(run.err, fault)) << run.err;
  EXPECT_NE(run.err.find("% of its time, below 90.0 %: other tasks "), std::string::npos)
      << run.err;
}

// What the user named and the tool leaves out fails the run: an index that
// is not valid here, and a count above the processor count.
TEST(Delivery, WhatTheUserNamedAndTheToolLeftOutIsAFault) {
  const std::vector<int> cpus = UsableCpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs 2 allowed CPUs that are valid indices";
  const std::string count = std::to_string(BaselineProcessorCount());
  const Finished skipped = RunToEnd(RunnerSpawn({"--min-share", "0", "--min-rate", "0", "--for",
                                                 "1", "cores", std::to_string(cpus[0]), "99999"}),
                                    kRunPatience);
  ASSERT_TRUE(skipped.status);
  EXPECT_TRUE(ExitedWith(*skipped.status, kFaultStatus)) << DescribeStatus(*skipped.status);
  EXPECT_TRUE(HasLine(skipped.err, std::string(kPrefix) +
                                       "FAULT: CPU \"99999\" was named but is not loaded: not a "
                                       "valid index here (processor count " +
                                       count + ")"))
      << skipped.err;

  // Two CPUs in the mask: a processor count of 2, below the 3 asked.
  Spawn lowered = RunnerSpawn({"--min-share", "0", "--min-rate", "0", "--for", "1", "count", "3"});
  lowered.cpus = std::vector<int>{cpus[0], cpus[1]};
  const Finished run = RunToEnd(lowered, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kFaultStatus)) << DescribeStatus(*run.status);
  EXPECT_TRUE(HasLine(run.err, std::string(kPrefix) +
                                   "FAULT: count 3 was asked but the tool loads 2 CPUs: the "
                                   "processor count here is 2"))
      << run.err;
}

// A worker that turns its loop slower than its siblings, on real processes.
TEST(Delivery, ACpuThatComputesSlowerThanItsSiblingsIsNamed) {
  const std::vector<int> cpus = UsableCpus(3);
  if (cpus.size() < 2) GTEST_SKIP() << "needs 2 allowed CPUs that are valid indices";
  TempDir dir;
  CopyFile(RunnerPath(), dir / "hestrovane-run", 0755);
  CopyFile(ToolPath(), dir / "burner", 0755);
  CopyFile(HESTROVANE_SLOW_WORKER, dir / "Hestrovane", 0755);
  const std::string slow = std::to_string(cpus.back());
  std::vector<std::string> args = {"--min-share", "0", "--for", "3", "cores"};
  for (const int cpu : cpus) args.push_back(std::to_string(cpu));
  Spawn spawn = RunnerSpawn(args);
  spawn.file = dir / "hestrovane-run";
  spawn.env =
      std::vector<std::string>{"HESTROVANE_SLOW_CPU=" + slow,
                               "HESTROVANE_REAL_TOOL=" + (dir / "burner"), "PATH=/usr/bin:/bin"};
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kFaultStatus)) << DescribeStatus(*run.status) << run.err;
  EXPECT_TRUE(
      HasLineStartingWith(run.err, std::string(kPrefix) + "FAULT: CPU " + slow + " computed "))
      << run.err;
  for (const int cpu : cpus) {
    if (std::to_string(cpu) == slow) continue;
    EXPECT_FALSE(HasLineStartingWith(
        run.err, std::string(kPrefix) + "FAULT: CPU " + std::to_string(cpu) + " computed "))
        << run.err;
  }
}

// ---------------------------------------------------------------- the runner's own end

// The runner's guard: its child in the tool's group that is not the tool.
pid_t GuardOf(pid_t runner, pid_t tool) {
  for (const pid_t pid : AllPids()) {
    const auto stat = ReadStat(pid);
    if (stat && stat->ppid == runner && stat->pgrp == tool && pid != tool) return pid;
  }
  return -1;
}

TEST(RunnerKilled, ItsGuardEndsTheLoadAtOnce) {
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  ChildProcess runner(RunnerSpawn({"count", std::to_string(n)}));
  ToolGroup group(runner.pid());
  ASSERT_GT(group.Find(), 0);
  ASSERT_EQ(WaitForWorkers(group.pgid(), static_cast<size_t>(n)).size(), static_cast<size_t>(n));
  ASSERT_EQ(kill(runner.pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return group.Empty(); }, 5s)) << "the load outlived the runner";
}

// Even without its guard, the tool does not outlive the runner.
TEST(RunnerKilled, WithItsGuardTheLauncherDoesNotOutliveIt) {
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  ChildProcess runner(RunnerSpawn({"count", std::to_string(n)}));
  ToolGroup group(runner.pid());
  const pid_t tool = group.Find();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(WaitForWorkers(tool, static_cast<size_t>(n)).size(), static_cast<size_t>(n));
  pid_t guard = -1;
  ASSERT_TRUE(WaitUntil([&] { return (guard = GuardOf(runner.pid(), tool)) > 0; }));
  ASSERT_EQ(kill(guard, SIGKILL), 0);
  ASSERT_EQ(kill(runner.pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return HasEnded(tool); }, 5s)) << "the launcher outlived the runner";
}

// ---------------------------------------------------------------- only the run's processes

// A script that leaves a process of its own behind and then becomes the
// runner: that process is the runner's child now, but not the run's. Here
// it is the tool's own worker, which looks like one of the run's.
TEST(OnlyTheRun, ACallersOtherChildIsNeitherAFaultNorKilled) {
  const std::vector<int> allowed = AllowedCpus();
  const auto usable = std::find_if(allowed.begin(), allowed.end(),
                                   [](int c) { return c < BaselineProcessorCount(); });
  if (usable == allowed.end()) GTEST_SKIP() << "no allowed CPU is a valid index";
  const std::string cpu = std::to_string(*usable);
  Spawn spawn;
  spawn.file = "/bin/sh";
  spawn.argv0 = "sh";
  // In a session of its own, so that the end of the case's own group
  // leaves it to be looked at.
  spawn.args = {
      "-c",
      // Stopped once it runs the worker command line, so that it takes no
      // CPU time from the run's own worker, whatever the scheduling.
      "setsid \"$1\" core \"$3\" & other=$!; "
      // The tool's own command line, not setsid's before its exec.
      "until tr '\\0' ' ' </proc/$other/cmdline | grep -qx \"$1 core $3 \"; do sleep 0.01; done; "
      "kill -STOP $other; echo $other; "
      "exec \"$2\" --json --min-share 0 --min-rate 0 --for 2 cores \"$3\"",
      "sh", ToolPath(), RunnerPath(), cpu};
  pid_t other = -1;
  // Once the runner has gone, it is this process's, the tests' subreaper:
  // killed and collected here.
  struct EndOther {
    pid_t& pid;
    ~EndOther() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      WaitUntil([this] {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) != 0;
      });
    }
  } end_other{other};
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status) << "\n" << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = SplitLines(run.out);
  ASSERT_FALSE(lines.empty());
  other = static_cast<pid_t>(std::stol(lines.front()));
  EXPECT_FALSE(HasEnded(other)) << "the caller's own process was ended";
  EXPECT_EQ(lines.back().rfind("{\"event\":\"end\",\"status\":0,\"faults\":0,", 0), 0u) << run.out;
  // The one worker judged is the run's own.
  const std::string worker = "{\"event\":\"worker\",\"cpu\":" + cpu + ",\"pid\":";
  ASSERT_TRUE(HasLineStartingWith(run.out, worker)) << run.out;
  EXPECT_FALSE(HasLineStartingWith(run.out, worker + std::to_string(other) + ","))
      << "the caller's process was taken for the run's worker\n"
      << run.out;
}

// ---------------------------------------------------------------- what it starts with

TEST(RunnerStart, WithSigchldIgnoredItStillLearnsTheToolsEnd) {
  Spawn spawn = RunnerSpawn({"count", "x"});
  spawn.ignored_signals = {SIGCHLD};
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status) << "the runner never learnt that the tool had ended";
  EXPECT_TRUE(ExitedWith(*run.status, kNoCountStatus)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.out, kNoCount);
}

TEST(RunnerStart, WithStandardOutputClosedItRunsAndItsDescriptorsStayTheirs) {
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  Spawn spawn = RunnerSpawn(
      {"--min-share", "0", "--min-rate", "0", "--for", "1", "count", std::to_string(n)});
  spawn.out = Stream::kClosed;
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, 0)) << DescribeStatus(*run.status) << "\n" << run.err;
  EXPECT_EQ(run.err, "");
}

struct DescriptorCase {
  std::string name;
  int below_need;  // the soft limit's distance below what the run needs
  bool hard_too;   // the hard limit as low as the soft one
  int status;
};

std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) { return out << c.name; }

class OpenFiles : public testing::TestWithParam<DescriptorCase> {};

// A run needs a fixed number of descriptors and one a worker: a soft limit
// too low is raised, a hard one refuses the run before it starts anything.
TEST_P(OpenFiles, AreRaisedWhereTheyCanBeOrRefusedAtTheStart) {
  const DescriptorCase& c = GetParam();
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  // What the run needs: 16 of its own and one for each worker it may have,
  // as many as the CPUs of its mask.
  const rlim_t needed = 16 + AllowedCpus().size();
  const rlim_t soft = needed - static_cast<rlim_t>(c.below_need);
  Spawn spawn = RunnerSpawn(
      {"--min-share", "0", "--min-rate", "0", "--for", "1", "count", std::to_string(n)});
  spawn.before_exec = [soft, needed, hard_too = c.hard_too] {
    const rlimit limit = {soft, hard_too ? soft : needed + 64};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
  };
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, c.status)) << DescribeStatus(*run.status) << run.err;
  if (c.status == kCannotRunStatus) {
    EXPECT_EQ(run.err, std::string(kPrefix) + "this run needs " + std::to_string(needed) +
                           " open descriptors, and their limit is " + std::to_string(soft) +
                           " (ulimit -n)\n");
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_EQ(SplitLines(run.out).back(), std::string(kPrefix) + "ok") << run.out << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, OpenFiles,
                         testing::Values(DescriptorCase{"ASoftLimitTooLowIsRaised", 4, false, 0},
                                         DescriptorCase{"AHardLimitTooLowRefusesTheRun", 4, true,
                                                        kCannotRunStatus}),
                         CaseName<DescriptorCase>);

// In a PID namespace of its own but with the /proc of the one outside,
// every pid it read would be some other process's.
TEST(RunnerStart, WithAnotherNamespacesProcItRefusesToJudge) {
  if (NeedsRoot()) GTEST_SKIP() << *NeedsRoot();
  const std::string unshare = "/usr/bin/unshare";
  if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
  Spawn spawn = RunnerSpawn({"--pid", "--fork", RunnerPath(), "--for", "1", "count", "1"});
  spawn.file = unshare;
  spawn.argv0 = "unshare";
  const Finished run = RunToEnd(spawn, kRunPatience);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, kCannotRunStatus)) << DescribeStatus(*run.status);
  EXPECT_NE(run.err.find("/proc is another PID namespace's"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// The terminal's Ctrl+C reaches the runner (the foreground job), which ends
// the tool's own group at once.
TEST(StoppedByTerminal, CtrlCEndsEverything) {
  const int n = TwoOrFewer();
  NEED_WORKERS(n);
  // The session starts the executable that the black-box tests run.
  const char* before = std::getenv("HESTROVANE_IT_BINARY");
  const std::string saved = before != nullptr ? before : "";
  const std::string runner = RunnerPath();
  setenv("HESTROVANE_IT_BINARY", runner.c_str(), 1);
  std::string why_not;
  auto session = TerminalSession::Start({"count", std::to_string(n)}, &why_not);
  if (before != nullptr) {
    setenv("HESTROVANE_IT_BINARY", saved.c_str(), 1);
  } else {
    unsetenv("HESTROVANE_IT_BINARY");
  }
  if (!session) GTEST_SKIP() << why_not;
  ToolGroup group(session->tool());
  ASSERT_GT(group.Find(), 0);
  ASSERT_TRUE(WaitUntil([&] { return session->Screen().find("loaded CPUs") != std::string::npos; }))
      << session->Screen();
  session->Type("\x03");
  const auto status = session->WaitTool();
  ASSERT_TRUE(status) << "the runner survived Ctrl+C";
  EXPECT_TRUE(KilledBy(*status, SIGINT)) << DescribeStatus(*status);
  EXPECT_TRUE(WaitUntil([&] { return group.Empty(); })) << "processes left after Ctrl+C";
}

}  // namespace
}  // namespace hestrovane::it
