// The launcher's exit status tells a run that loaded its cores from one in
// which a worker could not do its work: a worker that ends by its own doing
// (it exits, aborts after its report, or dies by a signal of its own making
// such as a fault of its code or its CPU-time limit) makes `count` and
// `cores` exit with 3 once every wait has returned; workers ended from
// outside give 0.
//
// A worker that ends by itself does not occur with the tool's own worker on
// a CPU the kernel grants, so these cases let the launcher (a copy of the
// tool under another name) find a small script as its "Hestrovane" in the
// working directory: for the first CPU it does what the row says, for every
// other it sleeps until the case ends it from outside. The run asks for up
// to three indices below the processor count, since `cores` passes over
// any other; the script's workers pin nothing, so the indices need not be
// CPUs this process may use (under `taskset -c 8-14` none of them is).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/files.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace hestrovane::it {
namespace {

using namespace support;

struct WorkerEnd {
  const char* name;
  const char* first_worker;  // shell commands run by the worker of index 0
  int external_signal;       // sent by the case to every worker still running
  int launcher_status;
  rlim_t cpu_limit = 0;  // soft and hard RLIMIT_CPU of the launcher, which its workers inherit
  friend void PrintTo(const WorkerEnd& row, std::ostream* os) { *os << row.name; }
};

class LauncherStatus : public testing::TestWithParam<WorkerEnd> {};

// The script's sleepers, as children of the launcher.
std::vector<pid_t> Sleepers(pid_t launcher) {
  std::vector<pid_t> found;
  for (const pid_t pid : Descendants(launcher)) {
    const std::vector<std::string> argv = Cmdline(pid);
    if (!argv.empty() && argv[0] == "sleep") found.push_back(pid);
  }
  return found;
}

TEST_P(LauncherStatus, ReflectsHowItsWorkersEnded) {
  const WorkerEnd& row = GetParam();
  const int count = BaselineProcessorCount();
  ASSERT_GT(count, 0);
  if (count < 2) GTEST_SKIP() << "needs 2 valid core indices, the processor count is " << count;
  std::vector<int> cpus;
  for (int index = 0; index < std::min(count, 3); ++index) cpus.push_back(index);
  TempDir root;
  CopyFile(ToolPath(), root / "burner", 0755);
  {
    std::ofstream script(root / "Hestrovane");
    script << "#!/bin/sh\nif [ \"$2\" = " << cpus[0] << " ]; then " << row.first_worker
           << "; fi\nexec sleep 1000\n";
    ASSERT_TRUE(script.flush());
  }
  ASSERT_EQ(chmod((root / "Hestrovane").c_str(), 0755), 0);

  Spawn spawn;
  spawn.file = root / "burner";
  spawn.argv0 = "burner";
  spawn.args = {"cores"};
  for (const int cpu : cpus) spawn.args.push_back(std::to_string(cpu));
  spawn.cwd = root.path();
  if (row.cpu_limit != 0) {
    spawn.before_exec = [limit = row.cpu_limit] {
      const rlimit both = {limit, limit};
      return setrlimit(RLIMIT_CPU, &both) == 0 ? 0 : errno;
    };
  }
  ChildProcess launcher(spawn);

  // Every worker that does not end by itself sleeps; they are ended one by
  // one from outside, the way a run is meant to end.
  const bool first_sleeps = std::string(row.first_worker).rfind("exec sleep", 0) == 0;
  const size_t sleepers = first_sleeps ? cpus.size() : cpus.size() - 1;
  std::vector<pid_t> asleep;
  ASSERT_TRUE(WaitUntil([&] { return (asleep = Sleepers(launcher.pid())).size() == sleepers; }))
      << "stderr: " << launcher.err();
  // The first worker's end alone must not end the run.
  EXPECT_FALSE(launcher.HasEnded()) << "the launcher ended before its other workers";
  for (const pid_t pid : asleep) ASSERT_EQ(kill(pid, row.external_signal), 0);

  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still waits";
  EXPECT_TRUE(ExitedWith(*status, row.launcher_status)) << DescribeStatus(*status);
  EXPECT_EQ(launcher.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    WorkerEnds, LauncherStatus,
    testing::Values(WorkerEnd{"AllEndedFromOutsideBySigterm", "exec sleep 1000", SIGTERM, 0},
                    WorkerEnd{"AllEndedFromOutsideBySigkill", "exec sleep 1000", SIGKILL, 0},
                    WorkerEnd{"OneExitsWithZero", "exit 0", SIGTERM, kWorkerFailedStatus},
                    WorkerEnd{"OneExitsWithARefusal", "exit 254", SIGKILL, kWorkerFailedStatus},
                    WorkerEnd{"OneAbortsAfterItsReport", "echo report >&2; kill -ABRT $$", SIGTERM,
                              kWorkerFailedStatus},
                    WorkerEnd{"OneDiesBySegv", "kill -SEGV $$", SIGTERM, kWorkerFailedStatus},
                    WorkerEnd{"OneDiesBySigbus", "kill -BUS $$", SIGTERM, kWorkerFailedStatus},
                    WorkerEnd{"OneReachesItsCpuTimeLimit", "ulimit -S -t 1; while :; do :; done",
                              SIGKILL, kWorkerFailedStatus},
                    // Soft equal to hard: the kernel's SIGKILL, not SIGXCPU.
                    WorkerEnd{"OneReachesTheCpuTimeLimitItInherited", "while :; do :; done",
                              SIGKILL, kWorkerFailedStatus, 1},
                    WorkerEnd{"OneIsEndedFromOutsideBySigquit", "kill -QUIT $$", SIGTERM, 0},
                    WorkerEnd{"OneIsEndedFromOutsideBySigterm", "kill -TERM $$", SIGKILL, 0}),
    CaseName<WorkerEnd>);

}  // namespace
}  // namespace hestrovane::it
