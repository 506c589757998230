// A model of the number rule written from how users read it.

#include "number_model.h"

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace hestrovane::fuzz {
namespace {

constexpr std::u16string_view kWhiteSpace = u" \t\n\v\f\r";
constexpr std::u16string_view kDigits = u"0123456789";

std::u16string Copy(const icu::UnicodeString& text) {
  return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

// The magnitude of a run of ASCII digits; nullopt when strtoll finds it out
// of its range, which is far beyond any 32-bit value.
std::optional<long long> Magnitude(std::u16string_view digits) {
  const std::string ascii(digits.begin(), digits.end());
  errno = 0;
  char* end = nullptr;
  const long long magnitude = std::strtoll(ascii.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return magnitude;
}

}  // namespace

IcuSigns SignsOf(const std::string& locale_id) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      locale_id.empty() ? icu::Locale::getRoot() : icu::Locale(locale_id.c_str());
  const icu::DecimalFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return {u"+", u"-"};
  return {Copy(symbols.getConstSymbol(icu::DecimalFormatSymbols::kPlusSignSymbol)),
          Copy(symbols.getConstSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol))};
}

ModelNumber ModelOf(std::u16string_view text, const IcuSigns& signs) {
  constexpr ModelNumber kNone{ModelNumber::kNoValue, 0};
  // The text cut into its parts: white space, sign, digits, white space.
  const size_t sign_at = std::min(text.find_first_not_of(kWhiteSpace), text.size());
  const size_t digits_at = std::min(text.find_first_of(kDigits, sign_at), text.size());
  const size_t space_at = std::min(text.find_first_not_of(kDigits, digits_at), text.size());
  const size_t end_at = std::min(text.find_first_not_of(kWhiteSpace, space_at), text.size());
  if (digits_at == space_at || end_at != text.size()) return kNone;

  const std::u16string_view sign = text.substr(sign_at, digits_at - sign_at);
  ModelNumber::Verdict verdict = ModelNumber::kValue;
  bool negative = false;
  if (!sign.empty() && sign == signs.minus) {
    negative = true;
  } else if (sign == u"-") {
    negative = true;
    verdict = ModelNumber::kValueOrNone;
  } else if (!sign.empty() && sign != signs.plus) {
    return kNone;
  }

  const std::optional<long long> magnitude =
      Magnitude(text.substr(digits_at, space_at - digits_at));
  if (!magnitude) return kNone;
  const long long value = negative ? -*magnitude : *magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return kNone;
  return {verdict, static_cast<int32_t>(value)};
}

}  // namespace hestrovane::fuzz
