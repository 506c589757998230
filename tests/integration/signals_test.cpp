// Signals as users send them: Ctrl+C typed on a real terminal reaches the
// launcher and every worker; a signal to the launcher alone ends only it;
// a worker starts with its launcher's whole ignored and blocked signal sets;
// an ignored SIGCHLD does not spoil the waits and stays ignored in the workers.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/exit_watcher.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/terminal_session.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

// A launcher with two workers, on distinct CPUs where two indices are
// usable; the caller has made sure of one (SKIP_UNLESS_USABLE_INDICES).
std::vector<std::string> TwoWorkers() {
  const std::vector<int> usable = UsableIndices();
  return {"cores", std::to_string(usable.front()), std::to_string(usable.back())};
}

uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(Terminal, CtrlCEndsTheLauncherAndEveryWorkerBySigint) {
  ASSERT_GT(BaselineProcessorCount(), 0);
  SKIP_UNLESS_USABLE_INDICES(1);
  std::string why_not;
  // How each worker ended, even the one that the launcher collects itself.
  auto exits = ExitWatcher::Open(&why_not);
  if (!exits)
    std::cerr << "worker ends seen only as far as this process collects them: " << why_not << "\n";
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
      EXPECT_TRUE(KilledBy(ends.at(pid), SIGINT))
          << "worker " << pid << " " << DescribeStatus(ends.at(pid));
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
  SKIP_UNLESS_USABLE_INDICES(1);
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
    EXPECT_TRUE(KilledBy(ends.at(pid), SIGHUP))
        << "process " << pid << " " << DescribeStatus(ends.at(pid));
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
  SKIP_UNLESS_USABLE_INDICES(1);
  std::string why_not;
  auto session = TerminalSession::Start(TwoWorkers(), &why_not);
  if (!session) GTEST_SKIP() << why_not;
  const auto workers = WaitForWorkers(session->tool(), 2);
  ASSERT_EQ(workers.size(), 2u);

  ASSERT_EQ(kill(session->tool(), GetParam().signal), 0);
  const auto status = session->WaitTool();
  ASSERT_TRUE(status) << "the launcher survived";
  EXPECT_TRUE(KilledBy(*status, GetParam().signal)) << DescribeStatus(*status);
  // Watched from after the launcher's end: a worker bound to the launcher's
  // life would end at its first return to user mode, early in the watch.
  for (const Worker& w : workers) {
    const CpuWatch watch = WatchCpu(w.pid, w.index);
    EXPECT_TRUE(watch.Computed()) << "worker " << w.index << ": " << watch.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalToTheLauncherAlone,
                         testing::Values(LoneSignal{"Sigterm", SIGTERM},
                                         LoneSignal{"Sigkill", SIGKILL}),
                         CaseName<LoneSignal>);

// A mask field of /proc/PID/status ("SigIgn", "SigBlk") as a number.
std::optional<uint64_t> SignalMask(pid_t pid, const char* field) {
  const auto value = StatusField(pid, field);
  if (!value || value->empty()) return std::nullopt;
  return std::strtoull(value->c_str(), nullptr, 16);
}

uint64_t MaskOf(const std::vector<int>& signals) {
  uint64_t mask = 0;
  for (int sig : signals) mask |= Bit(sig);
  return mask;
}

struct SignalState {
  const char* name;
  std::vector<int> ignored;  // SIG_IGN when the launcher starts
  std::vector<int> blocked;  // in the launcher's signal mask when it starts
  friend void PrintTo(const SignalState& row, std::ostream* os) { *os << row.name; }
};

class InheritedSignalState : public testing::TestWithParam<SignalState> {};

// The worker's whole ignored and blocked sets equal the launcher's as it was
// started, as across a plain fork and execve: nothing added (the C library's
// own signals included) and nothing lost.
TEST_P(InheritedSignalState, WorkerHasTheLaunchersWholeIgnoredAndBlockedMasks) {
  const SignalState& row = GetParam();
  SKIP_UNLESS_USABLE_INDICES(1);
  Spawn spawn;
  spawn.args = {"cores", std::to_string(UsableIndices().front())};
  spawn.ignored_signals = row.ignored;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : row.blocked) sigaddset(&blocked, sig);
  spawn.before_exec = [&blocked] {
    return sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0 ? 0 : errno;
  };
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 1);
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers[0].pid;

  // The launcher ignores SIGPIPE itself and gives an ignored SIGCHLD its
  // default action back for its own waits; the rest is as it was started.
  // The worker has what the launcher had at its start, SIGCHLD included.
  const uint64_t started_ignored = MaskOf(row.ignored) | Bit(SIGPIPE);
  const uint64_t launcher_ignored = started_ignored & ~Bit(SIGCHLD);
  const uint64_t launcher_blocked = MaskOf(row.blocked);
  EXPECT_EQ(SignalMask(launcher.pid(), "SigIgn"), launcher_ignored);
  // Polled: the launcher's mask is its own again once the start is over.
  EXPECT_TRUE(WaitUntil([&] { return SignalMask(launcher.pid(), "SigBlk") == launcher_blocked; }))
      << "launcher SigBlk " << std::hex << SignalMask(launcher.pid(), "SigBlk").value_or(0);
  const auto worker_ignored = SignalMask(worker, "SigIgn");
  const auto worker_blocked = SignalMask(worker, "SigBlk");
  ASSERT_TRUE(worker_ignored && worker_blocked);
  EXPECT_EQ(*worker_ignored, started_ignored) << std::hex << "worker SigIgn " << *worker_ignored
                                              << ", launcher at start " << started_ignored;
  EXPECT_EQ(*worker_blocked, launcher_blocked)
      << std::hex << "worker SigBlk " << *worker_blocked << ", launcher " << launcher_blocked;

  // What the masks mean: SIGINT ends the worker unless ignored or blocked.
  ASSERT_EQ(kill(worker, SIGINT), 0);
  if (((launcher_ignored | launcher_blocked) & Bit(SIGINT)) == 0) {
    EXPECT_TRUE(WaitUntil([&] { return HasEnded(worker); }));
  } else {
    EXPECT_TRUE(RunsOn(worker)) << "the worker did not outlive an ignored or blocked SIGINT";
  }
}

