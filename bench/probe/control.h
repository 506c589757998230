#pragma once

// The helper's own control: its clock, pauses that a stop request cuts
// short, and the one contender group that every way out kills.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace hestrovane::bench {

int64_t NowNs();
/// Sleeps, but returns early once a stop was requested.
void SleepNs(int64_t ns);

/// SIGINT, SIGTERM and SIGHUP kill the contender group and ask every loop to stop.
void CatchStopSignals();
bool StopRequested();

/// The process group that Fail and the stop signals kill; 0 for none.
void SetContenderGroup(pid_t group);
/// A second group they kill: the workers', where the contender runs them in
/// a group of its own; 0 for none.
void SetWorkerGroup(pid_t group);

/// Kills the contender group, reports `what` on standard error and exits with 2.
[[noreturn]] void Fail(const std::string& what);

/// Pins this process to `cpu`; a negative cpu leaves it where it is.
void PinSelf(int cpu);

}  // namespace hestrovane::bench
