// hestrovane-run's command line: the durations of --for, read like timeout's
// and systemd's, and where its own options end and the tool's command begins.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/options.h"
#include "support/case_name.h"

namespace hestrovane::runner {
namespace {

// One text and the seconds it stands for; no value in seconds means the text must be refused.
struct DurationCase {
  std::string name;
  std::string text;
  std::optional<double> seconds;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const DurationCase& c) { return out << c.name; }

class Duration : public testing::TestWithParam<DurationCase> {};

TEST_P(Duration, ReadsAsItsSeconds) {
  const DurationCase& c = GetParam();
  const std::optional<double> seconds = ParseDuration(c.text);
  // Compares acceptance first and stops on a mismatch, so that the dereference below is reached
  // only when both sides hold a value.
  ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << "'" << c.text << "'";
  if (c.seconds) {
    // Tolerates a few units in the last place, since a sum such as 0.3 + 20 + 5 days may round
    // differently when its parts are added in another order.
    EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << "'" << c.text << "'";
  }
}

// Seconds in a day. The longer units build on it: a year is 365.25 days, or 31557600 seconds, and
// a month a twelfth of that, 2629800.
constexpr double kDay = 86400;

// Parts add up, with or without blanks between them, and a last part without a unit is seconds:
// "1h 30" is 3600 + 30. Units match whole and with case, so "1M" is a month, "10m" minutes, and
// "10H" and "10mins" are refused. Zero is judged on the total: "0h 5s" passes, "0s 0ms" does not.
// Both Unicode spellings of the micro sign are taken. "200y 200y" comes to about 1.26e10 seconds,
// more than a signed 64-bit count of nanoseconds holds, about 9.22e9 seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, Duration,
    testing::Values(
        // The spellings of earlier releases, read as they always were.
        DurationCase{"Bare", "90", 90}, DurationCase{"Seconds", "90s", 90},
        DurationCase{"Minutes", "10m", 600}, DurationCase{"Hours", "1h", 3600},
        DurationCase{"Days", "2d", 172800}, DurationCase{"DecimalMinutes", "1.5m", 90},
        DurationCase{"DecimalBare", "0.25", 0.25}, DurationCase{"LeadingZeros", "007s", 7},
        DurationCase{"SubMillisecond", "0.0001", 0.0001},
        // systemd's time spans.
        DurationCase{"MinutesSpelledMin", "10min", 600},
        DurationCase{"TwoPartsWithABlank", "1h 30min", 5400},
        DurationCase{"TwoPartsJoined", "1h30min", 5400}, DurationCase{"Milliseconds", "500ms", 0.5},
        DurationCase{"Msec", "250msec", 0.25}, DurationCase{"Microseconds", "1500us", 0.0015},
        DurationCase{"Usec", "2usec", 2e-6}, DurationCase{"MicroSign", "3\u00b5s", 3e-6},
        DurationCase{"GreekMu", "3\u03bcs", 3e-6}, DurationCase{"DecimalHours", "1.5h", 5400},
        DurationCase{"OneDay", "1d", kDay}, DurationCase{"HoursWordAfterABlank", "3 hours", 10800},
        DurationCase{"Hr", "48hr", 48 * 3600}, DurationCase{"Sec", "2sec", 2},
        DurationCase{"SecondWord", "1 second", 1}, DurationCase{"MinuteWord", "1minute", 60},
        DurationCase{"Week", "1w", 7 * kDay}, DurationCase{"Weeks", "2 weeks", 14 * kDay},
        DurationCase{"MonthIsATwelfthOfAYear", "1M", 365.25 * kDay / 12},
        DurationCase{"Months", "2months", 365.25 * kDay / 6},
        DurationCase{"Year", "1y", 365.25 * kDay},
        DurationCase{"YearAndTwelveMonths", "1y 12month", 2 * 365.25 * kDay},
        DurationCase{"SecondsAndMilliseconds", "55s500ms", 55.5},
        DurationCase{"ThreeParts", "300ms20s 5day", 0.3 + 20 + 5 * kDay},
        DurationCase{"LastPartBareIsSeconds", "1h 30", 3630},
        DurationCase{"BlanksAround", " \t10m ", 600}, DurationCase{"OnePartZeroOfMany", "0h 5s", 5},
        // Refused.
        DurationCase{"Zero", "0", std::nullopt}, DurationCase{"ZeroMinutes", "0.0m", std::nullopt},
        DurationCase{"ZeroInEveryPart", "0s 0ms", std::nullopt},
        DurationCase{"Empty", "", std::nullopt}, DurationCase{"BlanksOnly", "  ", std::nullopt},
        DurationCase{"SuffixAlone", "s", std::nullopt},
        DurationCase{"UnitWithoutNumber", "1h min", std::nullopt},
        DurationCase{"Negative", "-5", std::nullopt}, DurationCase{"Plus", "+5", std::nullopt},
        DurationCase{"NegativePart", "1h -30min", std::nullopt},
        DurationCase{"PlusBetweenParts", "1h+30min", std::nullopt},
        DurationCase{"PointFirst", ".5", std::nullopt},
        DurationCase{"PointLast", "5.", std::nullopt},
        DurationCase{"TwoPoints", "1.2.3", std::nullopt},
        DurationCase{"Exponent", "1e3", std::nullopt},
        DurationCase{"ExponentWithUnit", "1e3s", std::nullopt},
        DurationCase{"UpperCaseHour", "10H", std::nullopt},
        DurationCase{"UnknownUnit", "10x", std::nullopt},
        DurationCase{"UnitWithATail", "10mins", std::nullopt},
        DurationCase{"Nanoseconds", "10ns", std::nullopt},
        DurationCase{"Comma", "1,5h", std::nullopt}, DurationCase{"Hex", "0x10", std::nullopt},
        DurationCase{"Infinity", "inf", std::nullopt},
        DurationCase{"InfinityWord", "infinity", std::nullopt},
        DurationCase{"LongerThanTheClock", "200000000000d", std::nullopt},
        DurationCase{"PartsLongerThanTheClock", "200y 200y", std::nullopt}),
    support::CaseName<DurationCase>);

// One text and its percentage; no value means refused, which keeps a refusal apart from a valid 0.
struct PercentCase {
  std::string name;
  std::string text;
  std::optional<double> percent;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const PercentCase& c) { return out << c.name; }

class Percent : public testing::TestWithParam<PercentCase> {};

TEST_P(Percent, ReadsFromZeroToAHundred) {
  const PercentCase& c = GetParam();
  // Exact comparison is enough here, because the accepted values, 12.5 among them, are exact in
  // binary.
  EXPECT_EQ(ParsePercent(c.text), c.percent) << "'" << c.text << "'";
}

// Both ends are included: 0 and 100 are read, 100.1 is not. A sign is refused even where the
// number would be in range, as in "+1", and so are an exponent and a percent sign.
INSTANTIATE_TEST_SUITE_P(Table, Percent,
                         testing::Values(PercentCase{"Integer", "90", 90},
                                         PercentCase{"Decimal", "12.5", 12.5},
                                         PercentCase{"ZeroTurnsARuleOff", "0", 0},
                                         PercentCase{"AHundred", "100", 100},
                                         PercentCase{"AHundredAsDecimal", "100.0", 100},
                                         PercentCase{"AboveAHundred", "100.1", std::nullopt},
                                         PercentCase{"Negative", "-1", std::nullopt},
                                         PercentCase{"Plus", "+1", std::nullopt},
                                         PercentCase{"PercentSign", "90%", std::nullopt},
                                         PercentCase{"Exponent", "9e1", std::nullopt},
                                         PercentCase{"Empty", "", std::nullopt}),
                         support::CaseName<PercentCase>);

// The arguments come without the program's own name. In a refused row only accepted is compared;
// the fields after it are not looked at.
struct OptionsCase {
  std::string name;
  std::vector<std::string> args;
  bool accepted;
  std::optional<double> seconds;
  bool json;
  std::vector<std::string> command;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const OptionsCase& c) { return out << c.name; }

class CommandLine : public testing::TestWithParam<OptionsCase> {};

// Checks both outcomes: a refusal has to bring a message, though its wording is left to the Rules
// table below, and an accepted line has to match in duration, JSON flag and command.
TEST_P(CommandLine, SplitsOptionsFromTheCommand) {
  const OptionsCase& c = GetParam();
  const ParsedOptions parsed = ParseOptions(c.args);
  // Has to stop the test on a mismatch, since the checks below dereference the options. The
  // parser's message is shown when a row is refused unexpectedly.
  ASSERT_EQ(parsed.options.has_value(), c.accepted) << parsed.error;
  if (!c.accepted) {
    EXPECT_FALSE(parsed.error.empty());
    return;
  }
  EXPECT_EQ(parsed.options->seconds, c.seconds);
  EXPECT_EQ(parsed.options->json, c.json);
  EXPECT_EQ(parsed.options->command, c.command);
}

using Args = std::vector<std::string>;

// Options end at the first argument that is not one, or at "--"; from there on everything is
// handed over untouched, so in "count --json" the flag belongs to the command and json stays
// false. Option names match whole: "--format" is not "--for" with a value attached, and "--fo" is
// no abbreviation. "--for" takes the next argument as its value, which leaves "--for 10" without a
// command and so refused. A duration with a blank has to arrive as a single argument.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        OptionsCase{"CommandAlone", {"count", "all"}, true, std::nullopt, false, {"count", "all"}},
        OptionsCase{
            "ForThenCommand", {"--for", "10m", "count", "2"}, true, 600, false, {"count", "2"}},
        OptionsCase{"ForWithEquals", {"--for=90", "core", "1"}, true, 90, false, {"core", "1"}},
        OptionsCase{"JsonAndFor",
                    {"--json", "--for", "1s", "cores", "1", "2"},
                    true,
                    1,
                    true,
                    {"cores", "1", "2"}},
        OptionsCase{"OptionsEndAtTheCommand",
                    {"count", "--json"},
                    true,
                    std::nullopt,
                    false,
                    {"count", "--json"}},
        OptionsCase{"DoubleDashEndsThem", {"--", "--json"}, true, std::nullopt, false, {"--json"}},
        OptionsCase{
            "CommandWordAsTyped", {"CoUnT", "+2"}, true, std::nullopt, false, {"CoUnT", "+2"}},
        OptionsCase{"NoCommand", {"--for", "10"}, false, std::nullopt, false, {}},
        OptionsCase{"Nothing", {}, false, std::nullopt, false, {}},
        OptionsCase{"ForWithoutValue", {"--for"}, false, std::nullopt, false, {}},
        OptionsCase{"ForWithTwoParts",
                    {"--for", "1h 30min", "count", "all"},
                    true,
                    5400,
                    false,
                    {"count", "all"}},
        OptionsCase{"ForEqualsEmpty", {"--for=", "count", "1"}, false, std::nullopt, false, {}},
        OptionsCase{
            "ForPrefixIsNoOption", {"--format", "count", "1"}, false, std::nullopt, false, {}},
        OptionsCase{"BadDuration", {"--for", "ten", "count", "1"}, false, std::nullopt, false, {}},
        OptionsCase{"UnknownOption", {"--fo", "10", "count", "1"}, false, std::nullopt, false, {}},
        OptionsCase{"ShortOption", {"-j", "count", "1"}, false, std::nullopt, false, {}}),
    support::CaseName<OptionsCase>);

