// The supervisor's seam: everything it learns of a run (the clock, ended
// processes, signals, what the tool wrote to standard error, readings of
// /proc) and everything it does to one (signals, kills, its own pause)
// passes through RunWorld. The real one waits on the kernel; the table
// tests hand the supervisor a scripted one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cpu_accounting.h"
#include "platform/cpu_stat.h"
#include "platform/hardware_events.h"

namespace hestrovane::runner {

/// Time since the run started, on a clock that goes on while this process
/// is stopped and while the machine sleeps: a deadline is wall time.
using RunClock = std::chrono::nanoseconds;

/// One process of the run's process group as /proc shows it at a survey.
struct Sighting {
  pid_t pid = 0;
  char state = 'R';                 // R, S, D, T (stopped), t (traced), Z (ended)
  std::optional<int> index;         // the CPU of its worker command line "core I"
  std::vector<int> cpus;            // where it may run
  int last_cpu = -1;                // the CPU it last ran on
  double cpu_seconds = 0;           // user and system time so far
  std::optional<RunClock> started;  // when it started, when known
  std::optional<int> end_status;    // a zombie's wait status
  std::string name;                 // as /proc/PID/stat names it
};

/// The end of a process of the run, however it was learned: collected by
/// this process, seen through a handle, or as its reaper reported it.
struct Ending {
  pid_t pid = 0;
  std::optional<int> status;  // its wait status, when known
  std::optional<double> cpu_seconds;
};

/// What one wait gathered: everything that was pending when it returned.
struct Gathered {
  std::vector<int> signals;
  std::vector<Ending> ends;
  std::string tool_errors;              // bytes the tool wrote to standard error
  std::vector<std::string> tool_lines;  // lines the tool wrote to standard output, when piped
};

/// The machine's own counters at one moment: the kernel's time accounting
/// of each CPU, and the hardware event counters the host exposes.
struct MachineReading {
  std::optional<platform::CpuAccounting> cpus;
  platform::HardwareEvents hardware;
  std::optional<platform::CpuThrottling> throttling;  // the run's control group's
};

class RunWorld {
 public:
  virtual ~RunWorld() = default;

  virtual RunClock Now() = 0;
  /// Waits until something is pending or the clock reaches `until`, then
  /// returns everything pending, so that what already happened is judged
  /// before what the clock says.
  virtual Gathered Wait(RunClock until) = 0;
  /// The processes of the run's process group, zombies included, the tool
  /// and any process below it that still belongs to the group.
  virtual std::vector<Sighting> Survey() = 0;
  /// Starts watching `pid`, a worker just adopted, for its end.
  virtual void Track(pid_t pid) = 0;
  /// Sends `signal` to the run's process group.
  virtual void SignalLoad(int signal) = 0;
  /// Sends SIGKILL to one process of the run.
  virtual void Kill(pid_t pid) = 0;
  /// Stops this process as a terminal's stop would; returns once continued.
  virtual void PauseSelf() = 0;
  /// Whether any process of the run is left, zombies not counted.
  virtual bool LoadLeft() = 0;
  /// The machine's counters now.
  virtual MachineReading ReadMachine() = 0;
  /// How many read calls process `pid` has made: a worker makes one for
  /// each turn of its loop. nullopt when that cannot be read.
  virtual std::optional<uint64_t> ReadCalls(pid_t pid) = 0;
};

}  // namespace hestrovane::runner
