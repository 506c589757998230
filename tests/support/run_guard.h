#pragma once

// Every tool process that a test process starts ends when the test process
// ends, also when it is killed with SIGKILL (as a cancelled CI job is) and no
// destructor runs. A guard process, started before the first tool, watches
// the test process and, once it has gone, kills everything in the control
// group that the test process moved itself into, every process group it
// reported, and every control group that its cases made, which it then
// removes.

#include <sys/types.h>

#include <string>

namespace hestrovane::support {

/// Starts the guard, once per process; called before every start of a tool.
/// As root with a cgroup2 hierarchy, this process first moves into a group of
/// its own below its group there, so that everything it starts is found
/// again; otherwise the process groups that it reports are all there is.
void GuardThisRun();

/// The guard's pid, 0 before it runs. It is a child of this process that is
/// meant to outlive every case.
pid_t RunGuardPid();

/// The cgroup2 directory that this process moved into; empty when none.
const std::string& RunGroupDir();

/// The name of the group that the test process `test` moves into.
std::string RunGroupName(pid_t test);
/// The start of the names of the groups that the cases of `test` make.
std::string CaseGroupPrefix(pid_t test);

/// Reports a process group that this process made, and that it has ended.
void GuardGroup(pid_t pgid);
void ReleaseGroup(pid_t pgid);

/// Stops this process with SIGSTOP after its start number `k` of a tool when
/// HESTROVANE_IT_STOP_AFTER_START is `k`, so that a test of the guard can
/// kill it while that tool runs.
void StopHereIfAsked();

}  // namespace hestrovane::support
