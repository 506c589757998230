// Standard output that cannot take a line as usual: a pipe whose reader has
// gone (the line is dropped without a word), a descriptor that is not open or
// a full device (an uncaught failure), and a full non-blocking pipe (the line
// waits and then arrives whole).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

struct Writer {
  const char* name;
  std::vector<std::string> args;
  int exit_code;  // when the line can be written; -1 for a launcher that goes on
  friend void PrintTo(const Writer& row, std::ostream* os) { *os << row.name; }
};

// Commands that write their lines and end.
const std::vector<Writer> kEnders = {
    {"UsageText", {}, kUsageStatus},
    {"CoreRefusal", {"core", "-1"}, kNoCoreStatus},
    {"CountRefusal", {"count", "x"}, kNoCountStatus},
    {"IgnoreLinesThenRefusal", {"cores", "a", "b"}, kNoCoreStatus},
};

// The same, and a launcher: its warning comes before any start, so one
// whose line fails starts no worker.
std::vector<Writer> AllWriters() {
  std::vector<Writer> rows = kEnders;
  rows.push_back({"WarningLine", {"count", "100000"}, -1});
  return rows;
}

// ---------------------------------------------------------------- reader gone

class ClosedPipe : public testing::TestWithParam<Writer> {};

TEST_P(ClosedPipe, LineIsDroppedSilentlyAndTheStatusIsUnchanged) {
  const Writer& row = GetParam();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  Spawn spawn;
  spawn.args = row.args;
  if (row.exit_code < 0) {
    // A launcher whose mask holds the CPUs 0 .. k-1 alone, all this
    // process's to use, has the processor count k, and each of its workers
    // gets its CPU (a worker refused one would report on standard error).
    std::vector<int> first;
    while (!WhyNotFirstUsable(static_cast<int>(first.size()) + 1)) {
      first.push_back(static_cast<int>(first.size()));
    }
    if (first.empty()) GTEST_SKIP() << *WhyNotFirstUsable(1);
    spawn.cpus = first;
  }
  spawn.out = Stream::kGiven;
  spawn.stdout_fd = ends[1];
  ChildProcess child(spawn);
  close(ends[1]);
  if (row.exit_code < 0) {
    // The launcher carries on after its dropped warning and starts its
    // workers, for every index below the processor count.
    EXPECT_FALSE(WaitForWorkers(child.pid(), 1).empty());
    child.Pump();
    EXPECT_FALSE(child.HasEnded());
    EXPECT_EQ(child.err(), "");
    return;
  }
  const auto status = child.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWith(*status, row.exit_code)) << DescribeStatus(*status);
  EXPECT_EQ(child.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, ClosedPipe, testing::ValuesIn(AllWriters()), CaseName<Writer>);

// ---------------------------------------------------------------- not writable

struct Unwritable {
  const char* name;
  Stream out;
  friend void PrintTo(const Unwritable& row, std::ostream* os) { *os << row.name; }
};

class UnwritableOutput : public testing::TestWithParam<std::tuple<Unwritable, Writer>> {};

TEST_P(UnwritableOutput, IsAnUncaughtFailure) {
  const auto& [target, row] = GetParam();
  Spawn spawn;
  spawn.args = row.args;
  spawn.out = target.out;
  ChildProcess child(spawn);
  const auto status = child.WaitExit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(KilledBy(*status, SIGABRT)) << DescribeStatus(*status);
  const std::string& report = child.err();
  EXPECT_EQ(report.rfind(kFailureReportStart, 0), 0u) << report;
  EXPECT_GT(report.size(), (kFailureReportStart + "\n").size()) << report;
  EXPECT_EQ(report.back(), '\n');
  EXPECT_TRUE(LiveGroupMembers(child.pid()).empty()) << "a worker was started";
}

INSTANTIATE_TEST_SUITE_P(Lines, UnwritableOutput,
                         testing::Combine(testing::Values(Unwritable{"NotOpen", Stream::kClosed},
                                                          Unwritable{"DevFull", Stream::kDevFull}),
                                          testing::ValuesIn(AllWriters())),
                         [](const testing::TestParamInfo<std::tuple<Unwritable, Writer>>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  std::get<1>(row.param).name;
                         });

// ---------------------------------------------------------------- full pipe

class FullNonBlockingPipe : public testing::TestWithParam<Writer> {};

TEST_P(FullNonBlockingPipe, LineWaitsAndArrivesWholeOnceDrained) {
  const Writer& row = GetParam();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  size_t filler = 0;
  while (write(ends[1], "F", 1) == 1) ++filler;
  ASSERT_EQ(errno, EAGAIN);

  // What the command writes when nothing is in the way.
  const Finished plain = RunToEnd([&] {
    Spawn s;
    s.args = row.args;
    return s;
  }());
  ASSERT_FALSE(plain.out.empty());

  Spawn spawn;
  spawn.args = row.args;
  if (row.exit_code < 0) {
    // A launcher whose mask holds the CPUs 0 .. k-1 alone, all this
    // process's to use, has the processor count k, and each of its workers
    // gets its CPU (a worker refused one would report on standard error).
    std::vector<int> first;
    while (!WhyNotFirstUsable(static_cast<int>(first.size()) + 1)) {
      first.push_back(static_cast<int>(first.size()));
    }
    if (first.empty()) GTEST_SKIP() << *WhyNotFirstUsable(1);
    spawn.cpus = first;
  }
  spawn.out = Stream::kGiven;
  spawn.stdout_fd = ends[1];
  ChildProcess child(spawn);
  close(ends[1]);
  // It has to wait for room: it may not end, and nothing may be dropped.
  // Either shows before long: it sleeps in a system call, or it has ended.
  ASSERT_TRUE(WaitUntil([&] {
    const auto stat = ReadStat(child.pid());
    return child.HasEnded() || (stat && stat->state == 'S' && BlockedSyscall(child.pid()));
  }));
  EXPECT_FALSE(child.HasEnded()) << "ended while its output was full";

  std::string drained;
  char buffer[512];
  bool eof = false;
  ASSERT_TRUE(WaitUntil([&] {
    for (;;) {
      const ssize_t got = read(ends[0], buffer, sizeof buffer);
      if (got > 0) {
        drained.append(buffer, static_cast<size_t>(got));
        continue;
      }
      eof = got == 0;
      break;
    }
    return eof && child.HasEnded();
  })) << "drained "
      << drained.size() << " bytes";
  close(ends[0]);
  const auto status = child.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWith(*status, row.exit_code)) << DescribeStatus(*status);
  ASSERT_EQ(drained.size(), filler + plain.out.size());
  EXPECT_EQ(drained.substr(0, filler), std::string(filler, 'F'));
  EXPECT_EQ(drained.substr(filler), plain.out);
  EXPECT_EQ(child.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, FullNonBlockingPipe, testing::ValuesIn(kEnders), CaseName<Writer>);

}  // namespace
}  // namespace hestrovane::it
