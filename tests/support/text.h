#pragma once

// Small text helpers for reading control files and captured output.

#include <cstddef>
#include <string>

namespace hestrovane::support {

/// `text` without the newlines and spaces that end it.
inline std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

/// How often `what` occurs in `text`, overlaps counted.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace hestrovane::support
