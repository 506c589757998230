// hestrovane-run's command line: its own options, then the tool's command;
// or the fleet report and its own arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::runner {

/// The usage lines, as written after an error and for --help.
inline constexpr std::string_view kRunnerUsage =
    "Usage: hestrovane-run [--for DURATION] [--json] COMMAND ARGS...\n"
    "       hestrovane-run report [--slower PCT] [FILE...]\n"
    "  COMMAND ARGS     the tool's own: count N|all, cores I J ..., core I\n"
    "  --for DURATION   end the load after DURATION (90, 90s, 10m, 1.5h, 1h 30min,\n"
    "                   500ms, 1d, 2w); without it, run until stopped\n"
    "  --json           write the runner's own lines as one JSON object a line\n"
    "  --min-share PCT  a worker that got less than PCT percent of its CPU is a\n"
    "                   fault (default 90; 0: no such rule)\n"
    "  --min-rate PCT   a CPU whose work rate is below PCT percent of the median\n"
    "                   of the CPUs like it is a fault (default 80; 0: no such rule)\n"
    "  report           one table of the --json lines of many runs (pdsh's \"host: \"\n"
    "                   prefixes allowed), from FILE... or standard input; status 3\n"
    "                   when a run failed or a node is slower than the fleet's\n"
    "                   median by more than PCT percent (default 10; 0: no such rule)";

/// A duration in seconds, in systemd's time-span syntax: one or more parts,
/// each a positive integer or decimal number ("90", "1.5") with an optional
/// unit, joined with or without blanks ("1h 30min", "1h30min", "55s500ms")
/// and added up. The units: us, usec, µs; ms, msec; s, sec, second,
/// seconds; m, min, minute, minutes; h, hr, hour, hours; d, day, days; w,
/// week, weeks; M, month, months (a twelfth of a year, 30.44 days); y,
/// year, years (365.25 days). A part without a unit is seconds. nullopt for
/// anything else: signs, exponents, a point without digits on both sides,
/// an unknown unit, a total of zero, durations too long to keep as
/// nanoseconds.
std::optional<double> ParseDuration(std::string_view text);

/// A percentage from 0 to 100, an integer or decimal number ("90", "12.5")
/// with neither sign nor exponent; nullopt for anything else.
std::optional<double> ParsePercent(std::string_view text);

struct Options {
  std::optional<double> seconds;  // --for; none: until stopped
  bool json = false;              // --json
  bool help = false;              // --help: the usage, nothing run
  // --min-share: the least share of its CPU, in percent, that a worker may
  // get over the run; 0 turns the rule off.
  double min_share = 90;
  // --min-rate: the least work rate of a CPU, in percent of the median rate
  // of the CPUs of its class (platform/cpu_classes.h); 0 turns the rule
  // off. Loaded CPUs of one class run within a few percent of each other:
  // the interrupts and kernel threads that a CPU serves take some of its
  // time, and turbo bins differ by a step or two between cores. A core
  // that is throttled by heat or power, or that a hypervisor shares out,
  // loses a quarter or more. 80 lies between the two.
  double min_rate = 80;
  // "report ARGS...": the fleet report, with `command` holding its ARGS.
  bool report = false;
  std::vector<std::string> command;  // the tool's arguments, unchanged
};

/// Options, or the text of what is wrong with them ("unknown option
/// '--x'"). Options come before the command; "--" ends them. A first
/// argument "report" asks for the fleet report, whose arguments its own
/// reader checks.
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);

}  // namespace hestrovane::runner
