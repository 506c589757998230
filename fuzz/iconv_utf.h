#pragma once

// UTF-8 and UTF-16 through the C library's iconv, as an oracle for the
// front end's own decoding and encoding.

#include <optional>
#include <string>
#include <string_view>

namespace hestrovane::fuzz {

/// What iconv makes of UTF-8 bytes.
struct Utf8Decoding {
  std::u16string text;  // the conversion up to the first ill-formed sequence
  bool well_formed;     // all of the bytes were converted
};

/// UTF-8 to UTF-16, stopping at the first ill-formed or cut-off sequence.
Utf8Decoding IconvFromUtf8(std::string_view bytes);

/// UTF-16 to UTF-8; nullopt when the text holds a lone surrogate.
std::optional<std::string> IconvToUtf8(std::u16string_view text);

}  // namespace hestrovane::fuzz
