// How the launcher reads a worker's end: which wait statuses count as the
// worker's own failure, taken from real processes that ended each way: the
// signals of the worker's own making and the others that end a process.

#include "launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/worker_start.h"
#include "support/case_name.h"

namespace hestrovane {
namespace {

struct End {
  const char* name;
  std::function<void()> in_child;  // ends the child
  bool own_failure;
  friend void PrintTo(const End& row, std::ostream* os) { *os << row.name; }
};

// The status of a child whose end did not end it.
constexpr int kOutlivedItsEnd = 99;

// The wait status of a forked child that ran `in_child`.
int StatusOf(const std::function<void()>& in_child) {
  const pid_t pid = fork();
  if (pid == 0) {
    // No core file from the signal rows.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    in_child();
    _exit(kOutlivedItsEnd);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

void Die(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
}

std::function<void()> DieBy(int signal) {
  return [signal] { Die(signal); };
}

class WorkerEnd : public testing::TestWithParam<End> {};

TEST_P(WorkerEnd, CountsAsOwnFailureOnlyForAnExitOrASignalOfItsOwnMaking) {
  const int status = StatusOf(GetParam().in_child);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == kOutlivedItsEnd) << "it did not end";
  EXPECT_EQ(EndedByOwnFailure(status), GetParam().own_failure);
}

// The worker's own doing: an exit, its abort after the report, a fault of its
// own code, a system call a filter forbids, a limit of its own.
INSTANTIATE_TEST_SUITE_P(
    OwnFailure, WorkerEnd,
    testing::Values(End{"ExitZero", [] { _exit(0); }, true},
                    End{"ExitRefusal", [] { _exit(254); }, true},
                    End{"Abort", [] { abort(); }, true}, End{"Sigsegv", DieBy(SIGSEGV), true},
                    End{"Sigbus", DieBy(SIGBUS), true}, End{"Sigill", DieBy(SIGILL), true},
                    End{"Sigfpe", DieBy(SIGFPE), true}, End{"Sigsys", DieBy(SIGSYS), true},
                    End{"Sigtrap", DieBy(SIGTRAP), true}, End{"Sigxcpu", DieBy(SIGXCPU), true},
                    End{"Sigxfsz", DieBy(SIGXFSZ), true}),
    support::CaseName<End>);

// Every other signal that ends a process came from outside.
INSTANTIATE_TEST_SUITE_P(
    FromOutside, WorkerEnd,
    testing::Values(End{"Sigkill", DieBy(SIGKILL), false}, End{"Sigterm", DieBy(SIGTERM), false},
                    End{"Sigint", DieBy(SIGINT), false}, End{"Sighup", DieBy(SIGHUP), false},
                    End{"Sigquit", DieBy(SIGQUIT), false}, End{"Sigpipe", DieBy(SIGPIPE), false},
                    End{"Sigalrm", DieBy(SIGALRM), false}, End{"Sigusr1", DieBy(SIGUSR1), false},
                    End{"Sigusr2", DieBy(SIGUSR2), false},
                    End{"Sigvtalrm", DieBy(SIGVTALRM), false},
                    End{"Sigprof", DieBy(SIGPROF), false}, End{"Sigpoll", DieBy(SIGPOLL), false},
                    End{"Sigpwr", DieBy(SIGPWR), false}, End{"Sigstkflt", DieBy(SIGSTKFLT), false},
                    End{"Sigrtmin", DieBy(SIGRTMIN), false},
                    End{"Sigrtmax", DieBy(SIGRTMAX), false}),
    support::CaseName<End>);

struct LimitRow {
  const char* name;
  int status;
  double cpu_seconds;
  std::optional<double> hard_limit;
  bool own_failure;
  friend void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }
};

// Wait statuses as the kernel writes them: the signal in the low seven bits.
constexpr int kKilled = SIGKILL;
constexpr int kTerminated = SIGTERM;

class CpuHardLimit : public testing::TestWithParam<LimitRow> {};

TEST_P(CpuHardLimit, ASigkillAtTheLimitIsTheWorkersOwnEnd) {
  const LimitRow& row = GetParam();
  EXPECT_EQ(KilledAtCpuHardLimit(row.status, row.cpu_seconds, row.hard_limit), row.own_failure);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CpuHardLimit,
    testing::Values(LimitRow{"KilledAtTheLimit", kKilled, 3.0, 3.0, true},
                    LimitRow{"KilledPastTheLimit", kKilled, 3.01, 3.0, true},
                    LimitRow{"KilledWithinTheKernelsSlack", kKilled, 2.5, 3.0, true},
                    LimitRow{"KilledBelowTheLimit", kKilled, 2.3, 3.0, false},
                    LimitRow{"KilledWithoutALimit", kKilled, 1000.0, std::nullopt, false},
                    LimitRow{"TerminatedPastTheLimit", kTerminated, 5.0, 3.0, false}),
    support::CaseName<LimitRow>);

// The kernel's own SIGKILL at a hard limit equal to the soft one, and the
// CPU time the wait reports for it.
TEST(CpuHardLimit, TheKernelsKillAtTheLimitIsCountedAsTheWorkersOwn) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit one_second{1, 1};
    setrlimit(RLIMIT_CPU, &one_second);
    alarm(30);                  // a bound should the limit not hold
    for (;;) asm volatile("");  // a loop the compiler keeps
  }
  const platform::WorkerEnd end = platform::WaitForWorker(pid);
  ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
  EXPECT_EQ(WTERMSIG(end.status), SIGKILL);
  EXPECT_GT(end.cpu_seconds, 0.8);
  EXPECT_FALSE(EndedByOwnFailure(end.status));
  EXPECT_TRUE(KilledAtCpuHardLimit(end.status, end.cpu_seconds, 1.0));
}

}  // namespace
}  // namespace hestrovane
