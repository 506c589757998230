#pragma once

#include <optional>
#include <vector>

#include "program.h"

/// What the dispatcher handed to the launcher and the burner.
struct RecordedCalls {
  std::optional<int32_t> run_count;
  std::optional<Program::CoreList> run_cores;
  std::optional<int32_t> run_core;
  int calls = 0;
};

/// The calls since the last Reset.
RecordedCalls& Recorded();
void ResetRecorded();
