// Starting a worker: what the launch works out once, the signal state that
// the child sets up just before it runs the file, and the wait for its end.

#include "platform/worker_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/caught_signals.h"
#include "support/case_name.h"
#include "support/patience.h"
#include "support/proc_reader.h"

namespace hestrovane::platform {
namespace {

using namespace std::chrono_literals;

void Handle(int) {}

TEST(LaunchConstants, NameTheOwnDirectoryTheEffectiveUserAndTheCaughtSignals) {
  struct sigaction caught = {};
  caught.sa_handler = Handle;
  struct sigaction saved = {};
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &saved), 0);
  const LaunchConstants launch = LaunchConstants::Current();
  const std::vector<int> survey = CaughtSignals();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_EQ(launch.caught_signals, survey);
  EXPECT_NE(std::find(survey.begin(), survey.end(), SIGUSR1), survey.end());
  EXPECT_EQ(launch.who.euid, geteuid());
  EXPECT_TRUE(launch.own_directory.has_value());
  EXPECT_FALSE(launch.sigchld_ignored);
}

// In a child, which keeps what the reset finds for the rest of its life.
TEST(ResetIgnoredSigchldToDefault, GivesTheDefaultBackAndKeepsThatItWasIgnored) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGCHLD, SIG_IGN);
    ResetIgnoredSigchldToDefault();
    ResetIgnoredSigchldToDefault();  // a second look finds the default, and changes nothing
    struct sigaction now = {};
    sigaction(SIGCHLD, nullptr, &now);
    const bool right = now.sa_handler == SIG_DFL && LaunchConstants::Current().sigchld_ignored;
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What the child had when it came to run the file; written by the child,
// which shares this process's memory until then.
struct Seen {
  bool called;
  void (*usr1)(int);
  void (*chld)(int);
  sigset_t mask;
};
Seen seen;

int LookInsteadOfExecuting(const char*, char* const[], char* const[]) {
  struct sigaction action = {};
  sigaction(SIGUSR1, nullptr, &action);
  seen.usr1 = action.sa_handler;
  sigaction(SIGCHLD, nullptr, &action);
  seen.chld = action.sa_handler;
  pthread_sigmask(SIG_SETMASK, nullptr, &seen.mask);
  seen.called = true;
  errno = ENOEXEC;
  return -1;
}

struct ChildSignals {
  const char* name;
  bool handler;              // the launcher has a handler on SIGUSR1
  bool sigchld_ignored;      // the launcher was started with SIGCHLD ignored
  std::vector<int> blocked;  // the launcher's mask
  friend void PrintTo(const ChildSignals& row, std::ostream* os) { *os << row.name; }
};

std::vector<int> Members(const sigset_t& set) {
  std::vector<int> members;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&set, signal) == 1) members.push_back(signal);
  }
  return members;
}

class StartChildSignals : public testing::TestWithParam<ChildSignals> {};

// A handler of the launcher must not run in the child, which shares its
// memory: the child sets it back to the default, and only then lifts the
// block that covered it, so that the file would start with the launcher's
// own mask. The launcher keeps its handler and its mask.
TEST_P(StartChildSignals, AreTheLaunchersAtItsStartWhenTheFileWouldRun) {
  const ChildSignals& row = GetParam();
  struct sigaction caught = {};
  caught.sa_handler = Handle;
  struct sigaction saved_usr1 = {};
  ASSERT_EQ(sigaction(SIGUSR1, row.handler ? &caught : nullptr, &saved_usr1), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : row.blocked) sigaddset(&blocked, signal);
  sigset_t saved_mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &blocked, &saved_mask), 0);

  LaunchConstants launch{std::nullopt, Identity::Current(), CaughtSignals(), row.sigchld_ignored};
  char name[] = "Hestrovane";
  char* argv[] = {name, nullptr};
  seen = Seen{};
  const Started started = StartChild("/nonexistent", argv, launch, LookInsteadOfExecuting);

  struct sigaction after = {};
  sigaction(SIGUSR1, nullptr, &after);
  sigset_t mask_after;
  pthread_sigmask(SIG_SETMASK, &saved_mask, &mask_after);
  sigaction(SIGUSR1, &saved_usr1, nullptr);
  ASSERT_GT(started.pid, 0);
  int status = 0;
  EXPECT_EQ(waitpid(started.pid, &status, 0), started.pid);
  EXPECT_EQ(started.error, ENOEXEC) << "the child's error comes back";

  ASSERT_TRUE(seen.called);
  EXPECT_EQ(seen.usr1, SIG_DFL) << "a handler of the launcher was left in the child";
  EXPECT_EQ(seen.chld, row.sigchld_ignored ? SIG_IGN : SIG_DFL);
  EXPECT_EQ(Members(seen.mask), row.blocked) << "the child's mask";
  EXPECT_EQ(after.sa_handler, row.handler ? Handle : SIG_DFL) << "the launcher's handler";
  EXPECT_EQ(Members(mask_after), row.blocked) << "the launcher's mask";
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, StartChildSignals,
    testing::Values(ChildSignals{"NoHandler", false, false, {}},
                    ChildSignals{"HandlerSetBackToDefault", true, false, {}},
                    ChildSignals{"HandlerAndABlockedMask", true, false, {SIGINT, SIGUSR2}},
                    ChildSignals{"SigchldIgnoredAgain", false, true, {}},
                    ChildSignals{"SigchldIgnoredAgainWithAHandler", true, true, {SIGTERM}}),
    support::CaseName<ChildSignals>);

struct WorkerEnd {
  const char* name;
  int exit_code;  // when no signal ends it
  int signal;     // that the child raises itself, or 0
  friend void PrintTo(const WorkerEnd& row, std::ostream* os) { *os << row.name; }
};

class WaitForWorkerEnd : public testing::TestWithParam<WorkerEnd> {};

// The wait gives the status of the end itself; a stop on the way is no end.
TEST_P(WaitForWorkerEnd, GivesTheWaitStatusOfTheEndAndPassesOverAStop) {
  const WorkerEnd& row = GetParam();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    raise(SIGSTOP);  // continued by the test
    if (row.signal != 0) {
      std::signal(row.signal, SIG_DFL);
      raise(row.signal);
    }
    _exit(row.exit_code);
  }
  // Seen stopped from outside, so that its stop is still there to report
  // when the wait begins; it is continued while the wait is on.
  ASSERT_TRUE(support::WaitUntil([child] {
    const auto stat = support::ReadStat(child);
    return stat && stat->state == 'T';
  }));
  const pid_t waiter = getpid();  // the main thread, which makes the wait
  std::thread resume([child, waiter] {
    support::WaitUntil([waiter] { return support::BlockedSyscall(waiter) == SYS_wait4; });
    kill(child, SIGCONT);
  });
  const int status = WaitForWorker(child).status;
  resume.join();
  if (row.signal != 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.exit_code) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitForWorkerEnd,
                         testing::Values(WorkerEnd{"ExitZero", 0, 0}, WorkerEnd{"ExitThree", 3, 0},
                                         WorkerEnd{"Abort", 0, SIGABRT},
                                         WorkerEnd{"Terminated", 0, SIGTERM}),
                         support::CaseName<WorkerEnd>);

}  // namespace
}  // namespace hestrovane::platform