INSTANTIATE_TEST_SUITE_P(
    AtStart, InheritedSignalState,
    testing::Values(SignalState{"Defaults", {}, {}}, SignalState{"SigintIgnored", {SIGINT}, {}},
                    SignalState{"TerminalSignalsIgnored", {SIGINT, SIGQUIT, SIGHUP, SIGTERM}, {}},
                    SignalState{"SomeIgnoredAndBlocked",
                                {SIGUSR1, SIGALRM, SIGRTMIN, SIGRTMAX},
                                {SIGUSR2, SIGTERM, SIGINT, SIGRTMIN + 2}},
                    SignalState{"SigchldIgnored", {SIGCHLD}, {}},
                    SignalState{"SigchldIgnoredAndBlocked", {SIGCHLD, SIGHUP}, {SIGCHLD, SIGQUIT}}),
    CaseName<SignalState>);

TEST(IgnoredSigchld, LauncherStillWaitsForItsWorkersAndExitsZero) {
  SKIP_UNLESS_USABLE_INDICES(1);
  std::string why_not;
  const auto exits = ExitWatcher::Open(&why_not);
  Spawn spawn;
  spawn.args = TwoWorkers();
  spawn.ignored_signals = {SIGCHLD};
  ChildProcess launcher(spawn);
  const auto workers = WaitForWorkers(launcher.pid(), 2);
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(kill(workers[0].pid, SIGKILL), 0);
  ASSERT_TRUE(LauncherDealtWithEnd(launcher.pid(), workers[0].pid, exits.get()));
  EXPECT_FALSE(launcher.HasEnded()) << "the launcher ended with a worker still running";
  ASSERT_EQ(kill(workers[1].pid, SIGKILL), 0);
  const auto status = launcher.WaitExit();
  ASSERT_TRUE(status) << "the launcher still waits after both workers ended";
  EXPECT_TRUE(ExitedWith(*status, 0)) << DescribeStatus(*status) << "\n" << launcher.err();
  EXPECT_EQ(launcher.err(), "");
}

}  // namespace
}  // namespace hestrovane::it
