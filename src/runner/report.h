// The runner's own lines: what it saw loaded, each fault, each worker's
// summary and the verdict, as text lines or as JSON objects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::runner {

/// The kinds of fault, as --json names them.
enum class FaultKind {
  kNotLoaded,
  kOutside,
  kEndedEarly,
  kReport,
  kKilled,
  kToolEnded,
  kUnpinned,   // a worker no longer pinned to its CPU
  kElsewhere,  // a worker seen running on another CPU
  kStopped,    // a worker stopped for part of the run
  kPaused,     // the whole load paused, as by Ctrl+Z
  kNotAsked,   // a CPU the user named that the tool does not load
  kShare,      // a worker that got too little of its CPU
  kSlow,       // a CPU that computed slower than those like it
  kHardware,   // a hardware event counter that rose during the run
};
std::string_view FaultKindName(FaultKind kind);

/// One worker at the end of the run.
struct WorkerSummary {
  int cpu;
  pid_t pid;
  double seconds;              // from its start to its end, or to the end of the load
  double share;                // its CPU time over its time in the load, in percent
  std::optional<double> rate;  // turns of its loop per CPU-second
  std::string end;             // how it ended: "with the load", "by SIGSEGV"
};

/// What a run was, for the start of a fleet's record.
struct RunStart {
  std::string host;
  std::string started;  // RFC 3339, UTC
  std::optional<double> seconds_asked;
  std::vector<std::string> command;
  std::string version;
  std::string icu_version;
  std::vector<int> asked;
  std::vector<int> allowed;
};

/// How a run ended, for the end of its record.
struct RunEnd {
  int status = 0;
  double elapsed = 0;
  std::optional<int> stopped_by;  // the signal that stopped it
};

/// Where the runner's lines end up. The supervisor's own sink hands them to
/// a writer of their own, so that a full pipe or a stopped terminal never
/// holds up the end of a load.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Out(std::string line) = 0;        // a line for standard output
  virtual void Err(std::string line) = 0;        // a line for standard error
  virtual void ErrBytes(std::string bytes) = 0;  // bytes passed on to standard error as they are
};

/// A sink that writes each line at once, in the calling thread.
LineSink& DirectSink();

/// Where the lines go: text lines to standard output and (faults and a
/// failed verdict) standard error, or JSON objects all to standard output.
class Report {
 public:
  explicit Report(bool json) : Report(DirectSink(), json) {}
  Report(LineSink& sink, bool json) : sink_(sink), json_(json) {}

  /// The start of the record (JSON only).
  void Start(const RunStart& start);
  void Loaded(const std::vector<int>& loaded, const std::vector<int>& asked,
              const std::vector<int>& allowed);
  /// A line the tool wrote to standard output, where the runner reads it.
  void ToolLine(const std::string& text);
  /// The run's control-group quota, in CPUs, and how often it held the run
  /// back while the load ran.
  void Quota(double cpus, const std::optional<uint64_t>& periods,
             const std::optional<uint64_t>& throttled, const std::optional<double>& seconds);
  /// Which hardware event counters were watched and which the host lacks.
  void Hardware(const std::vector<std::string>& watched, const std::vector<std::string>& missing);
  void Fault(FaultKind kind, std::optional<int> cpu, const std::string& text);
  void Worker(const WorkerSummary& worker);
  /// The verdict line: "ok" for 0, else the count of faults.
  void Verdict(const RunEnd& end);
  /// The end of a run the tool refused: nothing in text, the end in JSON.
  void Refused(const RunEnd& end);
  /// The end of a run stopped by `signal` after `elapsed` seconds (of
  /// `asked`, when the run had a time): in text a line that says so, in
  /// JSON the end with the status a shell will see.
  void Stopped(const RunEnd& end, std::optional<double> asked);
  /// Something the caller should know that is no fault of the load.
  void Note(const std::string& text);
  /// What the tool wrote to standard error, passed on unchanged.
  void ToolErrors(const std::string& bytes);

  int faults() const { return faults_; }

 private:
  void Out(const std::string& line);
  void Err(const std::string& line);
  LineSink& sink_;
  bool json_;
  int faults_ = 0;
};

/// "SIGKILL" for 9, "signal 64" for a signal without a name.
std::string SignalName(int signal);

/// How a wait status reads in a fault: "by SIGABRT", "with status 134".
std::string HowItEnded(int wait_status);

}  // namespace hestrovane::runner
