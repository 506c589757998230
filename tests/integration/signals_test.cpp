// Signals as users send them: Ctrl+C typed on a real terminal reaches the
// launcher and every worker; a signal to the launcher alone ends only it;
// ignored signals stay ignored in the workers; an ignored SIGCHLD does not
// spoil the waits.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "child_process.h"
#include "kernel_fixtures.h"
#include "proc_view.h"

namespace hestrovane::it {
namespace {

constexpr Millis kSettle = 200ms;

// A launcher with two workers on distinct CPUs where there are two.
std::vector<std::string> TwoWorkers() {
  const int n = BaselineProcessorCount();
  return {"cores", "0", n > 1 ? "1" : "0"};
}

uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(Terminal, CtrlCEndsTheLauncherAndEveryWorkerBySigint) {
  ASSERT_GT(BaselineProcessorCount(), 0);
  std::string why_not;
  // How each worker ended, even the one that the launcher collects itself.
  auto exits = ExitWatcher::Open(&why_not);
  if (!exits) std::cerr << "worker ends seen only as far as this process collects them: " << why_not << "\n";
  auto session = TerminalSession::Start(TwoWorkers(), &why_not);
  if (!session) GTEST_SKIP() << why_not;
  termios before{};
  ASSERT_EQ(tcgetattr(session->master(), &before), 0);

  const auto workers = WaitForWorkers(session->tool(), 2);
  ASSERT_EQ(workers.size(), 2u);
  termios after{};
  ASSERT_EQ(tcgetattr(session->master(), &after), 0);
  EXPECT_TRUE(SameSettings(before, after)) << "starting workers changed the terminal's settings";
  for (const Worker& w : workers) {
    const auto stat = ReadStat(w.pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pgrp, session->tool()) << "a worker is not in the foreground job";
  }

  session->Type("\x03");
  const auto status = session->WaitTool();
  ASSERT_TRUE(status) << "the launcher survived Ctrl+C";
  EXPECT_TRUE(KilledBy(*status, SIGINT)) << DescribeStatus(*status);
  ASSERT_TRUE(WaitUntil([&] { return LiveGroupMembers(session->tool()).empty(); }))
      << "processes left after Ctrl+C";
  std::vector<pid_t> pids;
  for (const Worker& w : workers) pids.push_back(w.pid);
  if (exits) {
    const auto ends = exits->WaitFor(pids);
    for (pid_t pid : pids) {
      if (ends.count(pid) == 0 && exits->lost()) continue;  // dropped under load
      ASSERT_EQ(ends.count(pid), 1u) << "no end seen for worker " << pid;
      EXPECT_TRUE(KilledBy(ends.at(pid), SIGINT)) << "worker " << pid << " " << DescribeStatus(ends.at(pid));
    }
  } else {
    // Workers that the launcher had not collected come to this process.
    for (pid_t pid : pids) {
      int worker_status = 0;
      if (waitpid(pid, &worker_status, WNOHANG) == pid) {
        EXPECT_TRUE(KilledBy(worker_status, SIGINT)) << DescribeStatus(worker_status);
      }
    }
  }
}

TEST(Terminal, ClosingItEndsTheLauncherAndEveryWorkerBySighup) {
  ASSERT_GT(BaselineProcessorCount(), 0);
  std::string why_not;
  auto exits = ExitWatcher::Open(&why_not);
  if (!exits) GTEST_SKIP() << "how each process ended cannot be seen: " << why_not;
  auto session = TerminalSession::Start(TwoWorkers(), &why_not);
  if (!session) GTEST_SKIP() << why_not;
  const auto workers = WaitForWorkers(session->tool(), 2);
  ASSERT_EQ(workers.size(), 2u);

  session->HangUp();
  std::vector<pid_t> pids{session->tool()};
  for (const Worker& w : workers) pids.push_back(w.pid);
  const auto ends = exits->WaitFor(pids);
  for (pid_t pid : pids) {
    if (ends.count(pid) == 0 && exits->lost()) continue;  // dropped under load
    ASSERT_EQ(ends.count(pid), 1u) << "process " << pid << " survived the hangup";
    EXPECT_TRUE(KilledBy(ends.at(pid), SIGHUP)) << "process " << pid << " " << DescribeStatus(ends.at(pid));
  }
  EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(session->tool()).empty(); }));
}

