// JSON strings, numbers and objects for the runner's --json lines.
#include "runner/json.h"

#include <cmath>
#include <cstdio>

namespace hestrovane::runner {

// Builds a JSON object as text, in call order: each adding method writes its key through Key and
// then appends the value to body_. Keys and string values share the escaping done here. body_
// never holds the closing brace, which Text adds to its result, so members can still be added
// after Text was called.
std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        // Where char is signed, a byte of 0x80 or more would be negative and pass this test
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

std::string OneDecimal(double value) {
  // JSON has no NaN or infinity; a share over no time at all is 0.
  if (!std::isfinite(value)) value = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Must come once before each value. An empty body_ marks the first member, which gets the brace;
// later ones get a comma.
void JsonObject::Key(std::string_view key) {
  body_ += body_.empty() ? "{" : ",";
  body_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
  Key(key);
  body_ += JsonString(text);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, int64_t number) {
  Key(key);
  body_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::AddDecimal(std::string_view key, double number) {
  Key(key);
  body_ += OneDecimal(number);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<int>& numbers) {
  Key(key);
  body_ += "[";
  // No numbers leave the brackets empty, giving [].
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) body_ += ",";
    body_ += std::to_string(numbers[i]);
  }
  body_ += "]";
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<std::string>& texts) {
  Key(key);
  body_ += "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) body_ += ",";
    body_ += JsonString(texts[i]);
  }
  body_ += "]";
  return *this;
}

JsonObject& JsonObject::AddBool(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

}  // namespace hestrovane::runner
