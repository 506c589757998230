// The fleet report: the --json lines of many runs, one run per node, read
// from files or standard input (plain, or with the "host: " prefix that pdsh
// puts before each line it gathers) and judged together in one table. It
// names the nodes whose runs failed and those slower than the fleet.
//
// A node's rate is the median of its workers' rates; the fleet's median is
// the median of the nodes' rates, so that every node weighs the same
// whatever its number of CPUs, and a few large nodes cannot pull the
// measure that each node is held to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hestrovane::runner {

inline constexpr std::string_view kReportUsage =
    "Usage: hestrovane-run report [--slower PCT] [FILE...]\n"
    "  FILE...       files of hestrovane-run --json lines, plain or prefixed \"host: \"\n"
    "                as pdsh writes them; \"-\" or none: standard input\n"
    "  --slower PCT  a node whose rate is below the fleet's median by more than PCT\n"
    "                percent is slower (default 10; 0: no such rule)";

/// One node's run as the report shows it.
struct NodeRun {
  std::string node;                      // pdsh's prefix, else the start object's host, else "?"
  bool started = false;                  // its start object was read
  bool ended = false;                    // its end object was read
  int64_t status = 0;                    // the end object's status
  bool complete = false;                 // the end object's complete
  std::string stopped_by;                // the end object's stopped_by ("SIGTERM")
  std::optional<size_t> asked;           // CPUs asked, from the loaded or the start object
  std::optional<size_t> loaded;          // CPUs loaded, from the loaded object
  std::optional<double> lowest_share;    // the least share of its workers, in percent
  std::optional<double> rate;            // the median of its workers' rates
  int64_t faults = 0;                    // the end object's count, else the fault objects read
  std::vector<std::string> fault_kinds;  // each kind once, in the order first read
  size_t runs = 1;                       // the runs of this node in the input, this one included
  bool slower = false;  // its rate is below the fleet's median by more than the set share
  bool Failed() const { return !ended || status != 0; }
};

struct FleetReport {
  std::vector<NodeRun> nodes;         // one per node, in the order of their names' numbers
  std::optional<double> median_rate;  // the median of the nodes' rates
  size_t skipped_lines = 0;           // lines that were no run's JSON object
  bool Failed() const;                // no node, or a node failed or is slower
};

/// One input: its name for messages ("-" for standard input) and its text.
using ReportInput = std::pair<std::string, std::string>;

/// The report of `inputs`, with a node slower when its rate is below the
/// fleet's median by more than `slower_percent` (0: never). Lines of one
/// run belong to one input and one prefix; a start object begins a run;
/// a prefixed line before any start belongs to a run of that node whose
/// start was lost; an unprefixed one to no run, and is skipped. A line that
/// is not a JSON object with an "event" is skipped and counted, and the
/// lines after it are read as usual. Of a node's several runs, the last
/// complete one is kept, else the last.
FleetReport BuildFleetReport(const std::vector<ReportInput>& inputs, double slower_percent);

/// The table and the lines that name the slower and the failed nodes.
std::string FormatFleetReport(const FleetReport& report, double slower_percent);

/// What one report run wrote and its exit status: 0, 3 when a node failed
/// or is slower (or there was no run at all), 2 for a usage error.
struct ReportOutcome {
  int status = 0;
  std::string out;
  std::string err;
};
/// The whole of standard input, or nullopt where it cannot be read.
using InputReader = std::function<std::optional<std::string>()>;

/// The report of `args` (those after "report"), reading standard input with
/// `read_standard_input` when no FILE is named or for "-".
ReportOutcome RunFleetReport(const std::vector<std::string>& args,
                             const InputReader& read_standard_input);

/// RunFleetReport on the process's standard input, writing to its standard
/// output and error; returns the exit status.
int FleetReportMain(const std::vector<std::string>& args);

}  // namespace hestrovane::runner
