// The table's rows: which spellings are asked about, and the file format.

#include "locale_table/table.h"

#include <fstream>
#include <sstream>

namespace hestrovane::locale_table {
namespace {

// Writes two lower-case digits per byte, high half first, so a tab or newline in an argument
// cannot split a row: "all\x01" becomes "616c6c01".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Where char is signed, a UTF-8 byte such as 0xEF is negative, and its shift would index
    // before the digits.
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Undoes Hex pair by pair. A lone last digit is dropped, and std::stoi throws on a pair that does
// not start with a hexadecimal digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Each of the 8 ways of writing "all" with capitals, in the letters given.
std::vector<std::string> CaseMixes(const std::string (&small)[2], const std::string (&capital)[2]) {
  std::vector<std::string> mixes;
  // Each bit of the counter capitalises one position, the lowest bit the first: 5 is binary 101
  // and gives "AlL".
  for (unsigned capitals = 0; capitals < 8; ++capitals) {
    std::string mix;
    for (unsigned i = 0; i < 3; ++i) {
      const size_t letter = i == 0 ? 0 : 1;  // a, l, l
      mix += (capitals & (1u << i)) ? capital[letter] : small[letter];
    }
    mixes.push_back(mix);
  }
  return mixes;
}

}  // namespace

std::string FormatRow(const Row& row) {
  return row.locale + "\t" + (row.kind == Kind::kWord ? "word" : "count") + "\t" +
         Hex(row.argument) + "\t" + row.answer;
}

std::vector<Row> ReadTable(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string locale, kind, argument, answer;
    std::getline(fields, locale, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, argument, '\t');
    std::getline(fields, answer, '\t');
    // An empty first field is the root locale. Any kind but "word" reads as a count, and fields
    // absent from a short line stay empty.
    rows.push_back(
        {locale, kind == "word" ? Kind::kWord : Kind::kCount, FromHex(argument), answer});
  }
  return rows;
}

// Gives 27 rows per locale: 8 plain and 8 wide mixes, 3 with ignorable characters, 4 signed zeros
// and 4 command words.
std::vector<Row> QuestionsFor(const std::string& locale, const std::string& plus,
                              const std::string& minus) {
  std::vector<std::string> counts = CaseMixes({"a", "l"}, {"A", "L"});
  for (const std::string& wide : CaseMixes({"\uFF41", "\uFF4C"}, {"\uFF21", "\uFF2C"})) {
    counts.push_back(wide);
  }
  // A soft hyphen, a zero-width space and a control character, which
  // collation ignores.
  counts.insert(counts.end(), {"al\u00ADl", "a\u200Bll", "all\x01"});
  // The ASCII signs are asked about beside the locale's own; where they are the same, the rows
  // simply repeat.
  counts.insert(counts.end(), {plus + "0", minus + "0", "-0", "+0"});
  std::vector<Row> rows;
  for (const std::string& count : counts) rows.push_back({locale, Kind::kCount, count, ""});
  for (const char* word : {"COUNT", "CORE", "CORES", "CoUnT"}) {
    rows.push_back({locale, Kind::kWord, word, ""});
  }
  return rows;
}

}  // namespace hestrovane::locale_table
