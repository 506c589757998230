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

/// The fake: each operation only records its argument; Run returns the
/// result that the case set (0 unless told otherwise).
class RecordingRunner final : public Runner {
 public:
  void RunCore(int32_t index) override;
  int32_t Run(int32_t count) override;
  int32_t Run(const Program::CoreList& cores) override;

  const RecordedCalls& calls() const { return calls_; }
  void SetRunResult(int32_t result) { run_result_ = result; }
  void Reset() {
    calls_ = RecordedCalls{};
    run_result_ = 0;
  }

 private:
  RecordedCalls calls_;
  int32_t run_result_ = 0;
};

}  // namespace hestrovane::support
