// `probe idle`, `probe readloop` and `probe exec`: the helper's modes that
// follow no process tree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "control.h"
#include "json_line.h"
#include "modes.h"

namespace hestrovane::bench {

// The shares are printed in ascending order of CPU number, as the map yields them, but without the
// numbers themselves.
int IdleMode(int64_t window_ms) {
  CpuBusyMeter meter;
  meter.Start();
  SleepNs(window_ms * 1'000'000);
  std::vector<double> shares;
  for (const auto& [cpu, share] : meter.Stop()) shares.push_back(share);
  std::printf("%s\n", JsonLine().Numbers("busy", shares).Text().c_str());
  return 0;
}

// The loop has no exit of its own: it runs until a signal ends the process or a read fails with
// something other than EINTR.
void ReadLoopMode(int cpu) {
  PinSelf(cpu);
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open /dev/urandom failed");
  unsigned char bytes[32];
  for (;;) {
    // The bytes are read and dropped; the compiler cannot drop the call.
    if (read(fd, bytes, sizeof bytes) < 0 && errno != EINTR) Fail("read of /dev/urandom failed");
  }
}

int ExecMode(int reps, char** command) {
  std::vector<double> times, cpu_ms, faults, statuses;
  // A stop request is looked at only between runs. The arrays then hold fewer than `reps` entries,
  // and the line is still printed.
  for (int i = 0; i < reps && !StopRequested(); ++i) {
    const int64_t start = NowNs();
    const pid_t pid = Spawn(command, false, true);
    int status = 0;
    rusage usage{};
    // A signal can interrupt the wait; it is repeated so that the child is collected and `status`
    // and `usage` are filled in.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // The time covers the spawn, the whole run and the wait for its end.
    times.push_back(static_cast<double>(NowNs() - start) / 1e6);
    const auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    cpu_ms.push_back((us(usage.ru_utime) + us(usage.ru_stime)) / 1e3);
    faults.push_back(static_cast<double>(usage.ru_minflt + usage.ru_majflt));
    // Follows the shell's convention: an exit with 3 gives 3, a death by signal 9 gives 137.
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  JsonLine json;
  json.Numbers("ms", times)
      .Numbers("cpu_ms", cpu_ms)
      .Numbers("faults", faults)
      .Numbers("status", statuses);
  std::printf("%s\n", json.Text().c_str());
  return 0;
}

}  // namespace hestrovane::bench
