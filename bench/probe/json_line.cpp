// One line of JSON built field by field (see json_line.h).
#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace hestrovane::bench {
namespace {

// Builds the members of a JSON object as text, with the braces added only when the line is read
// out. The public methods turn their value into JSON text and hand it to Raw, which appends it to
// the shared body in call order. Numbers pass through this function, which keeps six significant
// digits, so 1234567 becomes 1.23457e+06, and writes null for NaN and infinities because JSON
// cannot express them.
std::string Format(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

// The value must already be valid JSON and the key is written unescaped. A repeated key is not
// detected and appears twice.
JsonLine& JsonLine::Raw(std::string_view key, const std::string& value) {
  if (!body_.empty()) body_ += ",";
  body_ += "\"";
  body_ += key;
  body_ += "\":";
  body_ += value;
  return *this;
}

JsonLine& JsonLine::Number(std::string_view key, double value) { return Raw(key, Format(value)); }

JsonLine& JsonLine::Number(std::string_view key, std::optional<double> value) {
  return Raw(key, value ? Format(*value) : "null");
}

JsonLine& JsonLine::Flag(std::string_view key, bool value) {
  return Raw(key, value ? "true" : "false");
}

// The texts this helper writes are its own names (no quotes or backslashes).
JsonLine& JsonLine::Text(std::string_view key, std::string_view value) {
  std::string quoted(1, '"');
  quoted.append(value).push_back('"');
  return Raw(key, quoted);
}

// Non-finite elements become null, so positions are kept; an empty vector gives [].
JsonLine& JsonLine::Numbers(std::string_view key, const std::vector<double>& values) {
  std::string list(1, '[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list.push_back(',');
    list.append(Format(values[i]));
  }
  list.push_back(']');
  return Raw(key, list);
}

// JSON keys must be strings, so CPU numbers are quoted: {0: 0.5, 2: 1} gives {"0":0.5,"2":1}, in
// ascending CPU order.
JsonLine& JsonLine::PerCpu(std::string_view key, const std::map<int, double>& values) {
  std::string object(1, '{');
  for (const auto& [cpu, value] : values) {
    if (object.size() > 1) object.push_back(',');
    object.append(1, '"').append(std::to_string(cpu)).append("\":").append(Format(value));
  }
  object.push_back('}');
  return Raw(key, object);
}

}  // namespace hestrovane::bench
