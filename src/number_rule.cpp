// The number rule, over the UTF-16 text of one argument.
#include "number_rule.h"

#include <algorithm>
#include <array>

#include "platform/locale_rules.h"

namespace hestrovane {
namespace {

constexpr int64_t kLargestMagnitude = 2147483648;  // of INT32_MIN

// Single-character minus signs for which a plain "-" counts as well.
constexpr std::array<char16_t, 7> kDashLikeMinusSigns = {u'\u2012', u'\u207B', u'\u208B', u'\u2212',
                                                         u'\u2796', u'\uFE63', u'\uFF0D'};

bool IsWhiteSpace(char16_t c) { return (c >= 0x0009 && c <= 0x000D) || c == 0x0020; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsDashLike(const std::u16string& sign) {
  return sign.size() == 1 && std::find(kDashLikeMinusSigns.begin(), kDashLikeMinusSigns.end(),
                                       sign[0]) != kDashLikeMinusSigns.end();
}

bool TakePrefix(std::u16string_view& text, std::u16string_view prefix) {
  if (prefix.empty() || !text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

void SkipWhiteSpace(std::u16string_view& text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
}

// Takes the sign, if any, and tells whether it was negative; nullopt when
// something that is no sign stands where the first digit should be.
std::optional<bool> TakeSign(std::u16string_view& text, const platform::LocaleRules& rules) {
  if (text.empty() || IsDigit(text.front())) return false;
  const platform::SignStrings& signs = rules.Signs();
  if (TakePrefix(text, signs.positive)) return false;
  if (TakePrefix(text, signs.negative)) return true;
  if (IsDashLike(signs.negative) && TakePrefix(text, u"-")) return true;
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> ParseNumber(std::u16string_view text, const platform::LocaleRules& rules) {
  SkipWhiteSpace(text);
  const std::optional<bool> negative = TakeSign(text, rules);
  if (!negative) return std::nullopt;

  int64_t magnitude = 0;
  size_t digits = 0;
  for (; digits < text.size() && IsDigit(text[digits]); ++digits) {
    // Once past the range the value only has to stay past it; leading zeros
    // may make the text arbitrarily long.
    if (magnitude <= kLargestMagnitude) magnitude = magnitude * 10 + (text[digits] - u'0');
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  SkipWhiteSpace(text);
  if (!text.empty()) return std::nullopt;

  if (*negative) {
    if (magnitude > kLargestMagnitude) return std::nullopt;
    return static_cast<int32_t>(-magnitude);
  }
  if (magnitude > kLargestMagnitude - 1) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}

}  // namespace hestrovane
