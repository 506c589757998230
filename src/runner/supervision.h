// One run's supervision as a state machine over a RunWorld: it finds the
// workers, checks the load once they are up, watches it to the end (each
// worker's placement, its stops, its end), ends it at the deadline or on a
// signal, and judges what it saw. Everything it knows comes from the world,
// so the table tests drive it with a scripted one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/load_check.h"
#include "runner/report.h"
#include "runner/run_world.h"

namespace hestrovane::runner {

/// What the tool was asked, as the tool itself reads its command.
struct Planned {
  enum class Kind {
    kNothing,  // a refusal or the usage: the tool ends by itself with its status
    kEmpty,    // count 0: the tool ends by itself, having started nothing
    kLoad,     // workers for the asked CPUs
  };
  Kind kind = Kind::kNothing;
  std::vector<int> asked;       // in start order, repeats included
  bool tool_is_worker = false;  // core I: the tool is the one worker
  std::vector<int> allowed;     // the CPUs this run may use
  // What the user named that the tool will not load: CPUs that `cores`
  // skips, a `count` it lowers, CPUs of the run that `count all` leaves out.
  std::vector<Fault> not_asked;
  // Which CPUs can be compared for speed: same label, same kind of core
  // and as many of its hardware siblings loaded.
  std::map<int, std::string> classes;
  // The CPU time that the run's control-group quota allows, in CPUs.
  std::optional<double> quota_cpus;
};

struct SupervisionSettings {
  std::optional<double> seconds;  // --for; none: until stopped
  double min_share = 90;          // percent of its CPU a worker must get; 0: not judged
  double min_rate = 80;           // percent of its class's median rate; 0: not judged
  // A load window shorter than this is too short to judge share and speed
  // from the kernel's tick counts.
  RunClock judged_window = std::chrono::seconds(1);
  // How long the workers have to come up and pin themselves before the
  // check counts what it has; a pinned worker takes milliseconds.
  RunClock check_bound = std::chrono::seconds(10);
  // How long the processes of a run have after SIGINT, and again after SIGKILL.
  RunClock end_bound = std::chrono::seconds(5);
  // How often the load is looked at once it is checked.
  RunClock watch_gap = std::chrono::seconds(1);
  // The first look, left until the tool has had the time to start its
  // workers, so that the runner's reads do not compete with that start.
  RunClock first_look = std::chrono::milliseconds(5);
};

class Supervision {
 public:
  /// `plan` is called once, at the first look, so that the planning does
  /// not compete with the tool's start either.
  Supervision(RunWorld& world, Report& report, pid_t tool, std::function<Planned()> plan,
              SupervisionSettings settings);

  /// The start of the record, written once the plan is known.
  void SetStart(RunStart start) { start_ = std::move(start); }

  /// Runs the supervision to its end and returns the verdict status.
  int Run();
  /// The signal that stopped the run, if one did: the runner then ends by it.
  std::optional<int> stop_signal() const { return stop_signal_; }

 private:
  struct Worker {
    int cpu = 0;
    pid_t pid = 0;  // 0 until a worker is seen for it
    RunClock start{};
    bool pinned = false;    // as last seen
    std::vector<int> cpus;  // where it may run, as last seen
    bool ended = false;
    std::optional<int> end_status;
    RunClock end{};
    double cpu_seconds = 0;  // its CPU time, as last known
    bool named = false;      // a fault already names its end or its start
    bool unpinned_named = false;
    bool elsewhere_named = false;
    std::optional<RunClock> stopped_since;
    // Its counts at the start and end of the load window.
    double cpu_at_start = 0;
    std::optional<uint64_t> calls_at_start;
    double cpu_at_end = 0;
    std::optional<uint64_t> calls_at_end;
    bool in_window = false;       // it ran from the start of the window to its end
    std::optional<double> share;  // percent
    std::optional<double> rate;   // loop turns per CPU-second
  };
  enum class Phase { kStarting, kLoading, kEnding, kKilling, kDone };

  RunClock NextWake() const;
  void Take(const Gathered& gathered, RunClock now);
  void OnEnd(const Ending& ending, RunClock now);
  void OnSignal(int signal, RunClock now);
  void Pause(RunClock now);
  void Look(RunClock now);
  void Adopt(const Sighting& sighting, RunClock now);
  void Watch(Worker& worker, const Sighting& sighting, RunClock now);
  void Check(RunClock now);
  void Judge(RunClock now);
  void BeginEnding(RunClock now);
  void KillLeftovers(RunClock now);
  void JudgeDelivery();
  std::string ClassOf(int cpu) const;
  bool ToolRunsOrExited() const;
  bool StillEnding(RunClock now);
  std::ptrdiff_t UnexplainedReports() const;
  void Summary();
  int Verdict(RunClock now);
  bool Loading() const { return plan_ && plan_->kind == Planned::Kind::kLoad; }
  Worker* ByPid(pid_t pid);
  void Name(const Fault& fault);

  RunWorld& world_;
  Report& report_;
  pid_t tool_;
  std::function<Planned()> planner_;
  SupervisionSettings settings_;
  std::optional<RunClock> deadline_;
  std::optional<Planned> plan_;
  std::vector<Worker> workers_;
  std::vector<pid_t> seen_;  // every process of the run seen so far
  Phase phase_ = Phase::kStarting;
  RunClock next_look_{};
  RunClock look_gap_ = std::chrono::milliseconds(1);
  RunClock last_wake_{};
  std::optional<int> tool_status_;
  RunClock tool_ended_at_{};
  std::optional<int> stop_signal_;
  bool report_seen_ = false;
  std::ptrdiff_t reports_ = 0;  // failure reports the tool wrote
  bool own_pause_continued_ = false;
  bool stalled_ = false;  // this turn's input came after the runner was stopped  // the SIGCONT
                          // that ended the runner's own pause is due
  std::vector<Ending> early_ends_;        // ends that came before the plan
  std::vector<std::string> early_lines_;  // the tool's lines that came before it
  RunClock phase_since_{};
  RunClock ending_bound_{};  // when the ending looks at what is left
  RunClock load_end_{};
  RunClock window_start_{};
  MachineReading machine_at_start_;
  std::optional<platform::HardwareEvents> hardware_end_;
  std::optional<platform::CpuThrottling> throttling_end_;
  std::optional<RunStart> start_;
};

}  // namespace hestrovane::runner
