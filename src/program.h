// The entry points of the whole tool, as one class of static operations
// that the dispatcher (Main), the launcher (both Run) and the burner
// (RunCore, CalculateProcessAffinity) each implement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The whole tool. Every process, launcher or worker, enters Main; the class
/// holds static operations only and keeps no state between calls.
class Program {
 public:
  /// The command-line arguments after the program's own name, decoded from UTF-8.
  using Arguments = std::vector<std::u16string>;
  /// Core indices in argument order, repeats included.
  using CoreList = std::vector<int32_t>;

  /// Dispatches one command line; returns 0, 1, -2, -3 or 3 as the exit status.
  static int32_t Main(const Arguments& args);

  /// Starts workers for the indices 0 .. count-1 and waits for all of them;
  /// returns what the other Run returns.
  static int32_t Run(int32_t count);

  /// Starts one worker per entry, in order, then waits for each in that order.
  /// Returns 0 when every worker was ended from outside, and 3 when at least
  /// one of them ended by its own failure.
  static int32_t Run(const CoreList& cores);

  /// Pins the main thread to CPU `index` and keeps it busy; never returns.
  static void RunCore(int32_t index);

  /// The mask with only bit `index` set, for indices 0 to 63.
  static int64_t CalculateProcessAffinity(int32_t index);
};
