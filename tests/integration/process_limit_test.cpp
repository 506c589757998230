// A process limit of a real v1 pids group stops a launcher in the middle of
// its starts: it aborts with the start-failure report, and the workers it
// started before go on running.
//
// The group is emptied and removed by its guard when the case ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/tool_path.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

TEST(ProcessLimit, ThirdOfFiveStartsFailsAndTheTwoStartedWorkersRunOn) {
  SKIP_UNLESS_USABLE_INDICES(1);
  const int cpu = UsableIndices().front();
  const std::string index = std::to_string(cpu);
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
    spawn.args = {"cores", index, index};
    ChildProcess probe(spawn);
    ASSERT_EQ(WaitForWorkers(probe.pid(), 2).size(), 2u);
    tasks = Trim(ReadFile(group->File("pids.current")));
  }
  // Every task of the probe uncharged, collected ones included.
  ASSERT_TRUE(WaitUntil([&] { return Trim(ReadFile(group->File("pids.current"))) == "0"; }));
  ASSERT_TRUE(group->Set("pids.max", tasks));

  spawn.args = {"cores", index, index, index, index, index};
  ChildProcess launcher(spawn);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still runs";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
  char tool[PATH_MAX];
  ASSERT_NE(realpath(ToolPath().c_str(), tool), nullptr);
  const std::string found =
      std::string(tool).substr(0, std::string(tool).rfind('/')) + "/Hestrovane";
  const std::string message = StartFailureMessage(found, work.path(), std::strerror(EAGAIN));
  EXPECT_EQ(launcher.err().rfind(kFailureReportStart, 0), 0u) << launcher.err();
  EXPECT_NE(launcher.err().find(message), std::string::npos)
      << "expected\n  " << message << "\nin\n  " << launcher.err();

  const std::vector<pid_t> left = group->Members();
  ASSERT_EQ(left.size(), 2u) << "the workers started before the failure";
  for (pid_t worker : left) {
    EXPECT_EQ(Cmdline(worker), WorkerArgv(cpu));
    // A worker the launcher started just before its failure may still be on
    // its way to its CPU (a sanitizer build's start is slow); the watch
    // begins once it has pinned itself.
    EXPECT_TRUE(WaitUntil([&] { return CpusAllowed(worker) == CpuListOf(cpu); }))
        << "worker " << worker << " never pinned itself to CPU " << cpu;
    const CpuWatch watch = WatchCpu(worker, cpu);
    EXPECT_TRUE(watch.Computed()) << watch.Describe();
  }
}

}  // namespace
}  // namespace hestrovane::it
