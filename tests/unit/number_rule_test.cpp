// The number rule: which argument texts read as which 32-bit value in each locale.

#include "number_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/locale_rules.h"

namespace hestrovane {
namespace {

struct NumberCase {
  const char* locale;
  std::u16string text;
  std::optional<int32_t> expected;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
  *out << "'" << platform::EncodeUtf8(c.text) << "' in '" << c.locale << "'";
}

class NumberRuleTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberRuleTest, ParsesOrRefuses) {
  const NumberCase& c = GetParam();
  const platform::LocaleRules rules(c.locale);
  EXPECT_EQ(ParseNumber(c.text, rules), c.expected)
      << "locale '" << c.locale << "', text '" << platform::EncodeUtf8(c.text) << "'";
}

constexpr std::nullopt_t kFails = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    PlainSigns, NumberRuleTest,
    testing::Values(
        NumberCase{"", u"7", 7}, NumberCase{"", u"+3", 3}, NumberCase{"", u"003", 3},
        NumberCase{"", u"-0", 0}, NumberCase{"", u"-12", -12},
        NumberCase{"", u" \t\n\v\f\r42 \t\r\n", 42},
        NumberCase{"", u"0000000000000000000000000000009", 9},
        NumberCase{"", u"2147483647", 2147483647}, NumberCase{"", u"-2147483648", -2147483647 - 1},
        NumberCase{"", u"2147483648", kFails}, NumberCase{"", u"-2147483649", kFails},
        // The largest value with more digits after it, and with
        // white space or leading zeros around it.
        NumberCase{"", u"21474836470", kFails}, NumberCase{"", u"21474836479", kFails},
        NumberCase{"", u"-21474836480", kFails}, NumberCase{"", u"-21474836489", kFails},
        NumberCase{"", u"2147483647 ", 2147483647}, NumberCase{"", u"002147483647", 2147483647},
        NumberCase{"", u"-002147483648", -2147483647 - 1}, NumberCase{"", u"99999999999", kFails},
        NumberCase{"", u"-99999999999999999999999", kFails}, NumberCase{"", u"", kFails},
        NumberCase{"", u"   ", kFails}, NumberCase{"", u"+", kFails},
        NumberCase{"", u"- 5", kFails}, NumberCase{"", u"+-5", kFails},
        NumberCase{"", u"--5", kFails}, NumberCase{"", u"5 5", kFails},
        NumberCase{"", u"1.5", kFails}, NumberCase{"", u"1,000", kFails},
        NumberCase{"", u"0x10", kFails}, NumberCase{"", u"1e3", kFails},
        NumberCase{"", u"abc", kFails},
        // Digits of other scripts and other white space do not count.
        NumberCase{"", u"\u0663", kFails}, NumberCase{"", u"\uFF13", kFails},
        NumberCase{"", u"\u00A03", kFails}, NumberCase{"", u"3\u2003", kFails},
        // A plain U+2212 is no sign where the locale's minus is "-".
        NumberCase{"", u"\u22125", kFails}, NumberCase{"tr_TR", u"-5", -5},
        NumberCase{"de_DE", u"+5", 5}));

INSTANTIATE_TEST_SUITE_P(
    LocaleSigns, NumberRuleTest,
    testing::Values(
        // Swedish writes its minus as U+2212; a plain "-" counts as well.
        NumberCase{"sv_SE", u"\u22125", -5}, NumberCase{"sv_SE", u"-5", -5},
        NumberCase{"sv_SE", u"+5", 5},
        // Persian signs carry a left-to-right mark and are matched whole.
        NumberCase{"fa_IR", u"\u200E\u22125", -5}, NumberCase{"fa_IR", u"\u200E+5", 5},
        NumberCase{"fa_IR", u"\u22125", kFails}, NumberCase{"fa_IR", u"-5", kFails},
        NumberCase{"fa_IR", u"5", 5},
        // Hebrew's minus is LRM and "-": not a single dash, so "-" alone is no sign.
        NumberCase{"he_IL", u"\u200E-5", -5}, NumberCase{"he_IL", u"-5", kFails},
        NumberCase{"ar_EG", u"\u061C-7", -7}, NumberCase{"ar_EG", u" 12 ", 12},
        // Where the signs carry a bidi mark, a plain sign of either kind is no sign.
        NumberCase{"he_IL", u"+5", kFails}, NumberCase{"fa_IR", u"+5", kFails},
        NumberCase{"ar_EG", u"-7", kFails}, NumberCase{"ar_EG", u"+7", kFails},
        NumberCase{"ckb", u"\u200F-3", -3}, NumberCase{"ckb", u"-3", kFails}));

}  // namespace
}  // namespace hestrovane
