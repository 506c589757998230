// hestrovane-run's entry: its options, then one supervised run of the tool.
#include "runner/entry.h"

#include <unistd.h>

#include <exception>

#include "platform/line_output.h"
#include "runner/fleet_report.h"
#include "runner/options.h"
#include "runner/statuses.h"
#include "runner/supervisor.h"

namespace hestrovane::runner {

int RunnerMain(const std::vector<std::string>& args) {
  const ParsedOptions parsed = ParseOptions(args);
  if (!parsed.options) {
    platform::WriteLineTo(STDERR_FILENO, "hestrovane-run: " + parsed.error);
    platform::WriteLineTo(STDERR_FILENO, kRunnerUsage);
    return kRunnerUsageStatus;
  }
  if (parsed.options->help) {
    platform::WriteLine(kRunnerUsage);
    return 0;
  }
  if (parsed.options->report) return runner::FleetReportMain(parsed.options->command);
  try {
    return Supervise(*parsed.options);
  } catch (const std::exception& error) {
    try {
      platform::WriteLineTo(STDERR_FILENO, std::string("hestrovane-run: ") + error.what());
    } catch (const std::exception&) {
      // Standard error itself is gone; the status still tells.
    }
    return kCannotRunStatus;
  }
}

}  // namespace hestrovane::runner
