// The command dispatcher: the usage text, the refusal lines and results, and
// the dispatch of one command line to the burner or the launcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "program.h"

namespace hestrovane {

/// The usage text: fifteen lines that each end in CR LF, the first of them
/// empty. It is written as one line, so one line feed follows the last CR LF.
inline constexpr std::string_view kUsageText =
    "\r\n"
    "Usage: Hestrovane count [count]\r\n"
    "       Hestrovane core  [index]\r\n"
    "       Hestrovane cores [index 1] [index 2] ...\r\n"
    "\r\n"
    "count  Number of CPU cores. Use 'all' for all cores.\r\n"
    "index  Specific CPU core index (starting from 0), multiple cores separated by spaces.\r\n"
    "\r\n"
    "Example:\r\n"
    "Hestrovane count 12     - Keep first 12 cores busy.\r\n"
    "Hestrovane count all    - Keep all cores busy.\r\n"
    "Hestrovane core 1       - Keep the second core busy.\r\n"
    "Hestrovane cores 2 4 10 - Keep the 3rd, 5th and 11th core busy.\r\n"
    "\r\n"
    "Please notes that 'Hestrovane core 0' and 'Hestrovane cores 0' are different. "
    "The second command will fork process, but the first one won't.\r\n";

inline constexpr std::string_view kNoValidCore = "No valid core, exit.";
inline constexpr std::string_view kNoValidCount = "No valid count, exit.";

/// Results that Main returns besides 0.
inline constexpr int kUsageResult = 1;
inline constexpr int kNoValidCoreResult = -2;
inline constexpr int kNoValidCountResult = -3;
// kWorkerFailedResult (launcher.h): a worker of `count` or `cores` could not
// do its work.

namespace platform {
class LocaleRules;
}

/// What the dispatcher hands an accepted command to: the burner for `core`,
/// the launcher for `cores` and `count`. Program's own operations stand
/// behind it in the tool; tests put a recording fake in their place.
class Runner {
 public:
  virtual ~Runner() = default;
  /// Program::RunCore: pins to CPU `index` and keeps it busy.
  virtual void RunCore(int32_t index) = 0;
  /// Program::Run: workers for 0 .. count-1; the run's result.
  virtual int32_t Run(int32_t count) = 0;
  /// Program::Run: one worker per entry, in order; the run's result.
  virtual int32_t Run(const Program::CoreList& cores) = 0;
};

/// The Runner of the tool itself: forwards to Program's operations.
class ProgramRunner final : public Runner {
 public:
  void RunCore(int32_t index) override;
  int32_t Run(int32_t count) override;
  int32_t Run(const Program::CoreList& cores) override;
};

/// What one command line comes to, worked out without acting on it: the lines
/// to write, in order, and then either a result or the hand-over. Hestrovane
/// acts on it at once; hestrovane-run reads it to learn which CPUs the tool
/// it has started was asked to load.
struct Plan {
  enum class Action {
    kReturn,    // write the lines, return `result`
    kRunCore,   // write the lines, then RunCore(core)
    kRunCount,  // write the lines, then Run(count)
    kRunCores,  // write the lines, then Run(cores)
  };
  std::vector<std::string> lines;
  Action action = Action::kReturn;
  int32_t result = 0;
  int32_t core = 0;
  int32_t count = 0;
  Program::CoreList cores;
};

/// The plan for one command line against a given processor count and locale.
Plan PlanCommand(const Program::Arguments& args, int32_t processor_count,
                 const platform::LocaleRules& rules);

/// Main's work against a given processor count and locale: writes at most the
/// lines of a refusal, or hands the command to `runner`.
int32_t Dispatch(const Program::Arguments& args, int32_t processor_count,
                 const platform::LocaleRules& rules, Runner& runner);

}  // namespace hestrovane
