// Readers of /proc and /sys for the helper (see proc_readings.h).
#include "proc_readings.h"

#include <sched.h>
#include <time.h>

#include <cstdlib>
#include <sstream>

#include "control.h"
#include "support/files.h"
#include "support/proc_reader.h"

namespace hestrovane::bench {
namespace {

using support::ReadFile;

// Turns the kernel's text files and CPU clocks into numbers, per CPU for the whole machine and per
// process for a given pid. The per-CPU tick counts only grow meaningful as differences, so
// CpuBusyMeter stores one reading in Start and compares a second one in Stop. The process readers
// are single snapshots built mostly on FieldAfter. This function, like FieldAfter, reports 0 when
// there is nothing to read, so a 0 may also mean that the process has gone.
uint64_t CpuClockNs(pid_t pid) {
  clockid_t clock = 0;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<uint64_t>(used.tv_sec) * 1000000000U + static_cast<uint64_t>(used.tv_nsec);
}

}  // namespace

// Takes the first occurrence of the key and the first run of digits after it, so "VmRSS:   1234
// kB" yields 1234. The digit search does not stop at the line's end, so the key must be one that
// is followed by a number.
uint64_t FieldAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  const size_t start = text.find_first_of("0123456789", at + key.size());
  if (start == std::string::npos) return 0;
  return std::strtoull(text.c_str() + start, nullptr, 10);
}

CpuTicks ReadCpuTicks(const std::string& proc) {
  CpuTicks ticks;
  std::istringstream in(ReadFile(proc + "/stat"));
  std::string line;
  while (std::getline(in, line)) {
    // Skips the machine-wide "cpu" line, whose fourth character is a space, and keeps "cpu0",
    // "cpu1" and so on.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    fields >> cpu;
    uint64_t value = 0, total = 0, idle = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {  // guest time is counted in user time
      total += value;
      if (i == 3 || i == 4) idle += value;  // idle, iowait
    }
    // Stored as busy then total: "cpu3 100 0 50 800 50 0 0 0" gives a total of 1000, idle 850, and
    // so {150, 1000}.
    ticks[cpu] = {total - idle, total};
  }
  return ticks;
}

CpuBusyMeter::CpuBusyMeter(std::string proc) : proc_(std::move(proc)) {}

void CpuBusyMeter::Start() { ticks_ = ReadCpuTicks(proc_); }

// A busy count going from 150 to 350 while the total goes from 1000 to 1400 gives 200 / 400 = 0.5.
// The starting reading is kept, so a second call measures from the same start.
std::map<int, double> CpuBusyMeter::Stop() {
  const CpuTicks ticks = ReadCpuTicks(proc_);
  std::map<int, double> shares;
  for (const auto& [cpu, now] : ticks) {
    const auto before = ticks_.find(cpu);
    // A CPU that was absent at Start has no baseline and is left out.
    if (before == ticks_.end()) continue;
    const double total = static_cast<double>(now.second - before->second.second);
    shares[cpu] = total > 0 ? static_cast<double>(now.first - before->second.first) / total : 0.0;
  }
  return shares;
}

TaskSample SampleTask(pid_t pid) {
  TaskSample sample;
  const auto stat = support::ReadStat(pid);
  // A zombie still has a stat entry but no longer runs, so it is returned as an untouched sample,
  // like a missing process.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return sample;
  sample.alive = true;
  sample.user_ticks = stat->utime;
  sample.kernel_ticks = stat->stime;
  sample.processor = stat->processor;
  sample.run_ns = CpuClockNs(pid);  // utime and stime count whole ticks only
  const std::string base = "/proc/" + std::to_string(pid);
  std::istringstream schedstat(ReadFile(base + "/schedstat"));
  uint64_t on_cpu = 0;
  schedstat >> on_cpu >> sample.wait_ns;  // the second field: runnable, waiting for a CPU
  sample.preempted = FieldAfter(ReadFile(base + "/status"), "nonvoluntary_ctxt_switches:");
  sample.migrations = FieldAfter(ReadFile(base + "/sched"), "se.nr_migrations");
  const std::string io = ReadFile(base + "/io");
  sample.syscr = FieldAfter(io, "syscr:");
  sample.rchar = FieldAfter(io, "rchar:");
  return sample;
}

Footprint ReadFootprint(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = ReadFile(base + "/status");
  Footprint footprint;
  footprint.rss_kb = FieldAfter(status, "VmRSS:");
  footprint.threads = FieldAfter(status, "Threads:");
  // The leading newline ties the match to the start of a line, so a longer name ending in "Pss:"
  // is not taken instead.
  footprint.pss_kb = FieldAfter(ReadFile(base + "/smaps_rollup"), "\nPss:");
  return footprint;
}

// Gives the CPU a process is pinned to: an affinity of {3} returns 3, while {2, 3} or a failed
// query returns -1.
int SingleCpu(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) return -1;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return static_cast<int>(cpu);
  }
  return -1;
}

}  // namespace hestrovane::bench
