#include "recording_program.h"

// Stand-ins: the front end's tests start no process and pin no CPU.

RecordedCalls& Recorded() {
  static RecordedCalls calls;
  return calls;
}

void ResetRecorded() { Recorded() = RecordedCalls{}; }

void Program::Run(int32_t count) {
  Recorded().run_count = count;
  ++Recorded().calls;
}

void Program::Run(const CoreList& cores) {
  Recorded().run_cores = cores;
  ++Recorded().calls;
}

void Program::RunCore(int32_t index) {
  Recorded().run_core = index;
  ++Recorded().calls;
}
