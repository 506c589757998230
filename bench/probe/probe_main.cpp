// Measuring helper of the benchmark (bench/measure.py drives it). It starts
// one contender (this tool or a peer) in a process group of its own, follows
// its processes through the kernel's process events connector, and prints one
// line of JSON per measurement. Every process it starts is ended by a kill of
// that process group, also when a measurement fails or the helper is told to
// stop.
//
//   probe run [--cpus LIST] [--pinned] [--workers N] [--spare CPU]
//             [--settle-ms MS] [--window-ms MS] [--deadline-ms MS]
//             [--worker-depth D] -- COMMAND...
//       start latency, CPU delivered over a window, footprint, SIGINT teardown;
//       the workers are D forks below COMMAND (1: its children)
//   probe idle --window-ms MS      per-CPU busy share with nothing started
//   probe readloop CPU             pins itself to CPU and reads 32 bytes from
//                                  /dev/urandom per iteration, for ever
//   probe exec REPS -- COMMAND...  whole-process time, CPU time and page
//                                  faults of COMMAND, REPS times
#include <cstdlib>
#include <string>

#include "control.h"
#include "modes.h"
#include "support/proc_reader.h"

namespace {

using hestrovane::bench::Fail;
using hestrovane::bench::RunOptions;

int64_t Number(const char* text) { return std::strtoll(text, nullptr, 10); }

RunOptions ParseRunOptions(int argc, char** argv) {
  RunOptions options;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") break;
    if (option == "--pinned") {
      options.pinned = true;
      continue;
    }
    if (i + 1 >= argc) Fail("missing value after " + option);
    const char* value = argv[++i];
    if (option == "--cpus")
      options.cpus = hestrovane::support::ParseCpuList(value);
    else if (option == "--workers")
      options.workers = static_cast<int>(Number(value));
    else if (option == "--spare")
      options.spare = static_cast<int>(Number(value));
    else if (option == "--settle-ms")
      options.settle_ms = Number(value);
    else if (option == "--window-ms")
      options.window_ms = Number(value);
    else if (option == "--deadline-ms")
      options.deadline_ms = Number(value);
    else if (option == "--worker-depth")
      options.worker_depth = static_cast<int>(Number(value));
    else
      Fail("unknown option " + option);
  }
  if (i + 1 >= argc) Fail("no command after --");
  if (options.cpus.empty()) Fail("--cpus names no CPU");
  options.command = argv + i + 1;
  if (options.workers <= 0) options.workers = static_cast<int>(options.cpus.size());
  if (options.worker_depth < 1) Fail("--worker-depth must be 1 or more");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hestrovane::bench;
  CatchStopSignals();
  if (argc < 2) Fail("usage: probe run|idle|readloop|exec ...");
  const std::string mode = argv[1];
  if (mode == "readloop" && argc == 3) ReadLoopMode(static_cast<int>(Number(argv[2])));
  if (mode == "idle" && argc == 4) return IdleMode(Number(argv[3]));
  if (mode == "exec" && argc >= 5 && std::string(argv[3]) == "--") {
    return ExecMode(static_cast<int>(Number(argv[2])), argv + 4);
  }
  if (mode != "run") Fail("unknown mode " + mode);
  return RunMode(ParseRunOptions(argc, argv));
}
