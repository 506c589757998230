// The locale rules: which locale the environment names, case mapping, comparison with "all" and the
// signs.

#include "platform/locale_rules.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <utility>
#include <vector>

namespace hestrovane::platform {
namespace {

// Checks the environment lookup, LocaleRules and the UTF-8 conversions against written-out
// answers. The lookup runs as a table, one row to a case; the other tests build a LocaleRules from
// a locale name and question it directly. Two helpers feed the sweeps over ICU's locale list: one
// gives the locale names, the other the spellings of "all". No test hands state to another, so
// they can run in any order.
struct EnvironmentCase {
  // A null pointer stands for a variable that is not set, "" for one that is set but empty; the
  // rows use both.
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a row. Null has to be replaced
// first, because streaming a null const char* is undefined.
void PrintTo(const EnvironmentCase& c, std::ostream* out) {
  for (const char* value : {c.lc_all, c.lc_messages, c.lang})
    *out << (value ? value : "unset") << " ";
}

class LocaleFromEnvironmentTest : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(LocaleFromEnvironmentTest, TakesTheFirstSetVariable) {
  const EnvironmentCase& c = GetParam();
  EXPECT_EQ(LocaleIdFromEnvironment(c.lc_all, c.lc_messages, c.lang), c.expected);
}

// An empty value counts as unset, so "", "de_DE.UTF-8", "fr_FR" gives "de_DE". "C" and "POSIX" are
// real choices: with "C" first the answer is the root locale "", not the "tr_TR" behind it.
// Codeset and modifier are cut off, so "az_AZ.UTF-8@latin" leaves "az_AZ".
INSTANTIATE_TEST_SUITE_P(
    Variables, LocaleFromEnvironmentTest,
    testing::Values(EnvironmentCase{nullptr, nullptr, nullptr, ""}, EnvironmentCase{"", "", "", ""},
                    EnvironmentCase{"tr_TR.UTF-8", "de_DE", "fr_FR", "tr_TR"},
                    EnvironmentCase{"", "de_DE.UTF-8", "fr_FR", "de_DE"},
                    EnvironmentCase{nullptr, "", "sv_SE.utf8", "sv_SE"},
                    EnvironmentCase{"C", "tr_TR", "tr_TR", ""},
                    EnvironmentCase{"POSIX", nullptr, nullptr, ""},
                    EnvironmentCase{"C.UTF-8", nullptr, nullptr, ""},
                    EnvironmentCase{"POSIX.ISO-8859-1", nullptr, nullptr, ""},
                    EnvironmentCase{nullptr, nullptr, "de_DE@euro", "de_DE"},
                    EnvironmentCase{nullptr, nullptr, "az_AZ.UTF-8@latin", "az_AZ"}));

TEST(LowerCase, MapsEachCodePointAndKeepsTheLength) {
  const LocaleRules root("");
  EXPECT_EQ(root.LowerCase(u"CoRe"), u"core");
  EXPECT_EQ(root.LowerCase(u"COUNT  "), u"count  ");
  EXPECT_EQ(root.LowerCase(u"I\u0130"), u"ii");  // simple mapping: no combining dot added
  // U+10400 takes two UTF-16 units, so the mapping has to work on whole code points, not single
  // units.
  EXPECT_EQ(root.LowerCase(u"\u00C4\u0394\U00010400"), u"\u00E4\u03B4\U00010428");
  EXPECT_EQ(root.LowerCase(u"\uFFFD\xD800"), u"\uFFFD\xD800");
  // Final sigma would need context; the simple mapping gives plain sigma.
  EXPECT_EQ(root.LowerCase(u"\u03A3"), u"\u03C3");
}

TEST(LowerCase, TurkicLocalesHaveADotlessSmallI) {
  // The bare language codes show that no region is needed for the Turkic mapping.
  for (const char* locale : {"tr_TR", "tr", "az", "az_AZ"}) {
    const LocaleRules rules(locale);
    EXPECT_EQ(rules.LowerCase(u"I\u0130CORE"), u"\u0131icore") << locale;
  }
  EXPECT_EQ(LocaleRules("de_DE").LowerCase(u"I"), u"i");
}

TEST(EqualIgnoringCase, IgnoresCaseButNotLetters) {
  for (const char* locale : {"", "en_US", "tr_TR", "de_DE", "sv_SE"}) {
    const LocaleRules rules(locale);
    EXPECT_TRUE(rules.EqualIgnoringCase(u"ALL", u"all")) << locale;
    EXPECT_TRUE(rules.EqualIgnoringCase(u"All", u"all")) << locale;
    // Guards against a match on the first three letters alone.
    EXPECT_FALSE(rules.EqualIgnoringCase(u"alle", u"all")) << locale;
    EXPECT_FALSE(rules.EqualIgnoringCase(u"\u00E0ll", u"all")) << locale;  // accents count
    EXPECT_FALSE(rules.EqualIgnoringCase(u"1", u"all")) << locale;
  }
}

// Every way of writing "all" with capitals, from "all" to "ALL".
std::vector<std::u16string> CaseMixesOfAll() {
  std::vector<std::u16string> mixes;
  // Each bit of the counter stands for one letter, so three letters give 2^3 = 8 mixes. For
  // example 5, binary 101, capitalises the first and third letters: "AlL".
  for (unsigned capitals = 0; capitals < 8; ++capitals) {
    std::u16string mix = u"all";
    for (size_t i = 0; i < mix.size(); ++i) {
      if (capitals & (1u << i)) mix[i] = static_cast<char16_t>(mix[i] - u'a' + u'A');
    }
    mixes.push_back(mix);
  }
  return mixes;
}

std::vector<std::string> AvailableLocales() {
  int32_t count = 0;
  // ICU owns the returned array, so it is not freed here; the call sets count.
  const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
  std::vector<std::string> ids = {""};  // the root locale, for C and POSIX
  for (int32_t i = 0; i < count; ++i) ids.emplace_back(locales[i].getName());
  return ids;
}

// "all" in plain ASCII, in any case, is "all" once folded: no collator is
// set up for it, and so no locale data read. Text that only collation finds
// equal still sets one up.
TEST(EqualIgnoringCase, NeedsNoCollatorForAllInAnyCase) {
  for (const char* locale : {"", "sv_SE", "tr_TR", "cy_GB"}) {
    for (const char16_t* text : {u"all", u"ALL", u"aLl"}) {
      // Built anew for each text, since a collator set up by an earlier comparison would still
      // show in HasCollator.
      const LocaleRules rules(locale);
      EXPECT_TRUE(rules.EqualIgnoringCase(text, u"all")) << locale << " " << EncodeUtf8(text);
      EXPECT_FALSE(rules.HasCollator()) << locale << " " << EncodeUtf8(text);
    }
    const LocaleRules rules(locale);
    // The first letter is the fullwidth a, U+FF41, which lower casing does not turn into ASCII, so
    // the comparison has to reach the collator. It also shows that HasCollator can answer true,
    // which gives the false answers above their meaning.
    EXPECT_TRUE(rules.EqualIgnoringCase(u"ａLL", u"all")) << locale;
    EXPECT_TRUE(rules.HasCollator()) << locale;
  }
}

TEST(EqualIgnoringCase, RecognisesAllInEveryMixOfCaseInEveryLocale) {
  const std::vector<std::string> locales = AvailableLocales();
  // Without locale data the list would shrink to little more than the root entry, and the loop
  // would pass having tested almost nothing.
  ASSERT_GT(locales.size(), 100u);
  for (const std::string& locale : locales) {
    const LocaleRules rules(locale);
    for (const std::u16string& mix : CaseMixesOfAll()) {
      EXPECT_TRUE(rules.EqualIgnoringCase(mix, u"all")) << locale << " " << EncodeUtf8(mix);
    }
  }
}

TEST(EqualIgnoringCase, StillTellsAccentsAndOtherLettersApartInEveryLocale) {
  for (const std::string& locale : AvailableLocales()) {
    const LocaleRules rules(locale);
    // Near misses of several kinds: accented first letters in both cases, l with stroke, one
    // letter too many, one too few, and another letter in the middle.
    for (const std::u16string text : {u"\u00E0ll", u"\u00C0LL", u"\u00E1LL", u"a\u0141\u0141",
                                      u"alll", u"al", u"ail", u"a\u0131l"}) {
      EXPECT_FALSE(rules.EqualIgnoringCase(text, u"all")) << locale << " " << EncodeUtf8(text);
    }
  }
}

// The tailorings that a collator alone lets down: Welsh and Albanian take
// "ll" as one letter, en_US_POSIX orders capitals apart.
TEST(EqualIgnoringCase, HoldsWhereTheTailoringDoesNotIgnoreCase) {
  // Case folding has to settle these before collation: "alL" becomes "all" in Welsh whatever the
  // collator makes of its two l's.
  const std::pair<const char*, const char16_t*> cases[] = {
      {"cy_GB", u"alL"},       {"cy_GB", u"AlL"},       {"cy", u"ALL"},    {"sq_AL", u"alL"},
      {"sq_AL", u"AlL"},       {"sq_MK", u"alL"},       {"sq_MK", u"AlL"}, {"en_US_POSIX", u"ALL"},
      {"en_US_POSIX", u"All"}, {"en_US_POSIX", u"aLl"},
  };
  for (const auto& [locale, text] : cases) {
    EXPECT_TRUE(LocaleRules(locale).EqualIgnoringCase(text, u"all"))
        << locale << " " << EncodeUtf8(text);
  }
}

TEST(EqualIgnoringCase, FoldsTheTurkicIsInTurkishAndAzeriOnly) {
  for (const char* locale : {"tr_TR", "az_AZ"}) {
    const LocaleRules rules(locale);
    EXPECT_TRUE(rules.EqualIgnoringCase(u"I", u"\u0131")) << locale;
    EXPECT_TRUE(rules.EqualIgnoringCase(u"\u0130", u"i")) << locale;
    // Here "I" folds to the dotless U+0131, so it must differ from the dotted "i"; the loop below
    // expects the reverse.
    EXPECT_FALSE(rules.EqualIgnoringCase(u"I", u"i")) << locale;
  }
  for (const char* locale : {"", "en_US", "de_DE"}) {
    const LocaleRules rules(locale);
    EXPECT_TRUE(rules.EqualIgnoringCase(u"I", u"i")) << locale;
    EXPECT_FALSE(rules.EqualIgnoringCase(u"I", u"\u0131")) << locale;
  }
}

TEST(Signs, ComeFromTheLocale) {
  EXPECT_EQ(LocaleRules("").Signs().positive, u"+");
  EXPECT_EQ(LocaleRules("").Signs().negative, u"-");
  EXPECT_EQ(LocaleRules("sv_SE").Signs().negative, u"\u2212");
  // The sign is a string, not one character: a left-to-right mark followed by U+2212.
  EXPECT_EQ(LocaleRules("fa_IR").Signs().negative, u"\u200E\u2212");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(DecodeUtf8("core"), u"core");
  EXPECT_EQ(DecodeUtf8("\xC3\xA4\xF0\x90\x90\x80"), u"\u00E4\U00010400");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(DecodeUtf8("a\xFF"
                       "b"),
            u"a\uFFFDb");
  // A lead byte whose continuation is missing gives one replacement character.
  EXPECT_EQ(DecodeUtf8("\xC3"), u"\uFFFD");
  // One replacement for each of the three bytes, not one for the whole sequence.
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(EncodeUtf8(u"\uFFFD\u00E4"), "\xEF\xBF\xBD\xC3\xA4");
}

}  // namespace
}  // namespace hestrovane::platform
