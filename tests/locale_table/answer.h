#pragma once

// The answer of the front end's locale rules to one row of the table.

#include "locale_table/table.h"
#include "platform/locale_rules.h"

namespace hestrovane::locale_table {

/// As `count` and the dispatcher read the argument: "all" when it equals
/// "all" ignoring case, else the number the number rule reads, else
/// "none"; for a command word, its lower-case form.
std::string AnswerOf(const platform::LocaleRules& rules, const Row& row);

}  // namespace hestrovane::locale_table