// Whether min_share has a value also tells if the row is accepted. In refused rows min_rate is not
// compared, and in accepted rows error is not.
struct RuleCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<double> min_share;  // nullopt: refused
  double min_rate;
  std::string error;  // when refused
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const RuleCase& c) { return out << c.name; }

class Rules : public testing::TestWithParam<RuleCase> {};

// Accepted rows have to end in the command "count 2", since the last check is the same for all of
// them. It shows that the rule options and their values are taken out of the command.
TEST_P(Rules, SetTheLeastShareAndRate) {
  const RuleCase& c = GetParam();
  const ParsedOptions parsed = ParseOptions(c.args);
  ASSERT_EQ(parsed.options.has_value(), c.min_share.has_value()) << parsed.error;
  if (!c.min_share) {
    // The wording is compared exactly, so a changed message in the parser needs the same change in
    // the table.
    EXPECT_EQ(parsed.error, c.error);
    return;
  }
  EXPECT_EQ(parsed.options->min_share, *c.min_share);
  EXPECT_EQ(parsed.options->min_rate, c.min_rate);
  EXPECT_EQ(parsed.options->command, (Args{"count", "2"}));
}

// Without options the least share is 90 and the least rate 80, and giving one leaves the other at
// its default. 0 is kept as a given value and not replaced by the default. Both spellings,
// "--min-share 95.5" and "--min-rate=70", work in any order among the other options. A missing
// value is reported with the option's name and the kind of value it needs, a bad one with the text
// as typed.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    testing::Values(
        RuleCase{"Defaults", {"count", "2"}, 90, 80, ""},
        RuleCase{"ShareGiven", {"--min-share", "95.5", "count", "2"}, 95.5, 80, ""},
        RuleCase{"RateWithEquals", {"--min-rate=70", "count", "2"}, 90, 70, ""},
        RuleCase{"BothOff", {"--min-share", "0", "--min-rate", "0", "count", "2"}, 0, 0, ""},
        RuleCase{"AmongTheOtherOptions",
                 {"--json", "--min-rate", "85", "--for", "1m", "--min-share=99", "count", "2"},
                 99,
                 85,
                 ""},
        RuleCase{"ShareAboveAHundred",
                 {"--min-share", "101", "count", "2"},
                 std::nullopt,
                 0,
                 "invalid percentage '101'"},
        RuleCase{"RateNegative",
                 {"--min-rate=-5", "count", "2"},
                 std::nullopt,
                 0,
                 "invalid percentage '-5'"},
        RuleCase{"RateWithPercentSign",
                 {"--min-rate", "80%", "count", "2"},
                 std::nullopt,
                 0,
                 "invalid percentage '80%'"},
        RuleCase{"ShareWithoutValue", {"--min-share"}, std::nullopt, 0, "--min-share needs a PCT"},
        RuleCase{"RateWithoutValue", {"--min-rate"}, std::nullopt, 0, "--min-rate needs a PCT"},
        RuleCase{"ForWithoutValue", {"--for"}, std::nullopt, 0, "--for needs a DURATION"},
        RuleCase{"BadDuration",
                 {"--for", "1x", "count", "2"},
                 std::nullopt,
                 0,
                 "invalid duration '1x'"}),
    support::CaseName<RuleCase>);

