// hestrovane-run's entry: its options, then one supervised run of the tool.
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "platform/line_output.h"
#include "runner/fleet_report.h"
#include "runner/options.h"
#include "runner/statuses.h"
#include "runner/supervisor.h"

// Reads the options, then prints the usage, hands over to the fleet report or supervises one run,
// and returns the outcome as the exit status. Broken pipes are ignored before anything is written.
// Usage goes to standard output when asked for, and to standard error after a mistake.
int main(int argc, char** argv) {
  namespace platform = hestrovane::platform;
  namespace runner = hestrovane::runner;
  platform::IgnoreBrokenPipe();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const runner::ParsedOptions parsed = runner::ParseOptions(args);
  if (!parsed.options) {
    platform::WriteLineTo(STDERR_FILENO, "hestrovane-run: " + parsed.error);
    platform::WriteLineTo(STDERR_FILENO, runner::kRunnerUsage);
    return runner::kRunnerUsageStatus;
  }
  if (parsed.options->help) {
    platform::WriteLine(runner::kRunnerUsage);
    return 0;
  }
  if (parsed.options->report) return runner::FleetReportMain(parsed.options->command);
  try {
    return runner::Supervise(*parsed.options);
  } catch (const std::exception& error) {
    // This write may throw too; uncaught, it would end the process before the status is returned.
    try {
      platform::WriteLineTo(STDERR_FILENO, std::string("hestrovane-run: ") + error.what());
    } catch (const std::exception&) {
      // Standard error itself is gone; the status still tells.
    }
    return runner::kCannotRunStatus;
  }
}
