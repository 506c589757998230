// The runner's lines, in text and in JSON.
#include "runner/report.h"

#include <string.h>
#include <sys/wait.h>

#include <csignal>

#include "platform/cpu_list.h"
#include "platform/line_output.h"
#include "runner/json.h"

namespace hestrovane::runner {
namespace {

constexpr std::string_view kPrefix = "hestrovane-run: ";

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNotLoaded:
      return "not-loaded";
    case FaultKind::kOutside:
      return "outside";
    case FaultKind::kEndedEarly:
      return "ended-early";
    case FaultKind::kReport:
      return "report";
    case FaultKind::kKilled:
      return "killed";
    case FaultKind::kToolEnded:
      return "tool-ended";
  }
  return "?";
}

void Report::Out(const std::string& line) { platform::WriteLine(line); }
void Report::Err(const std::string& line) { platform::WriteLineTo(STDERR_FILENO, line); }

void Report::Loaded(const std::vector<int>& loaded, const std::vector<int>& asked,
                    const std::vector<int>& allowed) {
  if (json_) {
    Out(JsonObject()
            .Add("event", "loaded")
            .Add("loaded", loaded)
            .Add("asked", asked)
            .Add("allowed", allowed)
            .Text());
    return;
  }
  Out(std::string(kPrefix) + "loaded CPUs " + platform::FormatCpuList(loaded) + " of " +
      platform::FormatCpuList(asked) + " asked, " + platform::FormatCpuList(allowed) + " allowed");
}

void Report::Fault(FaultKind kind, std::optional<int> cpu, const std::string& text) {
  ++faults_;
  if (json_) {
    JsonObject object;
    object.Add("event", "fault").Add("kind", FaultKindName(kind));
    if (cpu) object.Add("cpu", int64_t{*cpu});
    Out(object.Add("text", text).Text());
    return;
  }
  Err(std::string(kPrefix) + "FAULT: " + text);
}

void Report::Worker(const WorkerSummary& worker) {
  if (json_) {
    Out(JsonObject()
            .Add("event", "worker")
            .Add("cpu", int64_t{worker.cpu})
            .Add("pid", int64_t{worker.pid})
            .AddDecimal("seconds", worker.seconds)
            .AddDecimal("share", worker.share)
            .Text());
    return;
  }
  Out(std::string(kPrefix) + "CPU " + std::to_string(worker.cpu) + ": ran " +
      OneDecimal(worker.seconds) + " s, " + OneDecimal(worker.share) + " % of its CPU");
}

void Report::Verdict(int status) {
  if (json_) {
    Out(JsonObject()
            .Add("event", "end")
            .Add("status", int64_t{status})
            .Add("faults", int64_t{faults_})
            .Text());
  } else if (status == 0) {
    Out(std::string(kPrefix) + "ok");
  } else {
    Err(std::string(kPrefix) + "FAILED, " + std::to_string(faults_) + " fault(s)");
  }
}

void Report::Stopped(int status) {
  if (json_) {
    Out(JsonObject()
            .Add("event", "end")
            .Add("status", int64_t{status})
            .Add("faults", int64_t{faults_})
            .Text());
  }
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation == nullptr) return "signal " + std::to_string(signal);
  return std::string("SIG") + abbreviation;
}

std::string HowItEnded(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "by " + SignalName(WTERMSIG(wait_status));
  return "with status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace hestrovane::runner
