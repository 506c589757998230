// The shipped build's locale rules, with the ICU data built into it, against
// the table that the oracle wrote from the system's full ICU data: every
// locale ICU lists, "all" in every spelling, the locale's signs, the command
// words.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "locale_table/answer.h"
#include "locale_table/table.h"

namespace hestrovane::locale_table {
namespace {

TEST(LocaleTable, EveryAnswerIsTheFullDatasAnswer) {
  const std::vector<Row> rows = ReadTable(HESTROVANE_LOCALE_TABLE);
  // Hundreds of locales with over twenty questions each; a table cut short
  // would prove little.
  ASSERT_GT(rows.size(), 10000u) << HESTROVANE_LOCALE_TABLE;
  std::map<std::string, std::unique_ptr<platform::LocaleRules>> rules;
  size_t differences = 0;
  for (const Row& row : rows) {
    auto& locale = rules[row.locale];
    if (!locale) locale = std::make_unique<platform::LocaleRules>(row.locale);
    const std::string answer = AnswerOf(*locale, row);
    if (answer != row.answer && ++differences <= 20) {
      ADD_FAILURE() << "locale '" << row.locale << "', " << FormatRow(row) << ": answered "
                    << answer;
    }
  }
  EXPECT_EQ(differences, 0u);
  EXPECT_GT(rules.size(), 500u);
}

// The table holds both sides of every boundary it is meant to test.
TEST(LocaleTable, HoldsEveryKindOfAnswer) {
  std::map<std::string, size_t> answers;
  for (const Row& row : ReadTable(HESTROVANE_LOCALE_TABLE)) ++answers[row.answer];
  for (const char* answer : {"all", "none", "0", "count", "core", "cores"}) {
    EXPECT_GT(answers[answer], 0u) << answer;
  }
}

}  // namespace
}  // namespace hestrovane::locale_table
