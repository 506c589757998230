// The helper's clock, stop requests and last-resort kill of its contender.
#include "control.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hestrovane::bench {
namespace {

// Keeps the state shared between the signal handler and normal code: a stop flag and the ids of up
// to two process groups to kill. A caught signal sets the flag and kills both groups, while Fail
// kills them and then exits. The handler does not end the process, so loops have to poll
// StopRequested.
volatile sig_atomic_t stop_requested = 0;
volatile pid_t contender_group = 0;
volatile pid_t worker_group = 0;

void KillGroups() {
  if (contender_group > 0) kill(-contender_group, SIGKILL);
  if (worker_group > 0) kill(-worker_group, SIGKILL);
}

// Runs in signal context, so it is limited to setting a flag and calling kill, which is
// async-signal-safe.
void OnStop(int) {
  stop_requested = 1;
  KillGroups();
}

}  // namespace

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepNs(int64_t ns) {
  timespec delay{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // nanosleep writes the unslept time back into delay, so an unrelated signal resumes the
  // remainder instead of restarting the full pause.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR && !stop_requested) {
  }
}

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = OnStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool StopRequested() { return stop_requested != 0; }

void SetContenderGroup(pid_t group) { contender_group = group; }

void SetWorkerGroup(pid_t group) { worker_group = group; }

void Fail(const std::string& what) {
  KillGroups();
  std::fprintf(stderr, "probe: %s\n", what.c_str());
  std::exit(2);
}

void PinSelf(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<size_t>(cpu), &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace hestrovane::bench
