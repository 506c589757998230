// hestrovane-run's command line: its own options, then the tool's command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::runner {

/// The usage line, as written after an error and for --help.
inline constexpr std::string_view kRunnerUsage =
    "Usage: hestrovane-run [--for DURATION] [--json] COMMAND ARGS...\n"
    "  COMMAND ARGS  the tool's own: count N|all, cores I J ..., core I\n"
    "  --for DURATION  end the load after DURATION (90, 90s, 10m, 1.5h, 1d); without it,\n"
    "                  run until stopped\n"
    "  --json  write the runner's own lines as one JSON object a line";

/// A duration in seconds: a positive integer or decimal number ("90",
/// "1.5") with an optional suffix s, m, h or d; nullopt for anything else,
/// zero and durations too long to keep as nanoseconds included.
std::optional<double> ParseDuration(std::string_view text);

struct Options {
  std::optional<double> seconds;     // --for; none: until stopped
  bool json = false;                 // --json
  bool help = false;                 // --help: the usage, nothing run
  std::vector<std::string> command;  // the tool's arguments, unchanged
};

/// Options, or the text of what is wrong with them ("unknown option
/// '--x'"). Options come before the command; "--" ends them.
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);

}  // namespace hestrovane::runner
