// The runner's options, the durations of --for and the percentages of its
// rules.
#include "runner/options.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace hestrovane::runner {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// A unit's letters: ASCII letters and the bytes of a UTF-8 µ or μ.
bool IsUnitByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

constexpr double kMinute = 60, kHour = 3600, kDay = 86400, kWeek = 7 * kDay;
constexpr double kYear = 365.25 * kDay, kMonth = kYear / 12;

// The units of systemd's time spans, in seconds; upper and lower case
// differ ("M" is a month, "m" a minute).
constexpr std::pair<std::string_view, double> kUnits[] = {
    {"us", 1e-6},        {"usec", 1e-6},       {"\u00b5s", 1e-6},  {"\u03bcs", 1e-6},
    {"ms", 1e-3},        {"msec", 1e-3},       {"s", 1},           {"sec", 1},
    {"second", 1},       {"seconds", 1},       {"m", kMinute},     {"min", kMinute},
    {"minute", kMinute}, {"minutes", kMinute}, {"h", kHour},       {"hr", kHour},
    {"hour", kHour},     {"hours", kHour},     {"d", kDay},        {"day", kDay},
    {"days", kDay},      {"w", kWeek},         {"week", kWeek},    {"weeks", kWeek},
    {"M", kMonth},       {"month", kMonth},    {"months", kMonth}, {"y", kYear},
    {"year", kYear},     {"years", kYear}};

double UnitSeconds(std::string_view unit) {
  for (const auto& [name, seconds] : kUnits) {
    if (name == unit) return seconds;
  }
  return 0;
}

// Digits, then optionally a point and more digits: no sign, no exponent, no
// blank, so that a typing slip is refused rather than read as some other
// number.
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

// The longest run at the front of `text` of the bytes that `wanted` takes,
// removed from it.
template <class Predicate>
std::string_view TakeWhile(std::string_view& text, Predicate wanted) {
  size_t end = 0;
  while (end < text.size() && wanted(text[end])) ++end;
  const std::string_view taken = text.substr(0, end);
  text.remove_prefix(end);
  return taken;
}

std::optional<double> PlainNumber(std::string_view text) {
  if (!IsPlainNumber(text)) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

// The options that take a value, given as "--name VALUE" or "--name=VALUE".
struct ValuedOption {
  std::string_view name;     // "--for"
  std::string_view needs;    // what it takes: "a DURATION"
  std::string_view refusal;  // what a bad value is: "invalid duration"
  bool (*set)(Options&, const std::string&);
};

constexpr ValuedOption kValuedOptions[] = {
    {"--for", "a DURATION", "invalid duration",
     [](Options& options, const std::string& value) {
       options.seconds = ParseDuration(value);
       return options.seconds.has_value();
     }},
    {"--min-share", "a PCT", "invalid percentage",
     [](Options& options, const std::string& value) {
       const std::optional<double> percent = ParsePercent(value);
       if (percent) options.min_share = *percent;
       return percent.has_value();
     }},
    {"--min-rate", "a PCT", "invalid percentage",
     [](Options& options, const std::string& value) {
       const std::optional<double> percent = ParsePercent(value);
       if (percent) options.min_rate = *percent;
       return percent.has_value();
     }},
};

}  // namespace

std::optional<double> ParseDuration(std::string_view text) {
  double seconds = 0;
  TakeWhile(text, IsBlank);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const std::string_view number = TakeWhile(text, [](char c) { return IsDigit(c) || c == '.'; });
    const std::optional<double> value = PlainNumber(number);
    if (!value) return std::nullopt;
    TakeWhile(text, IsBlank);
    const std::string_view unit = TakeWhile(text, IsUnitByte);
    const double unit_seconds = unit.empty() ? 1 : UnitSeconds(unit);
    if (unit_seconds == 0) return std::nullopt;
    seconds += *value * unit_seconds;
    TakeWhile(text, IsBlank);
  }
  // A deadline is kept in nanoseconds of the monotonic clock: about 292 years.
  constexpr double kLongest = 9.0e9;
  if (!(seconds > 0) || seconds > kLongest) return std::nullopt;
  return seconds;
}

std::optional<double> ParsePercent(std::string_view text) {
  const std::optional<double> value = PlainNumber(text);
  if (!value || *value > 100) return std::nullopt;
  return value;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  Options options;
  if (!args.empty() && args[0] == "report") {
    options.report = true;
    options.command.assign(args.begin() + 1, args.end());
    return {options, ""};
  }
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
    } else {
      const ValuedOption* option = nullptr;
      std::string value;
      for (const ValuedOption& valued : kValuedOptions) {
        if (arg == valued.name) {
          if (i + 1 == args.size()) {
            return {std::nullopt, std::string(valued.name) + " needs " + std::string(valued.needs)};
          }
          option = &valued;
          value = args[++i];
          break;
        }
        if (arg.starts_with(std::string(valued.name) + "=")) {
          option = &valued;
          value = arg.substr(valued.name.size() + 1);
          break;
        }
      }
      if (option == nullptr) return {std::nullopt, "unknown option '" + arg + "'"};
      if (!option->set(options, value)) {
        return {std::nullopt, std::string(option->refusal) + " '" + value + "'"};
      }
    }
  }
  options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (options.command.empty()) return {std::nullopt, "no COMMAND given"};
  return {options, ""};
}

}  // namespace hestrovane::runner
