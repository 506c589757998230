// The kernel's side of a supervised run.
#include "runner/process_world.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>

#include "platform/cgroup_limit.h"
#include "platform/process_info.h"
#include "platform/process_io.h"

namespace hestrovane::runner {
namespace {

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

ProcessWorld::ProcessWorld(std::string proc, platform::SignalChannel& signals)
    : proc_(std::move(proc)),
      signals_(signals),
      started_(platform::BootTimeNow()),
      ticks_per_second_(static_cast<double>(platform::ClockTicksPerSecond())) {
  poller_.Add(signals_.fd());
}

void ProcessWorld::Attach(pid_t tool, pid_t guard, int tool_errors, int tool_output) {
  tool_ = tool;
  guard_ = guard;
  tool_errors_ = tool_errors;
  tool_output_ = tool_output;
  started_ = platform::BootTimeNow();
  if (tool_errors_ >= 0) poller_.Add(tool_errors_);
  if (tool_output_ >= 0) poller_.Add(tool_output_);
}

ProcessWorld::~ProcessWorld() {
  for (const auto& [pid, handle] : handles_) platform::CloseDescriptor(handle);
  platform::CloseDescriptor(tool_errors_);
  platform::CloseDescriptor(tool_output_);
}

RunClock ProcessWorld::Now() { return platform::BootTimeNow() - started_; }

Gathered ProcessWorld::Wait(RunClock until) {
  Gathered gathered;
  const RunClock now = Now();
  const auto limit =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, RunClock(0)));
  Gather(poller_.Wait(limit), gathered);
  // Then whatever else is pending, without waiting: a wait cut short by a
  // stop and a continue returns nothing, though much may have happened.
  for (int round = 0; round < 64; ++round) {
    const std::vector<int> ready = poller_.Wait(std::chrono::milliseconds(0));
    if (ready.empty()) break;
    Gather(ready, gathered);
  }
  Reap(gathered);
  return gathered;
}

void ProcessWorld::Gather(const std::vector<int>& ready, Gathered& gathered) {
  for (const int fd : ready) {
    if (fd == signals_.fd()) {
      while (const std::optional<int> signal = signals_.Next()) {
        if (*signal != SIGCHLD) gathered.signals.push_back(*signal);
      }
    } else if (fd == tool_errors_) {
      ReadToolErrors(gathered);
    } else if (fd == tool_output_) {
      ReadToolOutput(gathered);
    } else {
      for (const auto& [pid, handle] : handles_) {
        if (handle == fd) {
          HandleEnded(pid, handle, gathered);
          break;
        }
      }
    }
  }
}

void ProcessWorld::ReadToolErrors(Gathered& gathered) {
  for (;;) {
    bool ended = false;
    const std::vector<char> bytes = platform::ReadAvailable(tool_errors_, ended);
    if (!bytes.empty()) {
      gathered.tool_errors.append(bytes.begin(), bytes.end());
      continue;
    }
    if (ended) {
      poller_.Remove(tool_errors_);
      platform::CloseDescriptor(tool_errors_);
      tool_errors_ = -1;
    }
    return;
  }
}

void ProcessWorld::ReadToolOutput(Gathered& gathered) {
  for (;;) {
    bool ended = false;
    const std::vector<char> bytes = platform::ReadAvailable(tool_output_, ended);
    partial_line_.append(bytes.begin(), bytes.end());
    for (size_t end; (end = partial_line_.find('\n')) != std::string::npos;) {
      gathered.tool_lines.push_back(partial_line_.substr(0, end));
      partial_line_.erase(0, end + 1);
    }
    if (!bytes.empty()) continue;
    if (ended) {
      if (!partial_line_.empty()) gathered.tool_lines.push_back(partial_line_);
      partial_line_.clear();
      poller_.Remove(tool_output_);
      platform::CloseDescriptor(tool_output_);
      tool_output_ = -1;
    }
    return;
  }
}

void ProcessWorld::HandleEnded(pid_t pid, int handle, Gathered& gathered) {
  Ending ending{pid, std::nullopt, std::nullopt};
  // A zombie still tells everything; one that its parent has collected
  // tells how it ended through its handle, and its CPU time through what
  // its parent (the tool, which collects its workers in order) has collected.
  const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(proc_, pid);
  if (stat && stat->state == 'Z') {
    ending.status = stat->exit_code;
    ending.cpu_seconds = static_cast<double>(stat->utime + stat->stime) / ticks_per_second_;
  } else {
    ending.status = platform::EndStatusOfHandle(handle);
    if (const auto tool = platform::ReadProcessStat(proc_, tool_)) {
      const double collected = static_cast<double>(tool->children_ticks) / ticks_per_second_;
      ending.cpu_seconds = std::max(collected - collected_by_tool_, cpu_seen_[pid]);
      collected_by_tool_ = collected;
    } else {
      ending.cpu_seconds = cpu_seen_[pid];
    }
  }
  poller_.Remove(handle);
  platform::CloseDescriptor(handle);
  handles_.erase(pid);
  gathered.ends.push_back(ending);
}

