// The rules' answer to a row, taken from the product's own rules.

#include "locale_table/answer.h"

#include "number_rule.h"

namespace hestrovane::locale_table {

std::string AnswerOf(const platform::LocaleRules& rules, const Row& row) {
  const std::u16string argument = platform::DecodeUtf8(row.argument);
  if (row.kind == Kind::kWord) return platform::EncodeUtf8(rules.LowerCase(argument));
  if (rules.EqualIgnoringCase(argument, u"all")) return kAll;
  const std::optional<int32_t> number = ParseNumber(argument, rules);
  return number ? std::to_string(*number) : kNeither;
}

}  // namespace hestrovane::locale_table
