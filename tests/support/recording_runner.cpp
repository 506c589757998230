// A Runner that records what the dispatcher hands it.

#include "support/recording_runner.h"

namespace hestrovane::support {

void RecordingRunner::RunCore(int32_t index) {
  calls_.run_core = index;
  ++calls_.calls;
}

int32_t RecordingRunner::Run(int32_t count) {
  calls_.run_count = count;
  ++calls_.calls;
  return run_result_;
}

int32_t RecordingRunner::Run(const Program::CoreList& cores) {
  calls_.run_cores = cores;
  ++calls_.calls;
  return run_result_;
}

}  // namespace hestrovane::support
