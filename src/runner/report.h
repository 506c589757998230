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
enum class FaultKind { kNotLoaded, kOutside, kEndedEarly, kReport, kKilled, kToolEnded };
std::string_view FaultKindName(FaultKind kind);

/// One worker at the end of the run.
struct WorkerSummary {
  int cpu;
  pid_t pid;
  double seconds;  // from its start to its end, or to the end of the load
  double share;    // its CPU time over `seconds`, in percent
};

/// Where the lines go: text lines to standard output and (faults and a
/// failed verdict) standard error, or JSON objects all to standard output.
class Report {
 public:
  explicit Report(bool json) : json_(json) {}

  void Loaded(const std::vector<int>& loaded, const std::vector<int>& asked,
              const std::vector<int>& allowed);
  void Fault(FaultKind kind, std::optional<int> cpu, const std::string& text);
  void Worker(const WorkerSummary& worker);
  /// The verdict line: "ok" for 0, else the count of faults.
  void Verdict(int status);
  /// The end of a run stopped by a signal: no verdict line of text, the
  /// status a shell will see in JSON.
  void Stopped(int status);

  int faults() const { return faults_; }

 private:
  void Out(const std::string& line);
  void Err(const std::string& line);
  bool json_;
  int faults_ = 0;
};

/// "SIGKILL" for 9, "signal 64" for a signal without a name.
std::string SignalName(int signal);

/// How a wait status reads in a fault: "by SIGABRT", "with status 134".
std::string HowItEnded(int wait_status);

}  // namespace hestrovane::runner