void ProcessWorld::Reap(Gathered& gathered) {
  while (const std::optional<pid_t> pid = platform::EndedChild()) {
    // Looked at before it is collected, while /proc still shows its group.
    const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(proc_, *pid);
    const std::optional<platform::Collected> collected = platform::Collect(*pid);
    if (!collected) break;
    const bool of_the_run = *pid == tool_ || (stat && stat->pgrp == tool_ && *pid != guard_);
    // Anything else is not the run's: a child of the caller's that this
    // process inherited by its exec, or an orphan given to a PID 1.
    if (!of_the_run) continue;
    if (const auto handle = handles_.find(*pid); handle != handles_.end()) {
      poller_.Remove(handle->second);
      platform::CloseDescriptor(handle->second);
      handles_.erase(handle);
    }
    gathered.ends.push_back({*pid, collected->status, collected->cpu_seconds});
  }
}

std::optional<Sighting> ProcessWorld::Look(pid_t pid) {
  const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(proc_, pid);
  if (!stat || stat->pgrp != tool_ || pid == guard_) return std::nullopt;
  Sighting sighting;
  sighting.pid = pid;
  sighting.state = stat->state;
  sighting.last_cpu = stat->processor;
  sighting.cpu_seconds = static_cast<double>(stat->utime + stat->stime) / ticks_per_second_;
  const double boot_seconds = static_cast<double>(stat->start_ticks) / ticks_per_second_;
  sighting.started =
      std::chrono::duration_cast<RunClock>(std::chrono::duration<double>(boot_seconds)) - started_;
  if (stat->state == 'Z') {
    sighting.end_status = stat->exit_code;
  } else {
    // Read once it runs the worker command line, which it keeps for life.
    auto known = indexes_.find(pid);
    if (known == indexes_.end() || !known->second) {
      indexes_[pid] = WorkerIndex(platform::ReadCmdline(proc_, pid));
    }
    sighting.index = indexes_[pid];
    sighting.cpus = platform::AffinityOf(pid).value_or(std::vector<int>{});
  }
  const std::string name = platform::ProcessName(proc_, pid);
  sighting.name = name;
  if (handles_.count(pid) != 0) cpu_seen_[pid] = sighting.cpu_seconds;
  return sighting;
}

std::vector<Sighting> ProcessWorld::Survey() {
  // The run's processes are the tool's children and, once the tool has
  // gone, this process's own (orphans come to it as their subreaper); the
  // group decides which of them are the run's.
  std::vector<pid_t> candidates = {tool_};
  for (const pid_t parent : {tool_, platform::OwnPid()}) {
    std::optional<std::vector<pid_t>> children = platform::ChildrenFromTaskFiles(proc_, parent);
    if (!children) children = platform::ChildrenOf(proc_, parent);
    candidates.insert(candidates.end(), children->begin(), children->end());
  }
  for (const auto& [pid, handle] : handles_) candidates.push_back(pid);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<Sighting> sightings;
  for (const pid_t pid : candidates) {
    if (std::optional<Sighting> sighting = Look(pid)) sightings.push_back(std::move(*sighting));
  }
  return sightings;
}

void ProcessWorld::Track(pid_t pid) {
  // The tool is this process's child: its wait tells its end.
  if (pid == tool_ || handles_.count(pid) != 0) return;
  const int handle = platform::OpenProcessHandle(pid);
  if (handle < 0) return;
  poller_.Add(handle);
  handles_[pid] = handle;
}

void ProcessWorld::SignalLoad(int signal) { platform::SendToGroup(tool_, signal); }

void ProcessWorld::Kill(pid_t pid) { platform::SendToProcess(pid, SIGKILL); }

void ProcessWorld::PauseSelf() { raise(SIGSTOP); }

bool ProcessWorld::LoadLeft() {
  for (const pid_t pid : platform::ProcessGroupMembers(proc_, tool_)) {
    if (pid == guard_) continue;
    const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(proc_, pid);
    if (stat && stat->state != 'Z') return true;
  }
  return false;
}

MachineReading ProcessWorld::ReadMachine() {
  MachineReading reading{platform::ReadCpuAccounting(proc_), platform::ReadHardwareEvents(""),
                         std::nullopt};
  if (!cpu_group_) cpu_group_ = platform::CgroupCpuDirectory("").value_or("");
  if (!cpu_group_->empty()) {
    if (const std::optional<std::string> stat = platform::CpuStatIn(*cpu_group_)) {
      reading.throttling = platform::ParseCpuStat(*stat);
    }
  }
  return reading;
}

std::optional<uint64_t> ProcessWorld::ReadCalls(pid_t pid) {
  return platform::ReadReadCalls(proc_, pid);
}

}  // namespace hestrovane::runner
