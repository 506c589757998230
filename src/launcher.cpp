#include "launcher.h"

#include <sys/types.h>

#include <vector>

#include "platform/failure.h"
#include "platform/worker_start.h"
#include "program.h"

namespace hestrovane {

std::string WorkerCommandLine(int32_t index) { return "core " + std::to_string(index); }

}  // namespace hestrovane

void Program::Run(int32_t count) {
  hestrovane::platform::CallScope scope;
  CoreList cores;
  cores.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int32_t index = 0; index < count; ++index) cores.push_back(index);
  Run(cores);
}

void Program::Run(const CoreList& cores) {
  namespace platform = hestrovane::platform;
  platform::CallScope scope;
  platform::ResetIgnoredSigchldToDefault();

  if (cores.empty()) return;  // nothing to start, so nothing to look up

  // Every worker is started before the first wait, so that all the cores
  // come under load at once.
  std::vector<pid_t> workers;
  workers.reserve(cores.size());
  const platform::LaunchConstants launch = platform::LaunchConstants::Current();
  for (const int32_t index : cores) {
    workers.push_back(platform::StartWorker(hestrovane::WorkerCommandLine(index), launch));
  }
  for (const pid_t worker : workers) platform::WaitForWorker(worker);
}
