#pragma once

// The tool's own texts as the black-box tests expect them, byte for byte.
// This copy is kept apart from the product's on purpose: a change to a text
// in src/ shows up here as a failing case, not as a silent agreement.

#include <string>
#include <utility>
#include <vector>

namespace hestrovane::support {

/// The usage text and the newline that ends its one line.
inline const std::string kUsage =
    "\r\n"
    "Usage: Hestrovane count [count]\r\n"
    "       Hestrovane core  [index]\r\n"
    "       Hestrovane cores [index 1] [index 2] ...\r\n"
    "\r\n"
    "count  Number of CPU cores. Use 'all' for all cores.\r\n"
    "index  Specific CPU core index (starting from 0), multiple cores separated by spaces.\r\n"
    "\r\n"
    "Example:\r\n"
    "Hestrovane count 12     - Keep first 12 cores busy.\r\n"
    "Hestrovane count all    - Keep all cores busy.\r\n"
    "Hestrovane core 1       - Keep the second core busy.\r\n"
    "Hestrovane cores 2 4 10 - Keep the 3rd, 5th and 11th core busy.\r\n"
    "\r\n"
    "Please notes that 'Hestrovane core 0' and 'Hestrovane cores 0' are different. The second "
    "command will fork process, but the first one won't.\r\n"
    "\n";

inline const std::string kNoCore = "No valid core, exit.\n";
inline const std::string kNoCount = "No valid count, exit.\n";

/// The line for an argument of `cores` that names no usable CPU.
inline std::string IgnoredLine(const std::string& argument) {
  return "Unknown core number \"" + argument + "\", ignore it.\n";
}

/// The line for a count above the processor count.
inline std::string CoreLimitLine(const std::string& limit, const std::string& asked) {
  return "The number exceeds the system core limit, use \"" + limit + "\" instead of \"" + asked +
         "\".\n";
}

/// The part of the failure report that says which start failed and why.
inline std::string StartFailureMessage(const std::string& file, const std::string& cwd,
                                       const std::string& reason) {
  return "An error occurred trying to start process '" + file + "' with working directory '" + cwd +
         "'. " + reason;
}
/// The tool's exit statuses besides 0, as a shell sees them (the result of
/// Main modulo 256): the usage text, the two refusals, and a launcher run in
/// which at least one worker ended by its own failure.
inline constexpr int kUsageStatus = 1;
inline constexpr int kNoCoreStatus = 254;
inline constexpr int kNoCountStatus = 253;
inline constexpr int kWorkerFailedStatus = 3;

/// The failure report begins with this.
inline const std::string kFailureReportStart = "Unhandled Exception: ";

/// `text` with every key of `values` replaced by its value, in the order given.
inline std::string Fill(std::string text,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

/// "{n}" stands for the processor count `n`, "{n+1}" for one more.
inline std::string Fill(const std::string& text, int n) {
  return Fill(text, {{"{n+1}", std::to_string(n + 1)}, {"{n}", std::to_string(n)}});
}

}  // namespace hestrovane::support
