// The runner's options and the durations of --for.
#include "runner/options.h"

#include <cmath>
#include <cstdlib>

namespace hestrovane::runner {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

double SuffixSeconds(char suffix) {
  switch (suffix) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    default:
      return 0;
  }
}

// Digits, then optionally a point and more digits: no sign, no exponent, no
// blank, so that a typing slip is refused rather than read as some other time.
bool IsPlainNumber(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view part) {
    for (const char c : part) {
      if (!IsDigit(c)) return false;
    }
    return true;
  };
  if (whole.empty() || !all_digits(whole)) return false;
  return point == std::string_view::npos || (!fraction.empty() && all_digits(fraction));
}

}  // namespace

std::optional<double> ParseDuration(std::string_view text) {
  double unit = 1;
  if (!text.empty() && !IsDigit(text.back())) {
    unit = SuffixSeconds(text.back());
    if (unit == 0) return std::nullopt;
    text.remove_suffix(1);
  }
  if (!IsPlainNumber(text)) return std::nullopt;
  const double seconds = std::strtod(std::string(text).c_str(), nullptr) * unit;
  // A deadline is kept in nanoseconds of the monotonic clock: about 292 years.
  constexpr double kLongest = 9.0e9;
  if (!(seconds > 0) || seconds > kLongest) return std::nullopt;
  return seconds;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  Options options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help") {
      options.help = true;
      return {options, ""};
    } else if (arg == "--for" || arg.starts_with("--for=")) {
      const bool inline_value = arg != "--for";
      if (!inline_value && i + 1 == args.size()) return {std::nullopt, "--for needs a DURATION"};
      const std::string value = inline_value ? arg.substr(6) : args[++i];
      options.seconds = ParseDuration(value);
      if (!options.seconds) return {std::nullopt, "invalid duration '" + value + "'"};
    } else {
      return {std::nullopt, "unknown option '" + arg + "'"};
    }
  }
  options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (options.command.empty()) return {std::nullopt, "no COMMAND given"};
  return {options, ""};
}

}  // namespace hestrovane::runner
