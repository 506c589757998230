#pragma once

// A Runner that records what the dispatcher hands it, so that the front end
// can be tested without starting a process or pinning a CPU.

#include <cstdint>
#include <optional>

#include "dispatcher.h"

namespace hestrovane::support {

/// What the dispatcher handed to the launcher and the burner.
struct RecordedCalls {
  std::optional<int32_t> run_count;
  std::optional<Program::CoreList> run_cores;
  std::optional<int32_t> run_core;
  int calls = 0;
  bool operator==(const RecordedCalls&) const = default;
};

/// The fake: each operation only records its argument.
class RecordingRunner final : public Runner {
 public:
  void RunCore(int32_t index) override;
  void Run(int32_t count) override;
  void Run(const Program::CoreList& cores) override;

  const RecordedCalls& calls() const { return calls_; }
  void Reset() { calls_ = RecordedCalls{}; }

 private:
  RecordedCalls calls_;
};

}  // namespace hestrovane::support
