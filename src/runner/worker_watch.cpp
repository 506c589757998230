// Finding the workers of a run and following them through /proc.
#include "runner/worker_watch.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/process_info.h"
#include "platform/run_events.h"

namespace hestrovane::runner {
namespace {

double BootSeconds() { return std::chrono::duration<double>(platform::BootTimeNow()).count(); }

// The index of the worker command line "Hestrovane core {index}"; nullopt
// for a process that does not (yet) run it.
std::optional<int> WorkerIndex(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[1] != "core") return std::nullopt;
  int index = 0;
  const std::string& digits = argv[2];
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

}  // namespace

WorkerWatch::WorkerWatch(std::string proc, pid_t tool, const std::vector<int>& asked,
                         bool tool_is_worker)
    : proc_(std::move(proc)),
      tool_(tool),
      tool_is_worker_(tool_is_worker),
      ticks_per_second_(static_cast<double>(platform::ClockTicksPerSecond())) {
  for (const int cpu : asked) {
    Tracked worker;
    worker.cpu = cpu;
    workers_.push_back(worker);
  }
  seen_.insert(tool);
  if (tool_is_worker_ && !workers_.empty()) {
    // The tool's own end comes by waitpid, so it needs no handle.
    Tracked& worker = workers_.front();
    worker.pid = tool;
    Read(worker);
  }
}

void WorkerWatch::Read(Tracked& worker) {
  const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(proc_, worker.pid);
  if (!stat) return;
  if (worker.start == 0) worker.start = static_cast<double>(stat->start_ticks) / ticks_per_second_;
  worker.cpu_seconds = static_cast<double>(stat->utime + stat->stime) / ticks_per_second_;
  worker.read_at = BootSeconds();
  if (stat->state == 'Z' && !worker.end_status) worker.end_status = stat->exit_code;
}

void WorkerWatch::Adopt(pid_t pid, std::optional<int> index) {
  // A worker is taken for the first asked CPU of its index that has none;
  // one seen only after its end, without its arguments, for the first free.
  const auto free = std::find_if(workers_.begin(), workers_.end(), [&](const Tracked& w) {
    return w.pid == 0 && (!index || w.cpu == *index);
  });
  seen_.insert(pid);
  if (free == workers_.end()) return;
  free->pid = pid;
  free->handle = platform::OpenProcessHandle(pid);
  Read(*free);
}

std::vector<int> WorkerWatch::Discover() {
  std::vector<int> handles;
  if (tool_is_worker_) return handles;
  std::vector<pid_t> candidates;
  for (const pid_t parent : {tool_, platform::OwnPid()}) {
    std::optional<std::vector<pid_t>> children = platform::ChildrenFromTaskFiles(proc_, parent);
    if (!children) children = platform::ChildrenOf(proc_, parent);
    candidates.insert(candidates.end(), children->begin(), children->end());
  }
  std::sort(candidates.begin(), candidates.end());
  for (const pid_t pid : candidates) {
    if (seen_.count(pid) != 0) continue;
    const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(proc_, pid);
    if (!stat || stat->pgrp != tool_) continue;
    const std::optional<int> index = WorkerIndex(platform::ReadCmdline(proc_, pid));
    // Not yet the worker command line: a start caught before its exec.
    if (!index && stat->state != 'Z') continue;
    Adopt(pid, index);
    if (const Tracked* worker = ByPid(pid); worker != nullptr && worker->handle >= 0) {
      handles.push_back(worker->handle);
    }
  }
  return handles;
}

void WorkerWatch::Refresh() {
  for (Tracked& worker : workers_) {
    if (worker.pid == 0 || worker.ended) continue;
    Read(worker);
    if (std::optional<std::vector<int>> cpus = platform::ReadCpusAllowed(proc_, worker.pid)) {
      worker.cpus = *cpus;
      worker.pinned = worker.cpus == std::vector<int>{worker.cpu};
    }
  }
}

bool WorkerWatch::Settled(bool tool_ended) const {
  return std::all_of(workers_.begin(), workers_.end(), [&](const Tracked& w) {
    if (w.pid == 0) return tool_ended;
    return w.ended || w.pinned;
  });
}

Tracked* WorkerWatch::ByHandle(int handle) {
  for (Tracked& worker : workers_) {
    if (worker.handle == handle && handle >= 0) return &worker;
  }
  return nullptr;
}

Tracked* WorkerWatch::ByPid(pid_t pid) {
  for (Tracked& worker : workers_) {
    if (worker.pid == pid) return &worker;
  }
  return nullptr;
}

void WorkerWatch::MarkEnded(Tracked& worker, std::optional<int> status, bool keep_times) {
  if (status) worker.end_status = status;
  if (worker.ended) return;
  worker.ended = true;
  if (!keep_times) {
    Read(worker);
    worker.end = BootSeconds();
  } else if (!worker.end_status) {
    // Its times stay those at the end of the load; only how it ended is new.
    const double cpu_seconds = worker.cpu_seconds, read_at = worker.read_at;
    Read(worker);
    worker.cpu_seconds = cpu_seconds;
    worker.read_at = read_at;
  }
  platform::CloseDescriptor(worker.handle);
  worker.handle = -1;
}

std::vector<WorkerSight> WorkerWatch::Sights() const {
  std::vector<WorkerSight> sights;
  for (const Tracked& worker : workers_) {
    WorkerSight sight;
    sight.cpu = worker.cpu;
    if (worker.pid == 0) {
      sight.state = WorkerSight::State::kNone;
    } else if (worker.ended) {
      sight.state = WorkerSight::State::kEnded;
      sight.end_status = worker.end_status;
      sight.seconds = std::max(0.0, worker.end - worker.start);
    } else {
      sight.state = worker.pinned ? WorkerSight::State::kPinned : WorkerSight::State::kUnpinned;
      sight.cpus = worker.cpus;
    }
    sights.push_back(sight);
  }
  return sights;
}

}  // namespace hestrovane::runner
