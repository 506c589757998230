// A test run killed with SIGKILL in the middle of a case, as a cancelled CI
// job kills it, leaves nothing behind: no tool process (launcher, worker or
// terminal job) and no control group of its cases or of its own.
//
// Each case runs this very test binary on one other case, stopped right
// after it has started a tool, kills it, and looks at what is left.

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/cgroup_mounts.h"
#include "support/child_process.h"
#include "support/needs_root.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/run_guard.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

struct KilledCase {
  const char* name;
  const char* filter;  // the case that the killed run runs
  int stop_after;      // its start of a tool after which it stops
  bool needs_root;     // the case makes a control group
  friend void PrintTo(const KilledCase& row, std::ostream* os) { *os << row.name; }
};

class KilledRun : public testing::TestWithParam<KilledCase> {};

std::string ThisBinary() {
  char path[PATH_MAX];
  return realpath("/proc/self/exe", path) != nullptr ? path : "";
}

// Live processes below this one, but for its own guard.
std::vector<pid_t> LiveDescendants() {
  std::vector<pid_t> live = Descendants(getpid());
  std::erase(live, RunGuardPid());
  return live;
}

// Collects every ended child of this process; the killed run's processes
// come here, as to the nearest child subreaper.
void CollectEnded() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// Control-group directories named after the test process `test`.
std::vector<std::string> GroupsOf(pid_t test) {
  std::vector<std::string> found;
  std::vector<std::string> places;
  for (const char* controller : {"cpu", "cpuset", "pids"}) {
    if (auto mount = V1Mount(controller)) places.push_back(*mount);
  }
  if (auto mount = V2Mount()) places.push_back(*mount);
  if (!RunGroupDir().empty()) places.push_back(RunGroupDir());
  for (const std::string& place : places) {
    DIR* dir = opendir(place.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(CaseGroupPrefix(test), 0) == 0 || name == RunGroupName(test)) {
        found.push_back(place + "/" + name);
      }
    }
    closedir(dir);
  }
  return found;
}

TEST_P(KilledRun, LeavesNoToolProcessAndNoControlGroup) {
  const KilledCase& row = GetParam();
  if (row.needs_root) {
    if (auto root = NeedsRoot()) GTEST_SKIP() << *root;
  }
  ASSERT_GT(BaselineProcessorCount(), 0);
  // Both cases run a worker that must get its CPU.
  SKIP_UNLESS_USABLE_INDICES(1);
  CollectEnded();
  ASSERT_EQ(LiveDescendants(), std::vector<pid_t>{}) << "processes of this case before it starts";

  Spawn spawn;
  spawn.file = ThisBinary();
  spawn.argv0 = spawn.file;
  spawn.args = {std::string("--gtest_filter=") + row.filter};
  std::vector<std::string> env{"HESTROVANE_IT_STOP_AFTER_START=" + std::to_string(row.stop_after)};
  for (char** variable = environ; *variable != nullptr; ++variable) env.emplace_back(*variable);
  spawn.env = env;
  spawn.out = Stream::kDevNull;
  spawn.err = Stream::kDevNull;
  ChildProcess run(spawn);
  ASSERT_TRUE(WaitUntil([&] {
    const auto stat = ReadStat(run.pid());
    return run.HasEnded() || (stat && stat->state == 'T');
  })) << "the run did not stop after starting its tool";
  ASSERT_FALSE(run.HasEnded()) << "the run ended before it started its tool";

  // Its tool runs, and with a launcher, the launcher's first worker too.
  std::vector<pid_t> tools;
  ASSERT_TRUE(WaitUntil([&] {
    tools.clear();
    for (pid_t pid : Descendants(run.pid())) {
      const std::vector<std::string> args = Cmdline(pid);
      if (!args.empty() && args[0] == "Hestrovane") tools.push_back(pid);
    }
    return std::any_of(tools.begin(), tools.end(), [](pid_t pid) {
      return Cmdline(pid).size() == 3 && Cmdline(pid)[1] == "core";
    });
  })) << "no worker of the run's tool came";

  ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
  const auto status = run.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(KilledBy(*status, SIGKILL)) << DescribeStatus(*status);

  const bool nothing_left = WaitUntil([] {
    CollectEnded();
    return LiveDescendants().empty();
  });
  std::vector<pid_t> left = LiveDescendants();
  EXPECT_TRUE(nothing_left) << left.size() << " process(es) of the killed run still run, "
                            << tools.size() << " of its tool seen before the kill";
  for (pid_t pid : left) kill(pid, SIGKILL);  // children of this process: their pids are theirs
  WaitUntil([] {
    CollectEnded();
    return LiveDescendants().empty();
  });
  std::vector<std::string> groups;
  EXPECT_TRUE(WaitUntil([&] { return (groups = GroupsOf(run.pid())).empty(); }))
      << "control groups left: " << testing::PrintToString(groups);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledRun,
                         testing::Values(
                             // The first start: `count 100000` finding the processor count, a
                             // launcher with a worker on every CPU.
                             KilledCase{"LauncherWithItsWorkers", "Index/CoreCommand.*/Zero", 1,
                                        false},
                             // The second, after the processor count's: a launcher with two
                             // workers in a v1 pids group.
                             KilledCase{"ToolInACaseGroup", "ProcessLimit.*", 2, true}),
                         CaseName<KilledCase>);

}  // namespace
}  // namespace hestrovane::it
