// The teardown step of `probe run`: SIGINT to the contender's group and the
// time until none of its processes is left.
#include <signal.h>

#include <algorithm>

#include "control.h"
#include "run_steps.h"
#include "support/proc_reader.h"

namespace hestrovane::bench {
namespace {

// When the last followed process ended, or -1 while one is still alive.
int64_t LastExit(const ContenderTree& tree, int64_t since) {
  int64_t last = since;
  for (pid_t pid : tree.followed()) {
    const auto at = tree.exited().find(pid);
    if (at == tree.exited().end()) return -1;
    last = std::max(last, at->second);
  }
  return last;
}

}  // namespace

TeardownResult Teardown(const RunOptions& options, ContenderTree& tree) {
  TeardownResult result;
  tree.Absorb();
  for (pid_t pid : tree.followed()) {
    if (!tree.HasExited(pid)) ++result.processes;
  }
  const int64_t interrupt_ns = NowNs();
  kill(-tree.launcher(), SIGINT);
  const int64_t deadline = interrupt_ns + options.deadline_ms * 1'000'000;
  while (NowNs() < deadline) {
    SleepNs(kPollNs);
    tree.Absorb();
    ReapAll();
    const int64_t last = LastExit(tree, interrupt_ns);
    if (last >= 0) {
      result.gone_ms = static_cast<double>(last - interrupt_ns) / 1e6;
      break;
    }
  }
  ReapAll();
  for (pid_t pid : tree.followed()) {
    const auto at = tree.exited().find(pid);
    if (at == tree.exited().end()) {
      ++result.left;
      continue;
    }
    const double ms = static_cast<double>(at->second - interrupt_ns) / 1e6;
    result.exit_ms.push_back(ms);
    if (pid == tree.launcher()) result.launcher_exit_ms = ms;
  }
  std::sort(result.exit_ms.begin(), result.exit_ms.end());
  result.left_in_group = support::LiveGroupMembers(tree.launcher()).size();
  KillGroup(tree.launcher());
  tree.Absorb();
  KillLeftovers(tree);
  SetContenderGroup(0);
  SetWorkerGroup(0);
  return result;
}

}  // namespace hestrovane::bench