struct LoneSignal {
  const char* name;
  int signal;
  friend void PrintTo(const LoneSignal& row, std::ostream* os) { *os << row.name; }
};

class SignalToTheLauncherAlone : public testing::TestWithParam<LoneSignal> {};

TEST_P(SignalToTheLauncherAlone, EndsOnlyTheLauncherWhileTheWorkersBurnOn) {
  ASSERT_GT(BaselineProcessorCount(), 0);
  std::string why_not;
  auto session = TerminalSession::Start(TwoWorkers(), &why_not);
  if (!session) GTEST_SKIP() << why_not;
  const auto workers = WaitForWorkers(session->tool(), 2);
  ASSERT_EQ(workers.size(), 2u);

  ASSERT_EQ(kill(session->tool(), GetParam().signal), 0);
  const auto status = session->WaitTool();
  ASSERT_TRUE(status) << "the launcher survived";
  EXPECT_TRUE(KilledBy(*status, GetParam().signal)) << DescribeStatus(*status);
  std::this_thread::sleep_for(kSettle);
  for (const Worker& w : workers) {
    EXPECT_FALSE(HasEnded(w.pid)) << "worker " << w.index << " ended with its launcher";
    EXPECT_EQ(CpusAllowed(w.pid), CpuListOf(w.index));
    EXPECT_TRUE(ConsumesCpu(w.pid, 5)) << "worker " << w.index << " stopped computing";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalToTheLauncherAlone,
                         testing::Values(LoneSignal{"Sigterm", SIGTERM},
                                         LoneSignal{"Sigkill", SIGKILL}),
                         CaseName<LoneSignal>);

struct Dispositions {
  const char* name;
  std::vector<int> ignored;
  friend void PrintTo(const Dispositions& row, std::ostream* os) { *os << row.name; }
};

class InheritedDispositions : public testing::TestWithParam<Dispositions> {};

TEST_P(InheritedDispositions, SignalsIgnoredAtStartStayIgnoredInLauncherAndWorkers) {
  Spawn spawn;
  spawn.args = {"cores", "0"};
  spawn.ignored_signals = GetParam().ignored;
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 1);
  ASSERT_EQ(workers.size(), 1u);
  // SIGPIPE is ignored by every process of the tool; the rest as inherited.
  uint64_t expected = Bit(SIGPIPE);
  for (int sig : GetParam().ignored) expected |= Bit(sig);
  for (pid_t pid : {launcher.pid(), workers[0].pid}) {
    const auto ignored = IgnoredSignals(pid);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(*ignored & (Bit(SIGINT) | Bit(SIGQUIT) | Bit(SIGTERM) | Bit(SIGHUP) | Bit(SIGPIPE)),
              expected)
        << (pid == launcher.pid() ? "launcher" : "worker") << " SigIgn " << std::hex << *ignored;
  }
  // An ignored SIGINT really keeps the worker alive; otherwise it ends it.
  ASSERT_EQ(kill(workers[0].pid, SIGINT), 0);
  if ((expected & Bit(SIGINT)) == 0) {
    EXPECT_TRUE(WaitUntil([&] { return HasEnded(workers[0].pid); }));
  } else {
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(HasEnded(workers[0].pid));
  }
}

INSTANTIATE_TEST_SUITE_P(
    AtStart, InheritedDispositions,
    testing::Values(Dispositions{"NoneIgnored", {}}, Dispositions{"SigintIgnored", {SIGINT}},
                    Dispositions{"TerminalSignalsIgnored", {SIGINT, SIGQUIT, SIGHUP, SIGTERM}}),
    CaseName<Dispositions>);

TEST(IgnoredSigchld, LauncherStillWaitsForItsWorkersAndExitsZero) {
  Spawn spawn;
  spawn.args = TwoWorkers();
  spawn.ignored_signals = {SIGCHLD};
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 2);
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(kill(workers[0].pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasEnded(workers[0].pid); }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(launcher.HasEnded()) << "the launcher ended with a worker still running";
  ASSERT_EQ(kill(workers[1].pid, SIGKILL), 0);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still waits after both workers ended";
  EXPECT_TRUE(ExitedWith(*status, 0)) << DescribeStatus(*status) << "\n" << launcher.err();
  EXPECT_EQ(launcher.err(), "");
}

}  // namespace
}  // namespace hestrovane::it
