// The runner's own lines: what it saw loaded, each fault, each worker's
// summary and the verdict, as text lines or as JSON objects.
#pragma once

#include <sys/types.h>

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
};
std::string_view FaultKindName(FaultKind kind);

/// One worker at the end of the run.
struct WorkerSummary {
  int cpu;
  pid_t pid;
  double seconds;  // from its start to its end, or to the end of the load
  double share;    // its CPU time over `seconds`, in percent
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

  void Loaded(const std::vector<int>& loaded, const std::vector<int>& asked,
              const std::vector<int>& allowed);
  void Fault(FaultKind kind, std::optional<int> cpu, const std::string& text);
  void Worker(const WorkerSummary& worker);
  /// The verdict line: "ok" for 0, else the count of faults.
  void Verdict(int status);
  /// The end of a run stopped by `signal` after `elapsed` seconds (of
  /// `asked`, when the run had a time): in text a line that says so, in
  /// JSON the end with the status a shell will see.
  void Stopped(int status, int signal, double elapsed, std::optional<double> asked);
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
