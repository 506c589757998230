// The user's locale rules, read from ICU's linked data and nothing else.

#include "platform/locale_rules.h"

#include <unicode/coll.h>
#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/putil.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdlib>

namespace hestrovane::platform {
namespace {

constexpr UChar32 kCapitalI = 0x0049;
constexpr UChar32 kDotlessSmallI = 0x0131;

bool IsCOrPosix(std::string_view name) { return name == "C" || name == "POSIX"; }

// The language subtag decides the Turkic casing rule; reading it here keeps
// ICU's locale data out of a command line that needs none.
bool IsTurkic(std::string_view id) {
  const std::string_view language = id.substr(0, id.find_first_of("_-"));
  return language == "tr" || language == "az";
}

icu::Locale IcuLocale(const std::string& id) {
  return id.empty() ? icu::Locale::getRoot() : icu::Locale(id.c_str());
}

icu::UnicodeString View(std::u16string_view text) {
  // Read-only alias: no copy of the argument is made.
  return icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size()));
}

icu::UnicodeString FoldedCopy(std::u16string_view text, uint32_t options) {
  icu::UnicodeString copy(text.data(), static_cast<int32_t>(text.size()));
  copy.foldCase(options);
  return copy;
}

std::u16string Copy(const icu::UnicodeString& text) {
  return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

// The command line is nearly always ASCII, for which decoding and the simple
// lower-case mapping are plain arithmetic; keeping ICU's code for other text
// off that path spares every launcher and worker its page faults.
// A lone surrogate comes back as itself.
UChar32 NextCodePoint(std::u16string_view text, size_t& i) {
  const char16_t unit = text[i++];
  if (U16_IS_LEAD(unit) && i < text.size() && U16_IS_TRAIL(text[i])) {
    const char16_t trail = text[i++];
    return U16_GET_SUPPLEMENTARY(unit, trail);
  }
  return unit;
}

UChar32 AsciiLower(UChar32 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// ICU's data is the one linked with its code (built into the static
// program, the system's data library in a dynamic build), and nothing else.
// ICU looks for data files, single items before its linked data and a whole
// package when an item is missing there, only in its data directory, which
// ICU_DATA names by default; an empty data directory leaves it no file to
// open, so the rules are the same wherever the program runs. (Time-zone
// items have a directory of their own; the program reads none.) Called
// before each first use of ICU's data; it acts once.
void UseLinkedIcuDataOnly() {
  [[maybe_unused]] static const bool once = [] {
    u_setDataDirectory("");
    return true;
  }();
}

}  // namespace

std::string LocaleIdFromEnvironment(const char* lc_all, const char* lc_messages, const char* lang) {
  std::string_view name;
  for (const char* candidate : {lc_all, lc_messages, lang}) {
    if (candidate != nullptr && *candidate != '\0') {
      name = candidate;
      break;
    }
  }
  // "de_DE.UTF-8@euro" names the locale de_DE; codeset and modifier say how
  // text is stored, not which rules apply.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || IsCOrPosix(name)) return "";
  return std::string(name);
}

LocaleRules::LocaleRules(std::string locale_id)
    : locale_id_(std::move(locale_id)), turkic_(IsTurkic(locale_id_)) {}

LocaleRules::~LocaleRules() = default;

LocaleRules& LocaleRules::User() {
  static LocaleRules rules(LocaleIdFromEnvironment(
      std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")));
  return rules;
}

std::u16string LocaleRules::LowerCase(std::u16string_view text) const {
  std::u16string lower;
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const UChar32 c = NextCodePoint(text, i);
    const UChar32 mapped = (turkic_ && c == kCapitalI) ? kDotlessSmallI
                           : c < 0x80                  ? AsciiLower(c)
                                                       : u_tolower(c);
    char16_t units[U16_MAX_LENGTH];
    int32_t count = 0;
    U16_APPEND_UNSAFE(units, count, mapped);
    lower.append(units, static_cast<size_t>(count));
  }
  return lower;
}

uint32_t LocaleRules::FoldOptions() const {
  // In Turkish and Azeri, I pairs with dotless ı and İ with i.
  return turkic_ ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
}

bool LocaleRules::EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const {
  // Both sides are case-folded before the collator sees them: some tailorings
  // do not ignore case at any strength (Welsh and Albanian take "ll" as one
  // letter, so "lL" is two others; en_US_POSIX orders capitals apart).
  const icu::UnicodeString folded_a = FoldedCopy(a, FoldOptions());
  const icu::UnicodeString folded_b = FoldedCopy(b, FoldOptions());
  // Text equal to the other once folded is equal by every collation; so
  // "count all" typed plainly needs no collator and no locale data.
  if (folded_a == folded_b) return true;
  UErrorCode status = U_ZERO_ERROR;
  if (!collator_) {
    UseLinkedIcuDataOnly();
    collator_.reset(icu::Collator::createInstance(IcuLocale(locale_id_), status));
    if (U_FAILURE(status) || !collator_) {
      status = U_ZERO_ERROR;
      collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator_) return folded_a == folded_b;
    // Secondary strength: accents count.
    collator_->setStrength(icu::Collator::SECONDARY);
  }
  status = U_ZERO_ERROR;
  return collator_->compare(folded_a, folded_b, status) == UCOL_EQUAL && U_SUCCESS(status);
}

const SignStrings& LocaleRules::Signs() const {
  if (!signs_) {
    UErrorCode status = U_ZERO_ERROR;
    UseLinkedIcuDataOnly();
    const icu::DecimalFormatSymbols symbols(IcuLocale(locale_id_), status);
    if (U_SUCCESS(status)) {
      signs_ = std::make_unique<SignStrings>(
          SignStrings{Copy(symbols.getSymbol(icu::DecimalFormatSymbols::kPlusSignSymbol)),
                      Copy(symbols.getSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol))});
    } else {
      signs_ = std::make_unique<SignStrings>(SignStrings{u"+", u"-"});
    }
  }
  return *signs_;
}

std::u16string DecodeUtf8(std::string_view bytes) {
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
    return std::u16string(bytes.begin(), bytes.end());
  }
  // fromUTF8 replaces each ill-formed sequence with U+FFFD.
  return Copy(icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))));
}

std::string EncodeUtf8(std::u16string_view text) {
  std::string bytes;
  View(text).toUTF8String(bytes);
  return bytes;
}

}  // namespace hestrovane::platform
