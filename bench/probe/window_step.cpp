// The window step of `probe run`: the CPU each worker gets, where it runs and
// what memory it holds while the load runs.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "control.h"
#include "run_steps.h"

namespace hestrovane::bench {
namespace {

// Both samples must come from the same process, `before` being the earlier: the counters are
// unsigned, and a difference the wrong way round would wrap to a huge number.
WorkerWindow Compare(const TaskSample& before, const TaskSample& after, double window_ns) {
  const double ticks_per_s = static_cast<double>(sysconf(_SC_CLK_TCK));
  WorkerWindow worker;
  // CPU time over wall time: 1.5e9 ns in a window of 3e9 ns is 0.5. A process with several busy
  // threads can exceed 1.
  worker.share = static_cast<double>(after.run_ns - before.run_ns) / window_ns;
  worker.user_ticks = static_cast<double>(after.user_ticks - before.user_ticks);
  worker.kernel_ticks = static_cast<double>(after.kernel_ticks - before.kernel_ticks);
  // The same share from the coarser ticks: 150 ticks at 100 per second are 1.5 s, and over 3 s
  // that is 0.5.
  worker.tick_share = (worker.user_ticks + worker.kernel_ticks) / ticks_per_s / (window_ns / 1e9);
  worker.migrations = after.migrations - before.migrations;
  worker.wait_ms = static_cast<double>(after.wait_ns - before.wait_ns) / 1e6;
  worker.preempted = after.preempted - before.preempted;
  worker.cpu = after.processor;
  return worker;
}

// Needs result.busy to be filled in. target_busy follows the CPU numbers, not the order of
// options.cpus. With CPUs 2 and 3 listed and shares of 0.1, 0.3, 1.0 and 0.9 for CPUs 0 to 3,
// target_busy is 1.0 and 0.9, and others_busy is 0.2.
void SplitBusy(const RunOptions& options, WindowResult& result) {
  const std::set<int> targets(options.cpus.begin(), options.cpus.end());
  double others_sum = 0;
  size_t others = 0;
  for (const auto& [cpu, share] : result.busy) {
    if (targets.count(cpu) != 0) {
      result.target_busy.push_back(share);
    } else {
      others_sum += share;
      ++others;
    }
  }
  // If the list covers every CPU there is nothing to average, and 0 avoids a division by zero.
  result.others_busy = others > 0 ? others_sum / static_cast<double>(others) : 0.0;
}

}  // namespace

WindowResult MeasureWindow(const RunOptions& options, ContenderTree& tree,
                           const std::vector<pid_t>& workers) {
  // The settling time passes before the first sample, so the unrest of the start stays out of the
  // window.
  SleepNs(options.settle_ms * 1'000'000);
  tree.Absorb();
  CpuBusyMeter meter;
  meter.Start();
  const int64_t start_ns = NowNs();
  const TaskSample launcher_before = SampleTask(tree.launcher());
  std::vector<TaskSample> before;
  for (pid_t worker : workers) before.push_back(SampleTask(worker));
  std::vector<std::set<int>> seen_on(workers.size());
  const int64_t end_ns = start_ns + options.window_ms * 1'000'000;
  while (NowNs() < end_ns) {
    if (StopRequested()) Fail("stopped");
    for (size_t i = 0; i < workers.size(); ++i) {
      const TaskSample now = SampleTask(workers[i]);
      if (now.alive) seen_on[i].insert(now.processor);
    }
    tree.Absorb();
    // Looks at most 50 ms apart; the last pause is cut to what remains, and never below zero if
    // the end has passed meanwhile.
    SleepNs(std::min<int64_t>(50'000'000, std::max<int64_t>(end_ns - NowNs(), 0)));
  }
  // The measured length, not the one asked for: the last round can overrun the end, and the shares
  // must be divided by the time that really passed.
  const auto window_ns = static_cast<double>(NowNs() - start_ns);

  WindowResult result;
  result.window_s = window_ns / 1e9;
  result.busy = meter.Stop();
  result.busy_source = meter.Source();
  for (size_t i = 0; i < workers.size(); ++i) {
    const TaskSample now = SampleTask(workers[i]);
    // Without a final living sample there is no valid difference to the first one, so the run is
    // given up.
    if (!now.alive) Fail("a worker ended during the window");
    WorkerWindow worker = Compare(before[i], now, window_ns);
    seen_on[i].insert(now.processor);
    // The looks miss a worker that moves away and back between two of them; the migration count
    // catches that.
    if (seen_on[i].size() != 1 || worker.migrations != 0) result.stayed = false;
    worker.footprint = ReadFootprint(workers[i]);
    result.workers.push_back(worker);
  }
  const TaskSample launcher_after = SampleTask(tree.launcher());
  result.launcher_cpu_ms =
      static_cast<double>(launcher_after.run_ns - launcher_before.run_ns) / 1e6;
  result.launcher_ticks = launcher_after.user_ticks + launcher_after.kernel_ticks -
                          launcher_before.user_ticks - launcher_before.kernel_ticks;
  result.launcher = ReadFootprint(tree.launcher());
  // Comes after meter.Stop() has filled result.busy, which it splits.
  SplitBusy(options, result);
  return result;
}

}  // namespace hestrovane::bench
