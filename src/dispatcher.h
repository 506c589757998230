#pragma once

#include <cstdint>
#include <string_view>

#include "program.h"

namespace hestrovane {

/// Sixteen lines joined by CR LF, written as one line.
inline constexpr std::string_view kUsageText =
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
    "Please notes that 'Hestrovane core 0' and 'Hestrovane cores 0' are different. "
    "The second command will fork process, but the first one won't.\r\n";

inline constexpr std::string_view kNoValidCore = "No valid core, exit.";
inline constexpr std::string_view kNoValidCount = "No valid count, exit.";

/// Results that Main returns besides 0.
inline constexpr int kUsageResult = 1;
inline constexpr int kNoValidCoreResult = -2;
inline constexpr int kNoValidCountResult = -3;

}  // namespace hestrovane

namespace hestrovane {

namespace platform {
class LocaleRules;
}

/// Main's work against a given processor count and locale: writes at most the
/// lines of a refusal, or calls Program::RunCore or Program::Run.
int32_t Dispatch(const Program::Arguments& args, int32_t processor_count,
                 const platform::LocaleRules& rules);

}  // namespace hestrovane
