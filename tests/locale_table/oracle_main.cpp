// Writes the table of locale answers to the file its argument names: the product's locale
// rules, compiled into this program against the system's shared ICU with its
// full data, asked about every locale that ICU lists and the root locale.

#include <unicode/locid.h>

#include <fstream>
#include <string>

#include "locale_table/answer.h"

int main(int argc, char** argv) {
  using namespace hestrovane;
  if (argc != 2) return 2;
  std::ofstream out(argv[1]);
  int32_t count = 0;
  const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
  for (int32_t i = -1; i < count; ++i) {
    const std::string id = i < 0 ? "" : locales[i].getName();
    const platform::LocaleRules rules(id);
    const platform::SignStrings& signs = rules.Signs();
    for (locale_table::Row row : locale_table::QuestionsFor(
             id, platform::EncodeUtf8(signs.positive), platform::EncodeUtf8(signs.negative))) {
      row.answer = locale_table::AnswerOf(rules, row);
      out << locale_table::FormatRow(row) << '\n';
    }
  }
  out.close();
  return out.good() && count > 0 ? 0 : 1;
}
