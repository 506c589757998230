// The check of a load and the texts of its faults.
#include "runner/load_check.h"

#include <sys/wait.h>

#include <algorithm>

#include "platform/cpu_list.h"
#include "runner/json.h"

namespace hestrovane::runner {
namespace {

// Turns what was seen of a load into Fault values: a kind, the CPU where one is concerned, and a
// finished sentence. CheckLoad judges the sights one by one and hands each that is not pinned to
// NotLoaded, which picks the wording from the sight's state and, failing that, from the launcher's
// end. The builders after it word the faults that callers find by other means. They keep no state
// and check no thresholds: the caller has already decided that there is a fault. Cpu, After and
// EndText keep the wording alike throughout.
std::string Cpu(int cpu) { return "CPU " + std::to_string(cpu); }

std::string After(double seconds) { return "after " + OneDecimal(seconds) + " s"; }

// "by SIGABRT after 0.0 s", or only the time when the end could not be read.
std::string EndText(const std::optional<int>& end_status, double seconds) {
  // The blank belongs to the status part, so a missing status leaves no double blank in the
  // caller's sentence.
  return (end_status ? HowItEnded(*end_status) + " " : std::string()) + After(seconds);
}

// The worker's own state goes first: tool_end is consulted only when the state says nothing, so a
// worker seen to have ended keeps its own status and time even after the tool is gone.
Fault NotLoaded(const WorkerSight& sight, const std::optional<int>& tool_end) {
  const std::string start = Cpu(sight.cpu) + " not loaded: ";
  switch (sight.state) {
    case WorkerSight::State::kEnded:
      return {FaultKind::kNotLoaded, sight.cpu,
              start + "its worker ended " + EndText(sight.end_status, sight.seconds)};
    case WorkerSight::State::kReported:
      // Every failure of the tool's is reported and then ends its process
      // by SIGABRT; a worker that failed at its start was collected by the
      // launcher before any look could see it.
      return {FaultKind::kNotLoaded, sight.cpu,
              start +
                  "its worker ended by SIGABRT after its failure report, before it could be "
                  "seen"};
    case WorkerSight::State::kUnpinned:
      return {FaultKind::kNotLoaded, sight.cpu,
              start + "its worker is not pinned to it (it may run on CPUs " +
                  platform::FormatCpuList(sight.cpus) + ")"};
    // kNone comes here: with no worker seen, only the launcher's end can tell more.
    default:
      break;
  }
  // A launcher exits only once it has waited for every worker it started,
  // so after an exit the worker ran and was collected before it was seen;
  // a launcher that ended by a signal (its start failure aborts it) may
  // never have started it.
  if (tool_end && WIFEXITED(*tool_end)) {
    return {FaultKind::kNotLoaded, sight.cpu,
            start + "its worker had ended before it could be checked (the tool ended " +
                HowItEnded(*tool_end) + ")"};
  }
  if (tool_end) {
    return {FaultKind::kNotLoaded, sight.cpu,
            start + "the tool ended " + HowItEnded(*tool_end) + " before starting its worker"};
  }
  // Reached while the launcher has no end status yet, so the text claims no more than that nothing
  // was seen.
  return {FaultKind::kNotLoaded, sight.cpu, start + "no worker was seen for it"};
}

}  // namespace

// `allowed` must be ascending, since it is searched by halving. With 0 to 3 allowed and pinned
// sights for 5, 2 and 2, `loaded` becomes {2, 5} and the one fault is kOutside for 5. Faults keep
// the order of the sights, and a CPU asked twice and not loaded gives two.
CheckResult CheckLoad(const std::vector<WorkerSight>& sights, const std::vector<int>& allowed,
                      const std::optional<int>& tool_end) {
  CheckResult result;
  for (const WorkerSight& sight : sights) {
    if (sight.state != WorkerSight::State::kPinned) {
      result.faults.push_back(NotLoaded(sight, tool_end));
      continue;
    }
    // Entered before the test against `allowed`: a CPU outside the run's set still carries a
    // pinned worker, so it is both loaded and a fault.
    result.loaded.push_back(sight.cpu);
    if (!std::binary_search(allowed.begin(), allowed.end(), sight.cpu)) {
      result.faults.push_back(
          {FaultKind::kOutside, sight.cpu,
           Cpu(sight.cpu) + " is outside this run's CPUs " + platform::FormatCpuList(allowed)});
    }
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first; it also gives the
  // ascending order that the header promises.
  std::sort(result.loaded.begin(), result.loaded.end());
  result.loaded.erase(std::unique(result.loaded.begin(), result.loaded.end()), result.loaded.end());
  return result;
}

Fault EndedEarly(int cpu, const std::optional<int>& end_status, double seconds) {
  return {FaultKind::kEndedEarly, cpu,
          "the worker for " + Cpu(cpu) + " ended early " + EndText(end_status, seconds)};
}

Fault ToolEnded(int end_status, double seconds) {
  return {FaultKind::kToolEnded, std::nullopt,
          "the tool ended " + HowItEnded(end_status) + " " + After(seconds)};
}

Fault Killed(int pid, const std::string& name) {
  return {
      FaultKind::kKilled, std::nullopt,
      "process " + std::to_string(pid) + " (" + name + ") was still running and had to be killed"};
}

Fault Unpinned(int cpu, double at, const std::vector<int>& cpus) {
  return {FaultKind::kUnpinned, cpu,
          "the worker for " + Cpu(cpu) + " was no longer pinned to it at " + OneDecimal(at) +
              " s (it may run on CPUs " + platform::FormatCpuList(cpus) + ")"};
}

Fault Elsewhere(int cpu, int ran_on, double at) {
  return {FaultKind::kElsewhere, cpu,
          "the worker for " + Cpu(cpu) + " ran on " + Cpu(ran_on) + " at " + OneDecimal(at) + " s"};
}

// An empty `seconds` means the stop never ended within the load; a zero would be written as "for
// 0.0 s".
Fault WorkerStopped(int cpu, double from, std::optional<double> seconds) {
  return {FaultKind::kStopped, cpu,
          "the worker for " + Cpu(cpu) + " was stopped at " + OneDecimal(from) + " s " +
              (seconds ? "for " + OneDecimal(*seconds) + " s" : "until the end of the load")};
}

Fault Paused(double from, double seconds, int signal) {
  return {FaultKind::kPaused, std::nullopt,
          "the load was paused at " + OneDecimal(from) + " s for " + OneDecimal(seconds) + " s (" +
              SignalName(signal) + ")"};
}

Fault NamedNotAnIndex(const std::string& named, int processor_count) {
  return {FaultKind::kNotAsked, std::nullopt,
          "CPU " + JsonString(named) +
              " was named but is not loaded: not a valid index here (processor count " +
              std::to_string(processor_count) + ")"};
}

Fault CountLowered(int asked, int processor_count) {
  return {FaultKind::kNotAsked, std::nullopt,
          "count " + std::to_string(asked) + " was asked but the tool loads " +
              std::to_string(processor_count) + " CPUs: the processor count here is " +
              std::to_string(processor_count)};
}

// CPUs count from 0, so a processor count of 4 gives "CPUs 0 to 3", and CPU 4 is the first left
// out.
Fault LeftOutByCountAll(int cpu, int processor_count) {
  return {FaultKind::kNotAsked, cpu,
          Cpu(cpu) + " may be used by this run but count all gives it no worker (the tool " +
              "loads CPUs 0 to " + std::to_string(processor_count - 1) + ": processor count " +
              std::to_string(processor_count) + ")"};
}

// The share, threshold and quota are already percentages, while `split` holds ticks. The quota and
// the breakdown are each added only when given, so the shortest text ends after the threshold.
Fault ShareBelow(int cpu, double share, double threshold, std::optional<double> quota_share,
                 const std::optional<platform::CpuTimeSplit>& split) {
  std::string text = Cpu(cpu) + " gave its worker " + OneDecimal(share) + " % of its time, below " +
                     OneDecimal(threshold) + " %";
  if (quota_share)
    text += " (the run's quota leaves each worker " + OneDecimal(*quota_share) + " %)";
  // A split without ticks is left out, as each part is divided by the total.
  if (split && split->Total() > 0) {
    // As a double, so that the divisions below keep their fractions. With 1000 ticks in all, 930
    // of them for tasks, and a share of 32, the others got 93 - 32 = 61 %. The share comes from a
    // separate figure and may exceed the tasks' part; the difference is then held at 0.
    const double total = static_cast<double>(split->Total());
    const auto part = [total](uint64_t ticks) {
      return OneDecimal(static_cast<double>(ticks) / total * 100) + " %";
    };
    // The CPU's tasks include the worker; the rest went to others.
    const double others = std::max(0.0, static_cast<double>(split->tasks) / total * 100 - share);
    text += ": other tasks " + OneDecimal(others) + " %, interrupts " + part(split->interrupts) +
            ", steal " + part(split->steal) + ", idle " + part(split->idle);
  }
  return {FaultKind::kShare, cpu, text};
}

// `median` must not be zero, being the divisor. Rates lose their fraction in the text, but the
// percentage uses the full values: 1200000 against 1950000 gives 61.5 %.
Fault Slower(int cpu, double rate, double median, double threshold) {
  return {FaultKind::kSlow, cpu,
          Cpu(cpu) + " computed " + std::to_string(static_cast<int64_t>(rate)) +
              " turns per CPU-second, " + OneDecimal(rate / median * 100) + " % of the median " +
              std::to_string(static_cast<int64_t>(median)) + " of its like, below " +
              OneDecimal(threshold) + " %"};
}

Fault HardwareRise(const platform::EventRise& rise) {
  const std::string place =
      rise.cpu >= 0 ? Cpu(rise.cpu) : "memory controller " + rise.memory_controller;
  // A negative `cpu` marks a memory controller's event; the fault then carries no CPU, and only
  // the text names the place.
  return {FaultKind::kHardware, rise.cpu >= 0 ? std::optional<int>(rise.cpu) : std::nullopt,
          place + ": " + std::string(platform::EventSourceName(rise.source)) + " rose by " +
              std::to_string(rise.risen) + " during the run"};
}

Fault FailureReport() {
  return {FaultKind::kReport, std::nullopt, "a failure report on standard error"};
}

}  // namespace hestrovane::runner
