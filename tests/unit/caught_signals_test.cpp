// Which signals this process has a handler for: the SigCgt line of a status
// text, and the bounded read of the status file that finds it.

#include "platform/caught_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

struct StatusCase {
  const char* status;
  std::optional<std::vector<int>> caught;
};

// Bit n-1 of SigCgt stands for signal n; the C library's own signals 32 and 33
// are never named.
TEST(CaughtSignalsInStatus, ReadsTheSigCgtMask) {
  const StatusCase cases[] = {
      {"Name:\tx\nSigIgn:\t0000000000001000\nSigCgt:\t0000000000000000\n", std::vector<int>{}},
      {"Name:\tx\nSigCgt:\t0000000000000202\nCapInh:\t0\n", std::vector<int>{2, 10}},
      {"Name:\tx\nSigCgt:\t8000000780000001\n", std::vector<int>{1, 34, 35, 64}},
      {"Name:\tx\nSigCgt:\t0000000000004000", std::vector<int>{15}},
      {"Name:\tx\nSigIgn:\t0000000000000002\n", std::nullopt},
      {"Name:\tx\nSigCgt:\t00000000000zz000\n", std::nullopt},
      {"Name:\tx\nSigCgt:\t\n", std::nullopt},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(CaughtSignalsInStatus(c.status), c.caught) << c.status;
  }
}

void Handle(int) {}

// A handler on SIGUSR1 and SIGUSR2 ignored, for the life of one case.
class WithAHandler : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction caught = {};
    caught.sa_handler = Handle;
    ASSERT_EQ(sigaction(SIGUSR1, &caught, &saved_usr1_), 0);
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignored, &saved_usr2_), 0);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &saved_usr1_, nullptr);
    sigaction(SIGUSR2, &saved_usr2_, nullptr);
  }

  // What the survey gives is right for this process: SIGUSR1 named, the
  // ignored SIGUSR2 and the defaulted SIGTERM not.
  static void ExpectOnlyTheHandled(const std::vector<int>& signals) {
    const auto has = [&signals](int signal) {
      return std::find(signals.begin(), signals.end(), signal) != signals.end();
    };
    EXPECT_TRUE(has(SIGUSR1)) << "caught";
    EXPECT_FALSE(has(SIGUSR2)) << "ignored";
    EXPECT_FALSE(has(SIGTERM)) << "default";
  }

  support::TempDir dir_;

 private:
  struct sigaction saved_usr1_ = {};
  struct sigaction saved_usr2_ = {};
};

TEST_F(WithAHandler, TheProcessStatusNamesTheCaughtSignalsAndNoOthers) {
  ExpectOnlyTheHandled(CaughtSignals());
}

struct StandIn {
  const char* name;
  // Writes the stand-in for the status file at `path`.
  void (*make)(const std::string& path);
  friend void PrintTo(const StandIn& row, std::ostream* os) { *os << row.name; }
};

class StatusStandIn : public WithAHandler, public testing::WithParamInterface<StandIn> {};

// Whatever stands where the status file is read, the answer comes at once
// (bounded by the child's alarm) and is still right: the process is asked
// signal by signal where the file does not show the line.
TEST_P(StatusStandIn, GivesThePromptAndRightAnswer) {
  const std::string path = dir_ / "status";
  GetParam().make(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(5);
    const std::vector<int> signals = CaughtSignals(path.c_str());
    const bool right = std::find(signals.begin(), signals.end(), SIGUSR1) != signals.end() &&
                       std::find(signals.begin(), signals.end(), SIGUSR2) == signals.end();
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << " (the bound)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong signals";
}

// The status of a process with many supplementary groups: the SigCgt line far
// past the bound, and a wrong mask there that must not be read.
void LongGroupsLine(const std::string& path) {
  std::ofstream out(path);
  out << "Name:\tx\nGroups:\t";
  for (int group = 0; group < 20000; ++group) out << group << ' ';
  out << "\nSigCgt:\t0000000000000000\n";
}

// A SigCgt line cut by the bound in the middle of its value would read as a
// smaller mask; the line is whole or not read.
void CutInTheValue(const std::string& path) {
  std::string text = "Name:\tx\n";
  text += std::string(8192 - text.size() - 12, 'x') + "\nSigCgt:\t0000000000000200\n";
  std::ofstream(path) << text;
}

INSTANTIATE_TEST_SUITE_P(InPlaceOfTheStatusFile, StatusStandIn,
                         testing::Values(StandIn{"FifoWithoutWriter",
                                                 [](const std::string& path) {
                                                   mkfifo(path.c_str(), 0600);
                                                 }},
                                         StandIn{"EndlessDevice",
                                                 [](const std::string& path) {
                                                   ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
                                                 }},
                                         StandIn{"Missing", [](const std::string&) {}},
                                         StandIn{"SigCgtPastTheBound", LongGroupsLine},
                                         StandIn{"SigCgtCutInItsValue", CutInTheValue}),
                         support::CaseName<StandIn>);

}  // namespace
}  // namespace hestrovane::platform
