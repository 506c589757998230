#pragma once

// A model of the number rule written from how users read it, for checking
// the front end's own: white space, a sign, digits, white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hestrovane::fuzz {

/// A locale's plus and minus signs, read from ICU's number symbols.
struct IcuSigns {
  std::u16string plus;
  std::u16string minus;
};
IcuSigns SignsOf(const std::string& locale_id);

/// What the rule must make of a text.
struct ModelNumber {
  enum Verdict {
    kValue,    // exactly `value`
    kNoValue,  // no number
    // A plain "-" where the locale's minus sign is another character: the
    // rule may take it as that minus sign (giving `value`) or refuse it.
    kValueOrNone,
  };
  Verdict verdict;
  int32_t value;
};

/// The model: optional ASCII white space, then nothing, the locale's plus
/// sign or the locale's minus sign, then ASCII digits (read by strtoll),
/// then optional ASCII white space, within the signed 32-bit range.
ModelNumber ModelOf(std::u16string_view text, const IcuSigns& signs);

}  // namespace hestrovane::fuzz
