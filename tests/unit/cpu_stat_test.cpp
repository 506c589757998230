// The throttling counters of cgroup2's and v1's cpu.stat.

#include "platform/cpu_stat.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/case_name.h"

namespace hestrovane::platform {
namespace {

// One row: the text of a cpu.stat and the counters expected from it, or an empty optional where
// the text gives no throttling at all.
struct StatCase {
  std::string name;
  std::string text;
  std::optional<CpuThrottling> throttling;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const StatCase& c) { return out << c.name; }

class ParseStatText : public testing::TestWithParam<StatCase> {};

TEST_P(ParseStatText, GivesPeriodsThrottledAndTime) {
  const StatCase& c = GetParam();
  const std::optional<CpuThrottling> throttling = ParseCpuStat(c.text);
  // Both must agree on having a value before either is dereferenced.
  ASSERT_EQ(throttling.has_value(), c.throttling.has_value());
  // Both are empty here, so there is nothing left to compare.
  if (!c.throttling) return;
  EXPECT_EQ(throttling->periods, c.throttling->periods);
  EXPECT_EQ(throttling->throttled, c.throttling->throttled);
  // The time is converted to seconds from an integer, so it is compared within a few units in the
  // last place and not bit for bit.
  EXPECT_DOUBLE_EQ(throttling->throttled_seconds, c.throttling->throttled_seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseStatText,
    testing::Values(
        // Linux 6 with a quota (cpu.max "50000 100000").
        StatCase{"Cgroup2WithAQuotaInMicroseconds",
                 "usage_usec 7300000\nuser_usec 7200000\nsystem_usec 100000\n"
                 "core_sched.force_idle_usec 0\nnr_periods 245\nnr_throttled 12\n"
                 "throttled_usec 1530000\nnr_bursts 0\nburst_usec 0\n",
                 CpuThrottling{245, 12, 1.53}},
        // Linux 5.4: no burst lines yet.
        StatCase{"Cgroup2BeforeBursts",
                 "usage_usec 10\nuser_usec 5\nsystem_usec 5\nnr_periods 3\nnr_throttled 0\n"
                 "throttled_usec 0\n",
                 CpuThrottling{3, 0, 0}},
        StatCase{"V1InNanoseconds", "nr_periods 245\nnr_throttled 12\nthrottled_time 1530000000\n",
                 CpuThrottling{245, 12, 1.53}},
        StatCase{"V1WithBursts",
                 "nr_periods 9\nnr_throttled 1\nthrottled_time 2500\nnr_bursts 0\nburst_time 0\n",
                 CpuThrottling{9, 1, 2.5e-6}},
        StatCase{"LastLineWithoutLineFeed", "nr_periods 1\nnr_throttled 1\nthrottled_usec 7",
                 CpuThrottling{1, 1, 7e-6}},
        // The cpu controller not enabled in the parent's subtree_control.
        StatCase{"Cgroup2WithoutTheCpuControllerSaysNothing",
                 "usage_usec 7300000\nuser_usec 7200000\nsystem_usec 100000\n", std::nullopt},
        StatCase{"Empty", "", std::nullopt},
        StatCase{"CounterNotANumber", "nr_periods x\nnr_throttled 1\nthrottled_usec 1\n",
                 std::nullopt},
        StatCase{"NegativeCounter", "nr_periods 1\nnr_throttled -1\nthrottled_usec 1\n",
                 std::nullopt}),
    support::CaseName<StatCase>);

// Each field is the second reading less the first: 150 - 100, 25 - 10 and 3.5 - 1.0.
TEST(ThrottlingBetween, GivesTheRiseOfEachCounter) {
  const CpuThrottling rise = ThrottlingBetween({100, 10, 1.0}, {150, 25, 3.5});
  EXPECT_EQ(rise.periods, 50u);
  EXPECT_EQ(rise.throttled, 15u);
  EXPECT_DOUBLE_EQ(rise.throttled_seconds, 2.5);
}

// The counters fell from 100 to 5, which a running group's cannot do. The second reading is then
// the whole rise, where 5 - 100 would wrap in an unsigned counter.
TEST(ThrottlingBetween, AGroupMadeAnewCountsFromZero) {
  const CpuThrottling rise = ThrottlingBetween({100, 10, 1.0}, {5, 2, 0.5});
  EXPECT_EQ(rise, (CpuThrottling{5, 2, 0.5}));
}

}  // namespace
}  // namespace hestrovane::platform
