#pragma once

// One line of JSON built field by field: the helper prints one per
// measurement, and bench/measure.py reads it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::bench {

class JsonLine {
 public:
  JsonLine& Number(std::string_view key, double value);
  /// null when there is no value.
  JsonLine& Number(std::string_view key, std::optional<double> value);
  JsonLine& Flag(std::string_view key, bool value);
  JsonLine& Text(std::string_view key, std::string_view value);
  JsonLine& Numbers(std::string_view key, const std::vector<double>& values);
  /// An object whose keys are CPU numbers.
  JsonLine& PerCpu(std::string_view key, const std::map<int, double>& values);

  template <typename T>
  JsonLine& Numbers(std::string_view key, const std::vector<T>& values) {
    std::vector<double> converted;
    for (const T& value : values) converted.push_back(static_cast<double>(value));
    return Numbers(key, converted);
  }

  /// The whole object, without a line feed.
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  JsonLine& Raw(std::string_view key, const std::string& value);
  std::string body_;
};

}  // namespace hestrovane::bench
