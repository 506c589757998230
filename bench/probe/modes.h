#pragma once

// The helper's modes, one function each; probe_main.cpp picks one from the
// command line.

#include <cstdint>

#include "run_steps.h"

namespace hestrovane::bench {

/// Start latency, CPU delivered over a window, footprint, SIGINT teardown.
int RunMode(const RunOptions& options);
/// Per-CPU busy share with nothing started.
int IdleMode(int64_t window_ms);
/// Pins itself to cpu and reads 32 bytes from /dev/urandom per iteration, for ever.
[[noreturn]] void ReadLoopMode(int cpu);
/// Whole-process time, CPU time and page faults of command, reps times.
int ExecMode(int reps, char** command);

}  // namespace hestrovane::bench
