// The layout of a front-end fuzz input.

#include "frontend_input.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace hestrovane::fuzz {
namespace {

// A positive decimal that fits in 32 bits, digits only.
std::optional<int32_t> Count(const std::string& text) {
  // A leading zero rules out both "0" and "08", and the cap of ten digits keeps strtoll far from
  // overflow.
  if (text.empty() || text.size() > 10 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Ten digits can still be too large: 2147483648 gets this far and is rejected here.
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Moves the line, without its newline, from the front of `bytes` into `line`; with no newline
// left, both stay untouched.
bool TakeLine(std::string_view& bytes, std::string& line) {
  const size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  line.assign(bytes.substr(0, end));
  bytes.remove_prefix(end + 1);
  return true;
}

}  // namespace

std::optional<FrontendInput> ReadFrontendInput(std::string_view bytes) {
  FrontendInput input;
  bool counted = false;
  for (std::string line;;) {
    if (!TakeLine(bytes, line)) return std::nullopt;  // no empty line ends the header
    if (line.empty()) break;
    // The first '=' splits the line, so a value may itself hold '='. An empty value is stored as
    // an empty string, distinct from a variable left unset.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    // A NUL cannot stand in an environment variable.
    if (value.find('\0') != std::string::npos) return std::nullopt;
    if (name == "LC_ALL") {
      input.lc_all = std::move(value);
    } else if (name == "LC_MESSAGES") {
      input.lc_messages = std::move(value);
    } else if (name == "LANG") {
      input.lang = std::move(value);
    } else if (name == "cpus") {
      const std::optional<int32_t> count = Count(value);
      if (!count) return std::nullopt;
      input.processor_count = *count;
      counted = true;
    } else {
      return std::nullopt;
    }
  }
  if (!counted) return std::nullopt;
  // The header loop has consumed its lines, so only arguments remain. Without this test, an empty
  // remainder would give one empty argument.
  if (!bytes.empty()) {
    for (size_t start = 0;;) {
      const size_t end = bytes.find('\0', start);
      // For the last piece `end` is npos and substr clamps the length; "core<NUL>" gives "core"
      // and an empty argument.
      input.args.emplace_back(bytes.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return input;
}

}  // namespace hestrovane::fuzz
