// The dispatcher's plan of a command line, which hestrovane-run reads to
// learn what the tool it started was asked: the lines, and the result or the
// hand-over, worked out without writing or starting anything.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "platform/locale_rules.h"
#include "support/case_name.h"
#include "support/stdout_capture.h"

namespace hestrovane {
namespace {

using Action = Plan::Action;

// Feeds example command lines to PlanCommand, as if on a system with 8 cores, and compares the
// returned Plan with the row. A row gives the arguments, the expected action, the values that go
// with that action and the lines to be printed. Standard output is captured around the call, so a
// planner that wrote its lines itself instead of returning them would fail.
struct PlanCase {
  std::string name;
  Program::Arguments args;
  Action action;
  int32_t result;  // kReturn
  int32_t number;  // kRunCore: the core; kRunCount: the count
  // Compared in order and with repeats, and only for kRunCores.
  Program::CoreList cores;
  std::vector<std::string> lines;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const PlanCase& c) { return out << c.name; }

class Planning : public testing::TestWithParam<PlanCase> {};

TEST_P(Planning, GivesTheLinesAndTheHandOver) {
  const PlanCase& c = GetParam();
  const platform::LocaleRules rules("");
  // Has to start before PlanCommand runs, or output from planning would be missed.
  support::StdoutCapture capture;
  // With 8 cores, "core 8" is out of range while "count 8" is still allowed.
  const Plan plan = PlanCommand(c.args, 8, rules);
  EXPECT_EQ(capture.Finish(), "") << "planning wrote a line";
  EXPECT_EQ(plan.action, c.action);
  EXPECT_EQ(plan.lines, c.lines);
  // Only the value that belongs to the expected action is compared; the zeros and empty lists that
  // rows hold for the others are fillers.
  switch (c.action) {
    case Action::kReturn:
      EXPECT_EQ(plan.result, c.result);
      break;
    case Action::kRunCore:
      EXPECT_EQ(plan.core, c.number);
      break;
    case Action::kRunCount:
      EXPECT_EQ(plan.count, c.number);
      break;
    case Action::kRunCores:
      EXPECT_EQ(plan.cores, c.cores);
      break;
  }
}

// The lines in a row are std::string, so the usage text is converted once and shared by the rows
// that expect it.
const std::string kUsage(kUsageText);

// "CORE" and "All" show that case is ignored. A count above the limit is lowered, not refused:
// "+010" reads as decimal 10, becomes 8, and the line names 10 without sign or zero. A count of
// zero still goes to kRunCount. For "cores 1 x 3 99 1" the bad entries each leave a line, in
// argument order, and {1, 3, 1} remains. If none remains, the refusal line follows the "Unknown
// core number" lines, which quote the argument as typed, "X" and not "x".
INSTANTIATE_TEST_SUITE_P(
    Table, Planning,
    testing::Values(PlanCase{"Nothing", {}, Action::kReturn, kUsageResult, 0, {}, {kUsage}},
                    PlanCase{"Core", {u"CORE", u"+3"}, Action::kRunCore, 0, 3, {}, {}},
                    PlanCase{"CoreOutOfRange",
                             {u"core", u"8"},
                             Action::kReturn,
                             kNoValidCoreResult,
                             0,
                             {},
                             {std::string(kNoValidCore)}},
                    PlanCase{"CountAll", {u"count", u"All"}, Action::kRunCount, 0, 8, {}, {}},
                    PlanCase{
                        "CountLowered",
                        {u"count", u"+010"},
                        Action::kRunCount,
                        0,
                        8,
                        {},
                        {"The number exceeds the system core limit, use \"8\" instead of \"10\"."}},
                    PlanCase{"CountZero", {u"count", u"-0"}, Action::kRunCount, 0, 0, {}, {}},
                    PlanCase{"CountRefused",
                             {u"count", u"1.5"},
                             Action::kReturn,
                             kNoValidCountResult,
                             0,
                             {},
                             {std::string(kNoValidCount)}},
                    PlanCase{"CountTwoArguments",
                             {u"count", u"1", u"2"},
                             Action::kReturn,
                             kUsageResult,
                             0,
                             {},
                             {kUsage}},
                    PlanCase{"CoresSkipsAndKeepsRepeats",
                             {u"cores", u"1", u"x", u"3", u"99", u"1"},
                             Action::kRunCores,
                             0,
                             0,
                             {1, 3, 1},
                             {"Unknown core number \"x\", ignore it.",
                              "Unknown core number \"99\", ignore it."}},
                    PlanCase{"CoresNoneValid",
                             {u"cores", u"X"},
                             Action::kReturn,
                             kNoValidCoreResult,
                             0,
                             {},
                             {"Unknown core number \"X\", ignore it.", std::string(kNoValidCore)}}),
    support::CaseName<PlanCase>);

}  // namespace
}  // namespace hestrovane
