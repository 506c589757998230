// `probe run`: the start, window and teardown steps, printed as JSON lines.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "control.h"
#include "json_line.h"
#include "modes.h"

namespace hestrovane::bench {
namespace {

// Nanoseconds to milliseconds with the fraction kept: 1'500'000 becomes 1.5.
double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Times count from start.origin_ns, except spawn_to_exec_ms, which leads up to it. Without an exec
// event the origin is the return of the spawn, so that field then holds the length of the spawn
// call; exec_event tells the two cases apart.
void AddStart(JsonLine& json, const StartResult& start, const ContenderTree& tree) {
  json.Number("launcher_wait_to_ready_ms", Ms(static_cast<int64_t>(start.launcher.wait_ns)))
      .Number("launcher_cpu_to_ready_ms", Ms(static_cast<int64_t>(start.launcher.run_ns)))
      .Flag("exec_event", start.exec_event)
      .Number("spawn_to_exec_ms", Ms(start.origin_ns - tree.spawn_ns()))
      .Numbers("fork_ms", start.fork_ms)
      .Numbers("pinned_ms", start.pinned_ms)
      .Number("exist_ms", Ms(start.exist_ns - start.origin_ns))
      .Number("ready_ms", Ms(start.ready_ns - start.origin_ns))
      .Number("workers", static_cast<double>(start.workers.size()));
}

// Takes one value from each worker, in the order of window.workers. The arrays built this way
// therefore share their index: entry 2 of each belongs to the same worker. Counters become
// doubles, which are exact up to 2^53.
template <typename Pick>
std::vector<double> PerWorker(const WindowResult& window, Pick pick) {
  std::vector<double> values;
  for (const WorkerWindow& worker : window.workers)
    values.push_back(static_cast<double>(pick(worker)));
  return values;
}

void AddWindow(JsonLine& json, const WindowResult& window) {
  using W = const WorkerWindow&;
  // The tick counts go out raw, next to clock_ticks_per_s, so that a reader can convert them: 150
  // ticks at 100 per second are 1.5 s of CPU time.
  json.Numbers("worker_cpus", PerWorker(window, [](W w) { return w.cpu; }))
      .Numbers("worker_share", PerWorker(window, [](W w) { return w.share; }))
      .Numbers("worker_tick_share", PerWorker(window, [](W w) { return w.tick_share; }))
      .Numbers("worker_user_ticks", PerWorker(window, [](W w) { return w.user_ticks; }))
      .Numbers("worker_kernel_ticks", PerWorker(window, [](W w) { return w.kernel_ticks; }))
      .Numbers("worker_migrations", PerWorker(window, [](W w) { return w.migrations; }))
      .Numbers("worker_wait_ms", PerWorker(window, [](W w) { return w.wait_ms; }))
      .Numbers("worker_preempted", PerWorker(window, [](W w) { return w.preempted; }))
      .Flag("stayed", window.stayed)
      .Text("busy_source", window.busy_source)
      .PerCpu("busy", window.busy)
      .Numbers("target_busy", window.target_busy)
      .Number("others_busy", window.others_busy)
      .Number("launcher_cpu_ms", window.launcher_cpu_ms)
      .Number("launcher_ticks", static_cast<double>(window.launcher_ticks))
      .Number("clock_ticks_per_s", static_cast<double>(sysconf(_SC_CLK_TCK)))
      .Number("launcher_threads", static_cast<double>(window.launcher.threads))
      .Number("launcher_rss_kb", static_cast<double>(window.launcher.rss_kb))
      .Number("launcher_pss_kb", static_cast<double>(window.launcher.pss_kb))
      .Numbers("worker_rss_kb", PerWorker(window, [](W w) { return w.footprint.rss_kb; }))
      .Numbers("worker_pss_kb", PerWorker(window, [](W w) { return w.footprint.pss_kb; }))
      .Numbers("worker_threads", PerWorker(window, [](W w) { return w.footprint.threads; }))
      .Number("window_s", window.window_s);
}

// gone_ms and launcher_exit_ms are optional and passed on as they are: the first stays empty if a
// followed process outlives the deadline, the second if the launcher's exit was not seen. exit_ms
// holds only processes that ended, so it can be shorter than the count in processes.
void AddTeardown(JsonLine& json, const TeardownResult& teardown) {
  json.Number("processes", static_cast<double>(teardown.processes))
      .Number("teardown_ms", teardown.gone_ms)
      .Number("launcher_exit_ms", teardown.launcher_exit_ms)
      .Numbers("exit_ms", teardown.exit_ms)
      .Number("left", static_cast<double>(teardown.left))
      .Number("left_in_group", static_cast<double>(teardown.left_in_group));
}

// A runner may start its tool in a process group of its own: the driver and
// every way out kill that group too.
void AnnounceWorkerGroup(const StartResult& start, const ContenderTree& tree) {
  if (start.workers.empty()) return;
  // The first worker stands for all of them; the groups of the others are not looked up.
  const pid_t group = getpgid(start.workers.front());
  // getpgid gives -1 if the worker has gone. A group equal to the launcher's pid is the one that
  // RunMode has already printed, so it needs no second line.
  if (group <= 0 || group == tree.launcher()) return;
  SetWorkerGroup(group);
  std::printf("{\"group\":%d}\n", group);
  // Output to a pipe is held in a buffer, so without the flush the driver would learn the group
  // only much later, when it may already need it.
  std::fflush(stdout);
}

}  // namespace

// Prints one or two group lines first and the result line last. The steps depend on each other:
// the window measures the workers that the start found, and the teardown ends the same tree.
int RunMode(const RunOptions& options) {
  // Orphans of the contender come back to this helper, which collects them.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("prctl(PR_SET_CHILD_SUBREAPER) failed");
  prctl(PR_SET_TIMERSLACK, 1UL);  // the pauses as short as asked
  ContenderTree tree(options.worker_depth);
  tree.Start(options.command);
  // The driver learns the group first, so that it can kill it whatever happens.
  std::printf("{\"group\":%d}\n", tree.launcher());
  std::fflush(stdout);
  // Pinning comes after tree.Start because a child inherits the CPU mask of its parent: done
  // earlier, it would confine the contender to the spare CPU as well.
  PinSelf(options.spare);

  const StartResult start = StartContender(options, tree);
  AnnounceWorkerGroup(start, tree);
  const WindowResult window = MeasureWindow(options, tree, start.workers);
  const TeardownResult teardown = Teardown(options, tree);

  // The line is put together only after the teardown, so that formatting adds no load while
  // something is measured.
  JsonLine json;
  AddStart(json, start, tree);
  AddWindow(json, window);
  AddTeardown(json, teardown);
  // Read at the end, so that the flag also covers events lost during the window and the teardown.
  json.Flag("lost_events", tree.lost_events()).Text("events", tree.Source());
  std::printf("%s\n", json.Text().c_str());
  return 0;
}

}  // namespace hestrovane::bench
