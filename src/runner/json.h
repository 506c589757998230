// A writer of flat JSON objects, one a line: strings, numbers and arrays of
// numbers, which is all the runner's lines hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::runner {

/// `text` as a JSON string, quotes included: the quote, the backslash and
/// every control character escaped, bytes of 0x80 and up as they are (the
/// text is UTF-8).
std::string JsonString(std::string_view text);

/// A number with one decimal ("99.8"), as the summary writes shares and times.
std::string OneDecimal(double value);

/// Builds one object: {"key":value,...}.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) {
    return Add(key, std::string_view(text));
  }
  JsonObject& Add(std::string_view key, int64_t number);
  JsonObject& AddDecimal(std::string_view key, double number);
  JsonObject& Add(std::string_view key, const std::vector<int>& numbers);
  JsonObject& Add(std::string_view key, const std::vector<std::string>& texts);
  JsonObject& AddBool(std::string_view key, bool value);
  std::string Text() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};

}  // namespace hestrovane::runner
