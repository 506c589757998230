// What every reader of the kernel's text files (/proc, /sys) shares: a
// decimal number that must be the whole of its text, and a line's fields.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace hestrovane::platform {

/// `text` as a number when it is nothing but the number's digits (and its
/// sign, for a signed type); nullopt for anything else, an empty text or a
/// number out of range included.
template <class Number>
std::optional<Number> ParseWholeNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

/// The fields of `line` between runs of blanks, tabs and line feeds (the
/// one that ends a line among them).
std::vector<std::string_view> LineFields(std::string_view line);

}  // namespace hestrovane::platform
