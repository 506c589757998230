// The per-CPU lines of /proc/stat, as kernels old and new write them, and
// the split of a span of time between two readings.

#include "platform/cpu_accounting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

// Linux 6, two CPUs, with the lines that follow the CPUs' own.
constexpr const char* kLinux6 =
    "cpu  152328 0 86415 565262 1592 0 1036 15 0 0\n"
    "cpu0 9504 3 10990 33129 62 7 92 11 5 2\n"
    "cpu1 9056 0 9935 34594 65 0 104 0 0 0\n"
    "intr 4627028 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 107 106 0 22 0 416994 0 1\n"
    "ctxt 5966812\n"
    "btime 1798952520\n"
    "processes 169842\n"
    "procs_running 2\n"
    "procs_blocked 0\n"
    "softirq 1883633 0 62385 62 41674 416969 0 20 127861 197 1234465\n";

// One row of the table. An empty optional expects the parser to refuse the whole text, while a
// CpuAccounting without entries expects a text that was read well and names no CPU;
// NoCpuLineIsNoCpu is the row for the second.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<CpuAccounting> accounting;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

class ParseStat : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseStat, ReadsEachCpuLine) {
  const ParseCase& c = GetParam();
  const std::optional<CpuAccounting> accounting = ParseCpuAccounting(c.text);
  // Presence is asserted first, since the comparison below dereferences both optionals and must
  // not be reached when only one holds a value.
  ASSERT_EQ(accounting.has_value(), c.accounting.has_value());
  if (c.accounting) {
    EXPECT_EQ(*accounting, *c.accounting);
  }
}

