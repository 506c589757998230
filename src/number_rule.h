// The number rule: how an argument of the command line reads as a signed
// 32-bit number in the user's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hestrovane {

namespace platform {
class LocaleRules;
}

/// The one rule for every number on the command line: optional white space,
/// an optional sign of the user's locale, ASCII digits, optional white space,
/// within the signed 32-bit range. Fails with nullopt. The locale's sign
/// strings are looked up only when the text has something where a sign may be.
std::optional<int32_t> ParseNumber(std::u16string_view text, const platform::LocaleRules& rules);

}  // namespace hestrovane
