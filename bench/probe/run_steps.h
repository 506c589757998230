#pragma once

// The three steps of `probe run`: start the contender until its workers run,
// measure a window of load, end it by SIGINT to its group. Each returns what
// it saw; run_mode.cpp prints them as one JSON line.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contender.h"
#include "proc_readings.h"

namespace hestrovane::bench {

struct RunOptions {
  std::vector<int> cpus;  // the CPUs that the workers are meant to load
  bool pinned = false;    // ready when each worker is pinned to its own CPU of cpus
  int workers = 0;        // how many workers make the contender ready
  int worker_depth = 1;   // forks between the launcher and a worker
  int spare = -1;         // CPU for this helper while it polls
  int64_t settle_ms = 300;
  int64_t window_ms = 3000;
  int64_t deadline_ms = 500;
  char** command = nullptr;
};

struct StartResult {
  int64_t origin_ns = 0;  // the launcher's exec, or its spawn's return without the event
  bool exec_event = false;
  int64_t exist_ns = -1;  // N children of the launcher alive
  int64_t ready_ns = -1;  // ... and (with pinned) each on its own CPU of the list
  std::vector<pid_t> workers;
  std::vector<double> fork_ms, pinned_ms;  // per child, from origin
  TaskSample launcher;                     // when ready
};
StartResult StartContender(const RunOptions& options, ContenderTree& tree);

struct WorkerWindow {
  double share = 0;       // of the window, by its CPU clock
  double tick_share = 0;  // the same from utime + stime
  double user_ticks = 0, kernel_ticks = 0;
  double wait_ms = 0;
  uint64_t migrations = 0, preempted = 0;
  int cpu = -1;
  Footprint footprint;
};

struct WindowResult {
  double window_s = 0;
  std::vector<WorkerWindow> workers;
  bool stayed = true;  // no worker seen on a second CPU or migrated
  const char* busy_source = "proc-stat";
  std::map<int, double> busy;  // every CPU's busy share
  std::vector<double> target_busy;
  double others_busy = 0;  // mean over the CPUs outside the list
  double launcher_cpu_ms = 0;
  uint64_t launcher_ticks = 0;  // utime + stime over the window, in clock ticks
  Footprint launcher;
};
WindowResult MeasureWindow(const RunOptions& options, ContenderTree& tree,
                           const std::vector<pid_t>& workers);

struct TeardownResult {
  size_t processes = 0;           // alive when SIGINT was sent
  std::optional<double> gone_ms;  // until the last one ended
  std::optional<double> launcher_exit_ms;
  std::vector<double> exit_ms;  // each process that ended, sorted
  size_t left = 0;              // still alive at the deadline
  size_t left_in_group = 0;     // group members then, zombies included
};
/// Sends SIGINT to the group, as Ctrl+C at a terminal does, then kills it.
TeardownResult Teardown(const RunOptions& options, ContenderTree& tree);

/// Pause between two looks at the contender while it starts or ends.
constexpr int64_t kPollNs = 20'000;

}  // namespace hestrovane::bench
