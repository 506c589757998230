// How the launcher reads a worker's end: which wait statuses count as the
// worker's own failure, taken from real processes that ended each way.

#include "launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/case_name.h"

namespace hestrovane {
namespace {

struct End {
  const char* name;
  std::function<void()> in_child;  // ends the child
  bool own_failure;
  friend void PrintTo(const End& row, std::ostream* os) { *os << row.name; }
};

// The wait status of a forked child that ran `in_child`.
int StatusOf(const std::function<void()>& in_child) {
  const pid_t pid = fork();
  if (pid == 0) {
    // No core file from the signal rows.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    in_child();
    _exit(99);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

void Die(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  raise(signal);
}

class WorkerEnd : public testing::TestWithParam<End> {};

TEST_P(WorkerEnd, CountsAsOwnFailureOnlyForAnExitOrAnAbort) {
  EXPECT_EQ(EndedByOwnFailure(StatusOf(GetParam().in_child)), GetParam().own_failure);
}

INSTANTIATE_TEST_SUITE_P(Ends, WorkerEnd,
                         testing::Values(End{"ExitZero", [] { _exit(0); }, true},
                                         End{"ExitRefusal", [] { _exit(254); }, true},
                                         End{"Abort", [] { abort(); }, true},
                                         End{"Sigint", [] { Die(SIGINT); }, false},
                                         End{"Sigterm", [] { Die(SIGTERM); }, false},
                                         End{"Sighup", [] { Die(SIGHUP); }, false},
                                         End{"Sigkill", [] { Die(SIGKILL); }, false},
                                         End{"Sigsegv", [] { Die(SIGSEGV); }, false}),
                         support::CaseName<End>);

}  // namespace
}  // namespace hestrovane
