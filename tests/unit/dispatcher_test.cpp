// The dispatcher's answer to each shape of command line: its result, the
// lines it writes, and what it hands to a recording fake of the launcher
// and the burner.

#include "dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher.h"
#include "platform/locale_rules.h"
#include "support/recording_runner.h"
#include "support/stdout_capture.h"

namespace hestrovane {
namespace {

using support::RecordedCalls;
using support::RecordingRunner;
using support::StdoutCapture;

// The fake that every case hands to the dispatcher; Dispatched resets it.
RecordingRunner runner;

// The record belongs to the shared runner, so read it after the dispatch it is about and before
// the next one starts it over.
const RecordedCalls& Recorded() { return runner.calls(); }

struct Outcome {
  int32_t result;
  std::string output;
};

// Runs one command line against a freshly reset runner. With the default of 8 processors the valid
// core indexes are 0 to 7, which most cases below rely on. The rules are built before the capture
// starts, so the captured output is that of Dispatch alone.
Outcome Dispatched(const Program::Arguments& args, int32_t processor_count = 8,
                   const char* locale = "") {
  runner.Reset();
  const platform::LocaleRules rules(locale);
  StdoutCapture capture;
  // Held in a local so that Finish collects the output only after Dispatch has written all of it.
  const int32_t result = Dispatch(args, processor_count, rules, runner);
  return {result, capture.Finish()};
}

const std::string kUsage = std::string(kUsageText) + "\n";
const std::string kNoCore = std::string(kNoValidCore) + "\n";
const std::string kNoCount = std::string(kNoValidCount) + "\n";

// Sixteen pieces between the CR LFs, the first and the last empty: fifteen
// lines that each end in CR LF, the first of them empty.
TEST(UsageText, IsFifteenLinesEndingInCrLfWithHyphensAligned) {
  const std::string text(kUsageText);
  std::vector<std::string> lines;
  // The piece is stored before the end is tested, so a text that ends in CR LF yields one last
  // empty piece: fifteen line ends give sixteen pieces.
  for (size_t start = 0;;) {
    const size_t end = text.find("\r\n", start);
    // At the last piece end is npos, and substr cuts the huge length down to what is left of the
    // text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  // find returns the first hyphen, so a hyphen earlier in one of these four lines would fail here
  // too. The streamed index tells which line is off.
  for (size_t line = 9; line <= 12; ++line) EXPECT_EQ(lines[line].find('-'), 24u) << line;
  EXPECT_EQ(lines[2], "       Hestrovane core  [index]");
}

struct UsageCase {
  Program::Arguments args;
};

// googletest finds this by argument-dependent lookup when it prints a parameter. The quotes keep a
// leading space visible and tell the single argument 'core 3' from the two arguments 'core' '3'.
void PrintTo(const UsageCase& c, std::ostream* out) {
  for (const std::u16string& arg : c.args) *out << "'" << platform::EncodeUtf8(arg) << "' ";
}

class UsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, WritesUsageAndReturnsOne) {
  const Outcome outcome = Dispatched(GetParam().args);
  EXPECT_EQ(outcome.result, kUsageResult);
  EXPECT_EQ(outcome.output, kUsage);
  EXPECT_EQ(Recorded().calls, 0);
}

// The shape is judged before the values: "count x y" gets the usage text, not the refusal of a bad
// count. Spaces are not trimmed from the command word, so " core" is unknown, although " 3 "
// passes as an index below.
INSTANTIATE_TEST_SUITE_P(
    WrongShape, UsageTest,
    testing::Values(UsageCase{{}}, UsageCase{{u"help"}}, UsageCase{{u"cor", u"1"}},
                    UsageCase{{u"corez", u"1"}}, UsageCase{{u"core 3"}}, UsageCase{{u"core"}},
                    UsageCase{{u"core", u"1", u"2"}}, UsageCase{{u"count"}},
                    UsageCase{{u"count", u"1", u"2"}}, UsageCase{{u"count", u"x", u"y"}},
                    UsageCase{{u" core", u"1"}}, UsageCase{{u"\uFFFD", u"1"}}));

TEST(DispatchCore, RunsCoreForValidIndexInAnyCaseOfTheCommandWord) {
  for (const std::u16string word : {u"core", u"CORE", u"Core", u"cOrE"}) {
    // A plus sign, leading zeros and surrounding spaces all still parse to 3.
    for (const std::u16string index : {u"3", u"+3", u"003", u" 3 "}) {
      const Outcome outcome = Dispatched({word, index});
      EXPECT_EQ(outcome.result, 0);
      EXPECT_EQ(outcome.output, "");
      EXPECT_EQ(Recorded().run_core, 3);
      EXPECT_EQ(Recorded().calls, 1);
    }
  }
  // The comma operator dispatches first, drops the outcome and then reads the record. 7 is the
  // highest index that 8 processors allow.
  EXPECT_EQ((Dispatched({u"core", u"7"}), Recorded().run_core), 7);
}

TEST(DispatchCore, RefusesIndexOutsideTheProcessorCount) {
  // 8 is the first index past the end. 21474836470 is the largest int32_t with one more digit, so
  // it overflows at the last digit only; the two eleven-digit rows of nines overflow in either
  // direction.
  for (const std::u16string index :
       {u"8", u"-1", u"a", u"99999999999", u"-99999999999", u"21474836470", u""}) {
    const Outcome outcome = Dispatched({u"core", index});
    EXPECT_EQ(outcome.result, kNoValidCoreResult);
    EXPECT_EQ(outcome.output, kNoCore);
    EXPECT_EQ(Recorded().calls, 0);
  }
}

// With a count of 4, index 3 is the last one accepted and 4 is refused, though the default count
// of 8 would allow it.
TEST(DispatchCore, BoundsFollowTheCountNotTheCpuNumbers) {
  EXPECT_EQ((Dispatched({u"core", u"3"}, 4), Recorded().run_core), 3);
  EXPECT_EQ(Dispatched({u"core", u"4"}, 4).result, kNoValidCoreResult);
}

TEST(DispatchCores, IgnoresInvalidArgumentsAsTypedAndRunsTheRest) {
  const Outcome outcome = Dispatched({u"cores", u"1", u"x", u"3", u"99", u"-1", u"\uFFFD"});
  EXPECT_EQ(outcome.result, 0);
  // Warnings come in argument order and quote the text, not a parsed number. U+FFFD is written as
  // its three UTF-8 bytes, EF BF BD.
  EXPECT_EQ(outcome.output,
            "Unknown core number \"x\", ignore it.\n"
            "Unknown core number \"99\", ignore it.\n"
            "Unknown core number \"-1\", ignore it.\n"
            "Unknown core number \"\xEF\xBF\xBD\", ignore it.\n");
  EXPECT_EQ(Recorded().run_cores, (Program::CoreList{1, 3}));
}

// The list is neither sorted nor stripped of duplicates: 2, 0, 2 reaches the launcher as typed.
TEST(DispatchCores, KeepsRepeatsAndOrder) {
  EXPECT_EQ((Dispatched({u"CORES", u"2", u"0", u"2"}), Recorded().run_cores),
            (Program::CoreList{2, 0, 2}));
}

TEST(DispatchCores, RefusesWhenNoIndexIsValid) {
  Outcome outcome = Dispatched({u"cores"});
  EXPECT_EQ(outcome.result, kNoValidCoreResult);
  EXPECT_EQ(outcome.output, kNoCore);

  // " +8 " does parse, to 8, but lies one past the last index; the warning still shows its spaces
  // and sign. The refusal follows the warnings.
  outcome = Dispatched({u"cores", u"X", u" +8 "});
  EXPECT_EQ(outcome.result, kNoValidCoreResult);
  EXPECT_EQ(outcome.output,
            "Unknown core number \"X\", ignore it.\n"
            "Unknown core number \" +8 \", ignore it.\n" +
                kNoCore);
  EXPECT_EQ(Recorded().calls, 0);
}

TEST(DispatchCount, AllInAnyCaseRunsTheProcessorCountWithoutWarning) {
  for (const std::u16string all : {u"all", u"ALL", u"All", u"aLl"}) {
    const Outcome outcome = Dispatched({u"count", all});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, "");
    // 8 is the default processor count of Dispatched, which "all" stands for.
    EXPECT_EQ(Recorded().run_count, 8);
  }
}

// Welsh and Albanian collate "ll" as one letter, so "lL" is two other
// letters; en_US_POSIX orders capitals apart.
TEST(DispatchCount, AllIsRecognisedInCaseSensitiveLocales) {
  const std::pair<const char*, const char16_t*> cases[] = {
      {"cy_GB", u"alL"}, {"cy_GB", u"AlL"},       {"sq_AL", u"alL"},       {"sq_AL", u"AlL"},
      {"sq_MK", u"AlL"}, {"en_US_POSIX", u"ALL"}, {"en_US_POSIX", u"All"}, {"en_US_POSIX", u"aLl"},
  };
  for (const auto& [locale, all] : cases) {
    // The command word is in capitals as well, so it too has to be recognised under each of these
    // locales.
    const Outcome outcome = Dispatched({u"COUNT", all}, 8, locale);
    EXPECT_EQ(outcome.output, "") << locale << " " << platform::EncodeUtf8(all);
    EXPECT_EQ(Recorded().run_count, 8) << locale << " " << platform::EncodeUtf8(all);
  }
}

TEST(DispatchCount, NumberUpToTheCountPassesUnchanged) {
  // Only the first element names std::pair; the element type is deduced from it and the braced
  // ones convert to it. 8 equals the count, so it passes without a warning, and "-0" is zero, not
  // a negative number.
  for (const auto& [text, value] : {std::pair{u"8", 8}, {u"0", 0}, {u"-0", 0}, {u"+3", 3}}) {
    const Outcome outcome = Dispatched({u"count", text});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(Recorded().run_count, value);
  }
}

TEST(DispatchCount, LargerNumberIsLoweredWithTheParsedValueInTheWarning) {
  Outcome outcome = Dispatched({u"count", u"9"});
  EXPECT_EQ(outcome.output,
            "The number exceeds the system core limit, use \"8\" instead of \"9\".\n");
  EXPECT_EQ(Recorded().run_count, 8);

  // The leading zero does not mean octal: "+010" is ten, above the limit of 8, and the warning
  // prints the parsed 10 instead of the typed text.
  outcome = Dispatched({u"count", u"+010"});
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.output,
            "The number exceeds the system core limit, use \"8\" instead of \"10\".\n");
  EXPECT_EQ(Recorded().run_count, 8);
}

