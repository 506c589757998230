// The exit statuses that hestrovane-run gives of its own; the tool's
// refusals (1, 254, 253) pass through as the tool gives them.
#pragma once

namespace hestrovane::runner {

/// A fault of the load (named in the FAULT lines). The tool's own launcher
/// gives the same status when one of its workers failed.
inline constexpr int kLoadFaultStatus = 3;
/// hestrovane-run's own command line was wrong.
inline constexpr int kRunnerUsageStatus = 2;
/// hestrovane-run could not run the tool at all.
inline constexpr int kCannotRunStatus = 125;
/// What a shell shows for a process ended by signal N: 128 + N.
inline constexpr int kSignalStatusBase = 128;

}  // namespace hestrovane::runner