// As the first argument, "report" ends option parsing at once: the "--json" after it lands in the
// command and is not read as the runner's own. The word itself is left out of the command. Alone
// it is accepted with an empty command, whereas other lines without a command are refused.
TEST(CommandLine, ReportTakesEveryArgumentAfterItAsItsOwn) {
  const ParsedOptions parsed = ParseOptions({"report", "--slower", "5", "--json", "a.jsonl"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_TRUE(parsed.options->report);
  EXPECT_EQ(parsed.options->command, (Args{"--slower", "5", "--json", "a.jsonl"}));
  const ParsedOptions alone = ParseOptions({"report"});
  ASSERT_TRUE(alone.options) << alone.error;
  EXPECT_TRUE(alone.options->report);
  EXPECT_TRUE(alone.options->command.empty());
}

// The word is special only in first place. After "--json" it is an ordinary command word, so it
// stays in the command and report remains false.
TEST(CommandLine, ReportAfterAnOptionIsTheToolsCommand) {
  const ParsedOptions parsed = ParseOptions({"--json", "report"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_FALSE(parsed.options->report);
  EXPECT_EQ(parsed.options->command, (Args{"report"}));
  EXPECT_FALSE(ParseOptions({"count", "2"}).options->report);
}

// "--nonsense" would be refused as an unknown option, and the line has no command either; "--help"
// is accepted before either matters.
TEST(CommandLine, HelpAsksForTheUsageWhateverFollows) {
  const ParsedOptions parsed = ParseOptions({"--help", "--nonsense"});
  ASSERT_TRUE(parsed.options);
  EXPECT_TRUE(parsed.options->help);
}

}  // namespace
}  // namespace hestrovane::runner
