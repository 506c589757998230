#pragma once

// The table of locale answers: for every locale that ICU lists, how the
// front end's locale rules read "all" in its spellings, the locale's signs
// and the command words. The oracle writes it from the system's full ICU
// data at build time; the unit and integration tests check the shipped
// build's answers against it.

#include <string>
#include <vector>

namespace hestrovane::locale_table {

/// What an argument is to the rules.
enum class Kind {
  kCount,  // the argument of `count`: "all", a number or neither
  kWord,   // a command word: its lower-case form
};

struct Row {
  std::string locale;  // ICU's id; "" for the root locale, as C and POSIX give
  Kind kind;
  std::string argument;  // UTF-8
  std::string answer;    // "all", the number, "none"; for a word, its lower case
};

/// The answers for `kCount` that are not a number.
inline const std::string kAll = "all";
inline const std::string kNeither = "none";

/// One line per row, fields separated by tabs, the argument in hexadecimal
/// (it may hold control characters).
std::string FormatRow(const Row& row);

/// Every row of the file at `path`; an empty list when it cannot be read.
std::vector<Row> ReadTable(const std::string& path);

/// The rows to ask about for `locale`, whose plus and minus signs are given
/// (UTF-8), with the answers left empty.
std::vector<Row> QuestionsFor(const std::string& locale, const std::string& plus,
                              const std::string& minus);

}  // namespace hestrovane::locale_table
