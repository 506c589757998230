// The real RunWorld: the kernel's view of one run of the tool, whose
// process group the tool leads. Ends come from this process's own waits
// (the tool, and any worker orphaned to it), from a handle on each worker
// (which still tells how a worker ended once the launcher has collected
// it), signals from a signalfd, and the rest from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/run_events.h"
#include "runner/run_world.h"

namespace hestrovane::runner {

class ProcessWorld : public RunWorld {
 public:
  /// Made before the tool starts, so that a refusal of what it needs (a
  /// filter that forbids epoll, say) comes before there is any load.
  ProcessWorld(std::string proc, platform::SignalChannel& signals);
  /// `tool` leads the run's group; `guard` (or -1) belongs to it but is not
  /// the run's; `tool_errors` is the reading end of the tool's standard
  /// error, which the world takes over.
  /// `tool_output`, where not -1, is the reading end of its standard
  /// output, whose lines the world hands on.
  void Attach(pid_t tool, pid_t guard, int tool_errors, int tool_output = -1);
  ~ProcessWorld() override;
  ProcessWorld(const ProcessWorld&) = delete;
  ProcessWorld& operator=(const ProcessWorld&) = delete;

  RunClock Now() override;
  Gathered Wait(RunClock until) override;
  std::vector<Sighting> Survey() override;
  void Track(pid_t pid) override;
  void SignalLoad(int signal) override;
  void Kill(pid_t pid) override;
  void PauseSelf() override;
  bool LoadLeft() override;
  MachineReading ReadMachine() override;
  std::optional<uint64_t> ReadCalls(pid_t pid) override;

 private:
  void Gather(const std::vector<int>& ready, Gathered& gathered);
  void Reap(Gathered& gathered);
  void HandleEnded(pid_t pid, int handle, Gathered& gathered);
  void ReadToolErrors(Gathered& gathered);
  void ReadToolOutput(Gathered& gathered);
  std::optional<Sighting> Look(pid_t pid);

  std::string proc_;
  platform::SignalChannel& signals_;
  platform::Poller poller_;
  pid_t tool_ = -1;
  pid_t guard_ = -1;
  int tool_errors_ = -1;
  int tool_output_ = -1;
  std::string partial_line_;          // the tool's output since its last line feed
  std::chrono::nanoseconds started_;  // on the boot clock
  double ticks_per_second_;
  std::map<pid_t, int> handles_;                 // tracked workers' handles
  std::map<pid_t, std::optional<int>> indexes_;  // each process's worker index, once read
  std::map<pid_t, double> cpu_seen_;             // each tracked worker's CPU time as last read
  double collected_by_tool_ = 0;
  std::optional<std::string> cpu_group_;  // the directory of the run's CPU bandwidth files // CPU
                                          // time of the workers the tool has collected
};

}  // namespace hestrovane::runner
