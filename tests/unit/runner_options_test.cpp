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

struct DurationCase {
  std::string name;
  std::string text;
  // No value marks a text that must be refused.
  std::optional<double> seconds;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const DurationCase& c) { return out << c.name; }

class Duration : public testing::TestWithParam<DurationCase> {};

TEST_P(Duration, ReadsAsItsSeconds) {
  const DurationCase& c = GetParam();
  const std::optional<double> seconds = ParseDuration(c.text);
  // Has to be an ASSERT: were only one side to hold a value, the comparison below would read an
  // empty optional. The quotes make an empty text or a blank visible in the message.
  ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << "'" << c.text << "'";
  if (c.seconds) {
    // Compares within a few units in the last place, since a fraction times its unit need not come
    // out exact.
    EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << "'" << c.text << "'";
  }
}

// The suffixes multiply by 1, 60, 3600 and 86400, so "2d" is 172800 and "1.5m" is 90. A point
// needs digits on both sides, and zero is refused in every spelling. "1e3", "0x10", "inf" and "+5"
// are all numbers to strtod, so the parser has to be stricter than that. The last row is about
// 1.7e16 seconds, while a signed 64-bit count of nanoseconds ends near 9.2e9.
INSTANTIATE_TEST_SUITE_P(
    Table, Duration,
    testing::Values(
        DurationCase{"Bare", "90", 90}, DurationCase{"Seconds", "90s", 90},
        DurationCase{"Minutes", "10m", 600}, DurationCase{"Hours", "1h", 3600},
        DurationCase{"Days", "2d", 172800}, DurationCase{"DecimalMinutes", "1.5m", 90},
        DurationCase{"DecimalBare", "0.25", 0.25}, DurationCase{"LeadingZeros", "007s", 7},
        DurationCase{"Zero", "0", std::nullopt}, DurationCase{"ZeroMinutes", "0.0m", std::nullopt},
        DurationCase{"Empty", "", std::nullopt}, DurationCase{"SuffixAlone", "s", std::nullopt},
        DurationCase{"Negative", "-5", std::nullopt}, DurationCase{"Plus", "+5", std::nullopt},
        DurationCase{"PointFirst", ".5", std::nullopt},
        DurationCase{"PointLast", "5.", std::nullopt},
        DurationCase{"TwoPoints", "1.2.3", std::nullopt},
        DurationCase{"Exponent", "1e3", std::nullopt},
        DurationCase{"UpperCase", "10M", std::nullopt},
        DurationCase{"OtherSuffix", "10w", std::nullopt},
        DurationCase{"TwoSuffixes", "10ms", std::nullopt},
        DurationCase{"Blank", "10 s", std::nullopt}, DurationCase{"Hex", "0x10", std::nullopt},
        DurationCase{"Infinity", "inf", std::nullopt},
        DurationCase{"LongerThanTheClock", "200000000000d", std::nullopt}),
    support::CaseName<DurationCase>);

struct OptionsCase {
  std::string name;
  std::vector<std::string> args;
  // Where this is false, the three fields below are not compared and just fill the row.
  bool accepted;
  std::optional<double> seconds;
  bool json;
  std::vector<std::string> command;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const OptionsCase& c) { return out << c.name; }

class CommandLine : public testing::TestWithParam<OptionsCase> {};

TEST_P(CommandLine, SplitsOptionsFromTheCommand) {
  const OptionsCase& c = GetParam();
  const ParsedOptions parsed = ParseOptions(c.args);
  ASSERT_EQ(parsed.options.has_value(), c.accepted) << parsed.error;
  if (!c.accepted) {
    // A refusal must say why; the test then returns, because there are no options to read.
    EXPECT_FALSE(parsed.error.empty());
    return;
  }
  EXPECT_EQ(parsed.options->seconds, c.seconds);
  EXPECT_EQ(parsed.options->json, c.json);
  EXPECT_EQ(parsed.options->command, c.command);
}

using Args = std::vector<std::string>;

// The first word that is not an option starts the command, and from there on everything is passed
// along untouched: in "count --json" the json option stays false. A "--" ends the options too but
// is itself dropped. "--fo" is refused, although getopt_long would take it as short for "--for".
// Options without a command, as in "--for 10", are refused as well.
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
        OptionsCase{"BadDuration", {"--for", "ten", "count", "1"}, false, std::nullopt, false, {}},
        OptionsCase{"UnknownOption", {"--fo", "10", "count", "1"}, false, std::nullopt, false, {}},
        OptionsCase{"ShortOption", {"-j", "count", "1"}, false, std::nullopt, false, {}}),
    support::CaseName<OptionsCase>);

// "--nonsense" alone would be an unknown option, and there is no command either; a leading --help
// has to win over both refusals.
TEST(CommandLine, HelpAsksForTheUsageWhateverFollows) {
  const ParsedOptions parsed = ParseOptions({"--help", "--nonsense"});
  ASSERT_TRUE(parsed.options);
  EXPECT_TRUE(parsed.options->help);
}

}  // namespace
}  // namespace hestrovane::runner
