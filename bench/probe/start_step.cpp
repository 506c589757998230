// The start step of `probe run`: from the launcher's exec until its workers run.
#include <set>

#include "control.h"
#include "run_steps.h"

namespace hestrovane::bench {
namespace {

double MsSince(int64_t origin, int64_t ns) { return static_cast<double>(ns - origin) / 1e6; }

// The living children that sit on the CPUs of the list, one per CPU; notes
// when each child was first seen on one CPU.
std::vector<pid_t> PinnedOnList(const std::vector<pid_t>& living, const std::vector<int>& cpus,
                                std::map<pid_t, int64_t>& pinned_at) {
  std::multiset<int> want(cpus.begin(), cpus.end());
  std::vector<pid_t> pinned;
  for (pid_t child : living) {
    const int cpu = SingleCpu(child);
    if (cpu >= 0 && pinned_at.count(child) == 0) pinned_at[child] = NowNs();
    const auto at = want.find(cpu);
    if (at == want.end()) continue;
    want.erase(at);
    pinned.push_back(child);
  }
  return want.empty() ? pinned : std::vector<pid_t>{};
}

}  // namespace

StartResult StartContender(const RunOptions& options, ContenderTree& tree) {
  StartResult result;
  std::map<pid_t, int64_t> pinned_at;
  const size_t wanted = static_cast<size_t>(options.workers);
  const int64_t give_up = tree.spawn_ns() + 10'000'000'000;
  for (bool first = true; result.ready_ns < 0; first = false) {
    if (StopRequested()) Fail("stopped");
    if (NowNs() > give_up) Fail("the contender did not become ready within 10 s");
    // Short sleeps between the rounds leave the spare CPU to the launcher,
    // which has nowhere else to run once the workers fill the other CPUs.
    if (!first) SleepNs(kPollNs);
    tree.Absorb();
    std::vector<pid_t> living;
    for (const ProcessEvent& fork : tree.forks()) {
      if (!tree.HasExited(fork.pid)) living.push_back(fork.pid);
    }
    if (result.exist_ns < 0 && living.size() >= wanted) result.exist_ns = NowNs();
    if (!options.pinned) {
      if (result.exist_ns >= 0) result.ready_ns = result.exist_ns;
      result.workers = living;
      continue;
    }
    result.workers = PinnedOnList(living, options.cpus, pinned_at);
    if (!result.workers.empty()) result.ready_ns = NowNs();
  }
  result.launcher = SampleTask(tree.launcher());
  if (tree.exec_ns() < 0) {
    // The exec event can trail; it has been sent by now.
    SleepNs(2'000'000);
    tree.Absorb();
  }
  result.exec_event = tree.exec_ns() >= 0;
  result.origin_ns = result.exec_event ? tree.exec_ns() : tree.spawned_ns();
  for (const ProcessEvent& fork : tree.forks()) {
    result.fork_ms.push_back(MsSince(result.origin_ns, fork.ns));
    const auto at = pinned_at.find(fork.pid);
    if (at != pinned_at.end()) result.pinned_ms.push_back(MsSince(result.origin_ns, at->second));
  }
  return result;
}

}  // namespace hestrovane::bench