// The expected counters stand in the order of the line, and those an older kernel does not write
// are zero: "cpu0 7 1 2 90" gives {7, 1, 2, 90, 0, 0, 0, 0, 0, 0}. Four to ten counters are taken,
// three or eleven refuse the text. The summary line "cpu " gets no entry. 18446744073709551615 is
// the largest 64-bit value, so one more must be refused and not wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseStat,
    testing::Values(
        ParseCase{"Linux6TenCountersAndTheOtherLinesLeftAside", kLinux6,
                  CpuAccounting{{0, {9504, 3, 10990, 33129, 62, 7, 92, 11, 5, 2}},
                                {1, {9056, 0, 9935, 34594, 65, 0, 104, 0, 0, 0}}}},
        // Linux 2.6.11 to 2.6.23: no guest, no guest_nice.
        ParseCase{"Linux2611EightCounters", "cpu  10 0 20 30 4 1 1 2\ncpu0 10 0 20 30 4 1 1 2\n",
                  CpuAccounting{{0, {10, 0, 20, 30, 4, 1, 1, 2, 0, 0}}}},
        // Linux 2.4: user nice system idle only.
        ParseCase{"Linux24FourCounters", "cpu  7 1 2 90\ncpu0 7 1 2 90\npage 5741 1808\n",
                  CpuAccounting{{0, {7, 1, 2, 90, 0, 0, 0, 0, 0, 0}}}},
        // CPU 1 offline: its line is absent, the numbers of the others keep.
        ParseCase{"OfflineCpuHasNoEntry",
                  "cpu  1 0 1 1 0 0 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0 0 0\ncpu2 4 0 4 4 0 0 0 0 0 0\n",
                  CpuAccounting{{0, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
                                {2, {4, 0, 4, 4, 0, 0, 0, 0, 0, 0}}}},
        ParseCase{"LastLineWithoutLineFeed", "cpu0 1 2 3 4 5 6 7 8 9 10",
                  CpuAccounting{{0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}},
        ParseCase{"LargestCounters", "cpu0 18446744073709551615 0 0 0\n",
                  CpuAccounting{{0, {18446744073709551615u, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
        ParseCase{"NoCpuLineIsNoCpu", "intr 1 2\nctxt 3\n", CpuAccounting{}},
        ParseCase{"ThreeCountersIsNoKernels", "cpu0 1 2 3\n", std::nullopt},
        ParseCase{"ElevenCountersIsNoKernels", "cpu0 1 2 3 4 5 6 7 8 9 10 11\n", std::nullopt},
        ParseCase{"SignedCounter", "cpu0 1 -2 3 4\n", std::nullopt},
        ParseCase{"CounterPastSixtyFourBits", "cpu0 18446744073709551616 0 0 0\n", std::nullopt},
        ParseCase{"CpuNumberNotANumber", "cpu0x 1 2 3 4\n", std::nullopt}),
    support::CaseName<ParseCase>);

// The directory stands in for /proc, so the expected numbers do not depend on the machine. A
// directory that does not exist gives no value, which differs from a reading without CPUs.
TEST(ReadCpuAccounting, ReadsStatUnderTheGivenProc) {
  support::TempDir dir;
  std::ofstream(dir / "stat") << kLinux6;
  const std::optional<CpuAccounting> accounting = ReadCpuAccounting(dir.path());
  ASSERT_TRUE(accounting);
  EXPECT_EQ(accounting->size(), 2u);
  // 104 is the seventh counter of the cpu1 line, after user, nice, system, idle, iowait and irq.
  EXPECT_EQ(accounting->at(1).softirq, 104u);
  EXPECT_FALSE(ReadCpuAccounting(dir / "absent"));
}

// The live counters cannot be foretold, so only their presence is checked. The test needs a
// mounted /proc.
TEST(ReadCpuAccounting, ReadsThisSystemsCpus) {
  const std::optional<CpuAccounting> accounting = ReadCpuAccounting("/proc");
  ASSERT_TRUE(accounting);
  EXPECT_FALSE(accounting->empty());
}

// Tasks are user, nice and system: 30 + 2 + 8 = 40. Idle takes in iowait: 40 + 3 = 43. Interrupts
// are irq and softirq: 1 + 2 = 3.
TEST(CpuTimeBetween, SplitsEachCpusTicksIntoTasksIdleInterruptsAndSteal) {
  const CpuAccounting before{{0, {100, 10, 50, 1000, 20, 5, 6, 7, 40, 3}},
                             {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
  // CPU 0: 30 user, 2 nice, 8 system, 40 idle, 3 iowait, 1 irq, 2 softirq,
  // 4 steal, and 9 guest already inside user.
  const CpuAccounting after{{0, {130, 12, 58, 1040, 23, 6, 8, 11, 49, 3}},
                            {1, {5, 0, 0, 95, 0, 0, 0, 0, 0, 0}}};
  const std::map<int, CpuTimeSplit> split = CpuTimeBetween(before, after);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split.at(0).tasks, 40u);
  EXPECT_EQ(split.at(0).idle, 43u);
  EXPECT_EQ(split.at(0).interrupts, 3u);
  EXPECT_EQ(split.at(0).steal, 4u);
  // 40 + 43 + 3 + 4 = 90. Adding the 9 guest ticks as well would count them twice and give 99.
  EXPECT_EQ(split.at(0).Total(), 90u);
  EXPECT_EQ(split.at(1).tasks, 5u);
  EXPECT_EQ(split.at(1).idle, 95u);
}

// CPU 0 is only in the first reading and CPU 2 only in the second, so neither has a span to split.
// Only CPU 1 stays, with one tick of user and one of idle.
TEST(CpuTimeBetween, LeavesOutACpuMissingFromEitherReading) {
  const CpuAccounting before{{0, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
                             {1, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}}};
  const CpuAccounting after{{1, {2, 0, 0, 2, 0, 0, 0, 0, 0, 0}},
                            {2, {9, 0, 0, 9, 0, 0, 0, 0, 0, 0}}};
  const std::map<int, CpuTimeSplit> split = CpuTimeBetween(before, after);
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split.at(1).Total(), 2u);
}

// Idle falls from 500 to 490 and iowait from 50 to 40. The plain difference of unsigned counters
// would wrap to a huge number, so the idle share must be 0, while the rise of user from 10 to 20
// still counts.
TEST(CpuTimeBetween, ACounterThatWentBackAddsNothing) {
  const CpuAccounting before{{0, {10, 0, 10, 500, 50, 0, 0, 0, 0, 0}}};
  const CpuAccounting after{{0, {20, 0, 10, 490, 40, 0, 0, 0, 0, 0}}};
  const CpuTimeSplit split = CpuTimeBetween(before, after).at(0);
  EXPECT_EQ(split.idle, 0u);
  EXPECT_EQ(split.tasks, 10u);
}

}  // namespace
}  // namespace hestrovane::platform
