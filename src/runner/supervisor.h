// One run of the tool for a time: start it, check its load, end it, judge it.
#pragma once

#include "runner/options.h"

namespace hestrovane::runner {

/// Runs the tool as `options` say and returns the verdict status. A run
/// stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT ends this process by that signal
/// once the load has ended; where the kernel will not let it (PID 1), the
/// status a shell would show, 128 + N, is returned instead.
int Supervise(const Options& options);

}  // namespace hestrovane::runner
