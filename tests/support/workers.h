#pragma once

// The workers of a launcher as /proc shows them: "Hestrovane core I",
// children of the launcher, each pinned to the CPU of its index.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/patience.h"

namespace hestrovane::support {

/// A worker as the launcher started it.
struct Worker {
  pid_t pid;
  int index;  // from its argument vector "Hestrovane core {index}"
};

/// The argument vector that the launcher gives the worker for `index`:
/// "Hestrovane core {index}".
std::vector<std::string> WorkerArgv(int index);

/// Children of `parent` that already run the worker command line, in the
/// order in which they were started.
std::vector<Worker> WorkersOf(pid_t parent);

/// Waits until `parent` has `count` workers that run the worker command line
/// and (when `pinned`) have each pinned themselves to the CPU of their index.
std::vector<Worker> WaitForWorkers(pid_t parent, size_t count, bool pinned = true,
                                   Millis bound = kPatience);

/// Waits until `pid` has used at least `ticks` more clock ticks of CPU time.
bool ConsumesCpu(pid_t pid, uint64_t ticks = 20, Millis bound = kPatience);

}  // namespace hestrovane::support
