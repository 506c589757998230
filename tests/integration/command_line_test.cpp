// The command lines that the tool answers with a line (or nothing) and an
// exit status, without starting any worker: the exact bytes on standard
// output, nothing on standard error, and no process left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "kernel_fixtures.h"
#include "proc_view.h"

namespace hestrovane::it {
namespace {

const std::string kUsage =
    "\r\n"
    "Usage: Hestrovane count [count]\r\n"
    "       Hestrovane core  [index]\r\n"
    "       Hestrovane cores [index 1] [index 2] ...\r\n"
    "\r\n"
    "count  Number of CPU cores. Use 'all' for all cores.\r\n"
    "index  Specific CPU core index (starting from 0), multiple cores separated by spaces.\r\n"
    "\r\n"
    "Example:\r\n"
    "Hestrovane count 12     - Keep first 12 cores busy.\r\n"
    "Hestrovane count all    - Keep all cores busy.\r\n"
    "Hestrovane core 1       - Keep the second core busy.\r\n"
    "Hestrovane cores 2 4 10 - Keep the 3rd, 5th and 11th core busy.\r\n"
    "\r\n"
    "Please notes that 'Hestrovane core 0' and 'Hestrovane cores 0' are different. The second "
    "command will fork process, but the first one won't.\r\n"
    "\n";
const std::string kNoCore = "No valid core, exit.\n";
const std::string kNoCount = "No valid count, exit.\n";

std::string Ignored(const std::string& argument) {
  return "Unknown core number \"" + argument + "\", ignore it.\n";
}

// "{n}" in an argument stands for the processor count, "{n+1}" for one more.
std::string Expand(std::string text, int n) {
  for (const auto& [key, value] :
       {std::pair<std::string, int>{"{n+1}", n + 1}, std::pair<std::string, int>{"{n}", n}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), std::to_string(value));
    }
  }
  return text;
}

struct Answer {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // may use {n}
  int exit_code;
  friend void PrintTo(const Answer& row, std::ostream* os) { *os << row.name; }
};

class CommandLineAnswer : public testing::TestWithParam<Answer> {};

TEST_P(CommandLineAnswer, WritesExactlyItsLinesAndExitsWithItsStatus) {
  const Answer& answer = GetParam();
  const int n = BaselineProcessorCount();
  ASSERT_GT(n, 0);
  Spawn spawn;
  for (const std::string& arg : answer.args) spawn.args.push_back(Expand(arg, n));

  ChildProcess child(spawn);
  const auto status = child.WaitExit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(ExitedWith(*status, answer.exit_code)) << DescribeStatus(*status);
  EXPECT_EQ(child.out(), Expand(answer.out, n));
  EXPECT_EQ(child.err(), "");
  // A refused command starts no worker: nothing is left in its group.
  EXPECT_TRUE(LiveGroupMembers(child.pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLineAnswer,
    testing::Values(Answer{"NoArguments", {}, kUsage, 1},
                    Answer{"UnknownWord", {"help"}, kUsage, 1},
                    Answer{"PrefixOfACommand", {"cor", "1"}, kUsage, 1},
                    Answer{"CommandWithALetterAdded", {"corez", "1"}, kUsage, 1},
                    Answer{"CommandAndIndexInOneArgument", {"core 1"}, kUsage, 1},
                    Answer{"CoreWithoutIndex", {"core"}, kUsage, 1},
                    Answer{"CoreWithTwoIndices", {"core", "1", "2"}, kUsage, 1},
                    Answer{"CountWithoutNumber", {"COUNT"}, kUsage, 1},
                    Answer{"CountWithTwoNumbers", {"count", "x", "y"}, kUsage, 1}),
    CaseName<Answer>);

INSTANTIATE_TEST_SUITE_P(
    Refusal, CommandLineAnswer,
    testing::Values(Answer{"CoreNegative", {"core", "-1"}, kNoCore, 254},
                    Answer{"CoreEqualToTheProcessorCount", {"Core", "{n}"}, kNoCore, 254},
                    Answer{"CoreLetter", {"core", "x"}, kNoCore, 254},
                    Answer{"CoreOutsideInt32", {"CORE", "99999999999"}, kNoCore, 254},
                    Answer{"CoreDecimalPoint", {"core", "0.0"}, kNoCore, 254},
                    Answer{"CoresAlone", {"cores"}, kNoCore, 254},
                    Answer{"CountNegative", {"count", "-1"}, kNoCount, 253},
                    Answer{"CountWord", {"count", "abc"}, kNoCount, 253},
                    Answer{"CountFraction", {"count", "1.5"}, kNoCount, 253},
                    Answer{"CountGroupSeparator", {"count", "1,000"}, kNoCount, 253},
                    Answer{"CountHexadecimal", {"count", "0x10"}, kNoCount, 253},
                    Answer{"CountBlankAfterSign", {"count", "+ 1"}, kNoCount, 253},
                    Answer{"CountBelowInt32", {"count", "-99999999999"}, kNoCount, 253}),
    CaseName<Answer>);

INSTANTIATE_TEST_SUITE_P(
    IgnoreLines, CommandLineAnswer,
    testing::Values(Answer{"EveryArgumentInvalid",
                           {"cores", "x", "{n}", "-1", " 1x", ""},
                           Ignored("x") + Ignored("{n}") + Ignored("-1") + Ignored(" 1x") +
                               Ignored("") + kNoCore,
                           254},
                    Answer{"ArgumentShownAsTyped", {"CORES", "X"}, Ignored("X") + kNoCore, 254},
                    // Arguments are decoded from UTF-8; a byte that is not
                    // UTF-8 comes back as U+FFFD.
                    Answer{"ArgumentDecodedFromUtf8",
                           {"cores", "\xff", "\xc3\xa9", "\xef\xbc\x91"},
                           Ignored("\xef\xbf\xbd") + Ignored("\xc3\xa9") + Ignored("\xef\xbc\x91") +
                               kNoCore,
                           254}),
    CaseName<Answer>);

INSTANTIATE_TEST_SUITE_P(
    NothingToStart, CommandLineAnswer,
    testing::Values(Answer{"CountZero", {"count", "0"}, "", 0},
                    Answer{"CountMinusZero", {"count", "-0"}, "", 0},
                    Answer{"CountZeroWithBlanksAndLeadingZeros", {"count", " \t000 "}, "", 0}),
    CaseName<Answer>);

}  // namespace
}  // namespace hestrovane::it
