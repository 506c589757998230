// UTF-8 and UTF-16 through the C library's iconv.

#include "iconv_utf.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace hestrovane::fuzz {
namespace {

// One converter per direction for the life of the process; each use starts
// from the initial state.
iconv_t Converter(const char* to, const char* from) {
  const iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) std::abort();
  return converter;
}

// Converts as much of `in` as iconv can; `out` gets the bytes converted and
// the result tells whether all of `in` was.
bool Convert(iconv_t converter, std::string_view in, std::string& out) {
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  // UTF-8 at most doubles as UTF-16, UTF-16 grows by half as UTF-8.
  std::vector<char> buffer(in.size() * 2 + 16);
  char* in_at = const_cast<char*>(in.data());
  size_t in_left = in.size();
  char* out_at = buffer.data();
  size_t out_left = buffer.size();
  const size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
  out.assign(buffer.data(), static_cast<size_t>(out_at - buffer.data()));
  if (done == static_cast<size_t>(-1) && errno == E2BIG) std::abort();
  return done != static_cast<size_t>(-1) && in_left == 0;
}

}  // namespace

Utf8Decoding IconvFromUtf8(std::string_view bytes) {
  static const iconv_t converter = Converter("UTF-16LE", "UTF-8");
  std::string little_endian;
  const bool complete = Convert(converter, bytes, little_endian);
  Utf8Decoding decoding{{}, complete};
  for (size_t i = 0; i + 1 < little_endian.size(); i += 2) {
    decoding.text += static_cast<char16_t>(static_cast<unsigned char>(little_endian[i]) |
                                           static_cast<unsigned char>(little_endian[i + 1]) << 8);
  }
  return decoding;
}

std::optional<std::string> IconvToUtf8(std::u16string_view text) {
  static const iconv_t converter = Converter("UTF-8", "UTF-16LE");
  std::string little_endian;
  for (const char16_t unit : text) {
    little_endian += static_cast<char>(unit & 0xFF);
    little_endian += static_cast<char>(unit >> 8);
  }
  std::string bytes;
  if (!Convert(converter, little_endian, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace hestrovane::fuzz
