// The command lines that the tool answers with a line (or nothing) and an
// exit status, without starting any worker: the exact bytes on standard
// output, nothing on standard error, and no process left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/observed_processor_count.h"
#include "support/proc_reader.h"

namespace hestrovane::it {
namespace {

using namespace support;

// One row of the tables below: a command line and the answer expected for it. The processor count
// differs between machines, so rows write {n} for it and the test puts in the number at run time.
struct Answer {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // may use {n}
  int exit_code;
  // GoogleTest finds this through the argument type and prints the row's name in messages, in
  // place of a dump of the whole struct.
  friend void PrintTo(const Answer& row, std::ostream* os) { *os << row.name; }
};

class CommandLineAnswer : public testing::TestWithParam<Answer> {};

// Arguments and expected output are filled with the same n, so they agree on any machine. With 4
// processors, the row {"Core", "{n}"} runs as "Core 4", the first index past the valid 0 to 3.
TEST_P(CommandLineAnswer, WritesExactlyItsLinesAndExitsWithItsStatus) {
  const Answer& answer = GetParam();
  const int n = BaselineProcessorCount();
  // Without a usable count the {n} rows would test a meaningless number, so the case stops here.
  ASSERT_GT(n, 0);
  Spawn spawn;
  for (const std::string& arg : answer.args) spawn.args.push_back(Fill(arg, n));

  ChildProcess child(spawn);
  const auto status = child.WaitExit();
  // Must be a fatal check, because the lines below dereference status.
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(ExitedWith(*status, answer.exit_code)) << DescribeStatus(*status);
  EXPECT_EQ(child.out(), Fill(answer.out, n));
  EXPECT_EQ(child.err(), "");
  // A refused command starts no worker: nothing is left in its group.
  EXPECT_TRUE(LiveGroupMembers(child.pid()).empty());
}

// The number of arguments is judged before their content: "count x y" gets the usage text, not the
// refusal of a bad number. "COUNT" alone is a known command lacking its number.
INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLineAnswer,
    testing::Values(Answer{"NoArguments", {}, kUsage, kUsageStatus},
                    Answer{"UnknownWord", {"help"}, kUsage, kUsageStatus},
                    Answer{"PrefixOfACommand", {"cor", "1"}, kUsage, kUsageStatus},
                    Answer{"CommandWithALetterAdded", {"corez", "1"}, kUsage, kUsageStatus},
                    Answer{"CommandAndIndexInOneArgument", {"core 1"}, kUsage, kUsageStatus},
                    Answer{"CoreWithoutIndex", {"core"}, kUsage, kUsageStatus},
                    Answer{"CoreWithTwoIndices", {"core", "1", "2"}, kUsage, kUsageStatus},
                    Answer{"CountWithoutNumber", {"COUNT"}, kUsage, kUsageStatus},
                    Answer{"CountWithTwoNumbers", {"count", "x", "y"}, kUsage, kUsageStatus}),
    CaseName<Answer>);

// Here the command is recognised, in any letter case, but its value is not. 99999999999 is above
// the Int32 maximum of 2147483647 and must be refused, not wrapped into range. "cores" without an
// index belongs here, while "core" without one gets the usage text.
INSTANTIATE_TEST_SUITE_P(
    Refusal, CommandLineAnswer,
    testing::Values(Answer{"CoreNegative", {"core", "-1"}, kNoCore, kNoCoreStatus},
                    Answer{"CoreEqualToTheProcessorCount", {"Core", "{n}"}, kNoCore, kNoCoreStatus},
                    Answer{"CoreLetter", {"core", "x"}, kNoCore, kNoCoreStatus},
                    Answer{"CoreOutsideInt32", {"CORE", "99999999999"}, kNoCore, kNoCoreStatus},
                    Answer{"CoreDecimalPoint", {"core", "0.0"}, kNoCore, kNoCoreStatus},
                    Answer{"CoresAlone", {"cores"}, kNoCore, kNoCoreStatus},
                    Answer{"CountNegative", {"count", "-1"}, kNoCount, kNoCountStatus},
                    Answer{"CountWord", {"count", "abc"}, kNoCount, kNoCountStatus},
                    Answer{"CountFraction", {"count", "1.5"}, kNoCount, kNoCountStatus},
                    Answer{"CountGroupSeparator", {"count", "1,000"}, kNoCount, kNoCountStatus},
                    Answer{"CountHexadecimal", {"count", "0x10"}, kNoCount, kNoCountStatus},
                    Answer{"CountBlankAfterSign", {"count", "+ 1"}, kNoCount, kNoCountStatus},
                    Answer{"CountBelowInt32", {"count", "-99999999999"}, kNoCount, kNoCountStatus}),
    CaseName<Answer>);

// Each bad index yields its own line, in argument order, before the final refusal.
// IgnoredLine("{n}") still holds the placeholder when the table is built; with 4 processors both
// the argument and its line become 4.
INSTANTIATE_TEST_SUITE_P(
    IgnoreLines, CommandLineAnswer,
    testing::Values(
        Answer{"EveryArgumentInvalid",
               {"cores", "x", "{n}", "-1", " 1x", ""},
               IgnoredLine("x") + IgnoredLine("{n}") + IgnoredLine("-1") + IgnoredLine(" 1x") +
                   IgnoredLine("") + kNoCore,
               kNoCoreStatus},
        Answer{"ArgumentShownAsTyped", {"CORES", "X"}, IgnoredLine("X") + kNoCore, kNoCoreStatus},
        // Arguments are decoded from UTF-8; a byte that is not
        // UTF-8 comes back as U+FFFD.
        Answer{"ArgumentDecodedFromUtf8",
               {"cores", "\xff", "\xc3\xa9", "\xef\xbc\x91"},
               IgnoredLine("\xef\xbf\xbd") + IgnoredLine("\xc3\xa9") + IgnoredLine("\xef\xbc\x91") +
                   kNoCore,
               kNoCoreStatus}),
    CaseName<Answer>);

// Zero is a valid count, so these succeed silently with status 0. A minus sign alone is no reason
// to refuse: "-0" passes where "-1" does not. Blanks around the digits are accepted, unlike the
// blank after the sign in "+ 1".
INSTANTIATE_TEST_SUITE_P(
    NothingToStart, CommandLineAnswer,
    testing::Values(Answer{"CountZero", {"count", "0"}, "", 0},
                    Answer{"CountMinusZero", {"count", "-0"}, "", 0},
                    Answer{"CountZeroWithBlanksAndLeadingZeros", {"count", " \t000 "}, "", 0}),
    CaseName<Answer>);

}  // namespace
}  // namespace hestrovane::it
