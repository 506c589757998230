// The launcher: Program::Run starts one worker per index and waits for
// every one of them.
#include "launcher.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <vector>

#include "platform/failure.h"
#include "platform/worker_start.h"
#include "program.h"

namespace hestrovane {

std::string WorkerCommandLine(int32_t index) { return "core " + std::to_string(index); }

namespace {

// The signals that a worker's own action or its own limits raise: SIGABRT
// after its report, the faults of its own code, a system call that a filter
// forbids, and its CPU-time and file-size limits. One of them sent from
// outside counts the same, as the wait status does not tell the two apart.
constexpr std::array kOwnSignals = {SIGABRT, SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                    SIGSYS,  SIGTRAP, SIGXCPU, SIGXFSZ};

}  // namespace

bool EndedByOwnFailure(int wait_status) {
  if (WIFEXITED(wait_status)) return true;
  return WIFSIGNALED(wait_status) &&
         std::ranges::find(kOwnSignals, WTERMSIG(wait_status)) != kOwnSignals.end();
}

bool KilledAtCpuHardLimit(int wait_status, double cpu_seconds,
                          std::optional<double> cpu_hard_limit) {
  // The kernel checks the limit against the CPU time its ticks sample, which
  // charges a whole tick to whatever runs at it; the wait reports the time
  // the task really ran, which a busy machine keeps up to a fifth below it.
  const double slack = cpu_hard_limit ? std::max(0.05, *cpu_hard_limit * 0.2) : 0;
  return cpu_hard_limit && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL &&
         cpu_seconds >= *cpu_hard_limit - slack;
}

}  // namespace hestrovane

int32_t Program::Run(int32_t count) {
  hestrovane::platform::CallScope scope(__PRETTY_FUNCTION__);
  CoreList cores;
  cores.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int32_t index = 0; index < count; ++index) cores.push_back(index);
  return Run(cores);
}

int32_t Program::Run(const CoreList& cores) {
  namespace platform = hestrovane::platform;
  platform::CallScope scope(__PRETTY_FUNCTION__);
  platform::ResetIgnoredSigchldToDefault();

  if (cores.empty()) return 0;  // nothing to start, so nothing to look up

  // Every worker is started before the first wait, so that all the cores
  // come under load at once.
  std::vector<pid_t> workers;
  workers.reserve(cores.size());
  const platform::LaunchConstants launch = platform::LaunchConstants::Current();
  for (const int32_t index : cores) {
    workers.push_back(platform::StartWorker(hestrovane::WorkerCommandLine(index), launch));
  }
  // Each wait still comes in start order and every worker is waited for, so
  // that a failed one changes only the status, never what the run does.
  const std::optional<double> cpu_hard_limit = platform::CpuTimeHardLimit();
  bool any_failed = false;
  for (const pid_t worker : workers) {
    const platform::WorkerEnd end = platform::WaitForWorker(worker);
    any_failed |= hestrovane::EndedByOwnFailure(end.status) ||
                  hestrovane::KilledAtCpuHardLimit(end.status, end.cpu_seconds, cpu_hard_limit);
  }
  return any_failed ? hestrovane::kWorkerFailedResult : 0;
}