TEST(DispatchCount, RefusesWhatIsNeitherAllNorANumberFromZeroUp) {
  // A number too large for int32_t is refused, not lowered to 8 as "9" is. "alle" shows that a
  // mere prefix of "all" does not count.
  for (const std::u16string text :
       {u"-1", u"abc", u"1.5", u"1,000", u"0x10", u"99999999999", u"21474836470", u"alle", u""}) {
    const Outcome outcome = Dispatched({u"count", text});
    EXPECT_EQ(outcome.result, kNoValidCountResult);
    EXPECT_EQ(outcome.output, kNoCount);
    EXPECT_EQ(Recorded().calls, 0);
  }
}

// What the launcher reports of its workers is the command's result, on
// every path that runs workers; the refusals keep theirs.
TEST(DispatchRun, ReturnsWhatTheRunReturns) {
  const Program::Arguments runs[] = {
      {u"count", u"3"}, {u"count", u"all"}, {u"count", u"9"}, {u"cores", u"1", u"x"}};
  for (const int32_t result : {0, kWorkerFailedResult}) {
    for (const Program::Arguments& args : runs) {
      // Dispatched is not used here because it resets the runner itself, leaving no point between
      // the reset and the dispatch at which to set the result.
      runner.Reset();
      runner.SetRunResult(result);
      const platform::LocaleRules rules("");
      StdoutCapture capture;
      EXPECT_EQ(Dispatch(args, 8, rules, runner), result) << platform::EncodeUtf8(args[1]);
      // Ends the capture and drops the text: "count 9" and "cores 1 x" also write warnings, which
      // other cases check.
      capture.Finish();
      EXPECT_EQ(Recorded().calls, 1);
    }
  }
}

}  // namespace
}  // namespace hestrovane
