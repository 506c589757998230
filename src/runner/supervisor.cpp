// One run: the tool started first, then the plan of what it was asked, the
// check of its load, its end at the deadline or on the caller's signal, and
// the verdict. Everything waits on descriptors, so a running load costs the
// runner no CPU time at all.
#include "runner/supervisor.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "platform/line_output.h"
#include "platform/locale_rules.h"
#include "platform/process_info.h"
#include "platform/processor_count.h"
#include "platform/run_cpus.h"
#include "platform/run_events.h"
#include "platform/tool_process.h"
#include "platform/worker_lookup.h"
#include "runner/load_check.h"
#include "runner/report.h"
#include "runner/statuses.h"
#include "runner/worker_watch.h"

namespace hestrovane::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::nanoseconds;

constexpr const char* kProc = "/proc";
// How long the workers have to come up and pin themselves before the check
// counts what it has; a pinned worker takes milliseconds.
constexpr Clock kCheckBound = 10s;
// How long the processes of a run have after SIGINT, and again after SIGKILL.
constexpr Clock kEndBound = 5s;
// Without handles for ended processes (kernels before 5.3), how often the
// running workers are looked at.
constexpr Clock kPollWithoutHandles = 2s;

double Seconds(Clock duration) { return std::chrono::duration<double>(duration).count(); }

std::chrono::milliseconds Until(Clock now, Clock then) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(then - now, Clock(0)));
}

// The asked CPUs in start order, as the tool itself will read its command.
std::vector<int> AskedCpus(const Plan& plan) {
  std::vector<int> asked;
  switch (plan.action) {
    case Plan::Action::kRunCore:
      asked.push_back(plan.core);
      break;
    case Plan::Action::kRunCount:
      for (int32_t cpu = 0; cpu < plan.count; ++cpu) asked.push_back(cpu);
      break;
    case Plan::Action::kRunCores:
      asked.assign(plan.cores.begin(), plan.cores.end());
      break;
    case Plan::Action::kReturn:
      break;
  }
  return asked;
}

Plan PlanOf(const std::vector<std::string>& command) {
  Program::Arguments args;
  for (const std::string& arg : command) args.push_back(platform::DecodeUtf8(arg));
  return PlanCommand(args, platform::ProcessorCount(), platform::LocaleRules::User());
}

std::vector<int> Unique(std::vector<int> cpus) {
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

class Supervisor {
 public:
  Supervisor(const Options& options, platform::SignalChannel& signals, pid_t tool, int tool_err)
      : options_(options),
        report_(options.json),
        signals_(signals),
        tool_(tool),
        tool_err_(tool_err),
        started_(platform::MonotonicNow()) {}
  ~Supervisor();

  int Run(const Plan& plan);

 private:
  bool Loading() const { return !asked_.empty(); }
  void Wait();
  void OnSignals();
  void Reap();
  void NoteEnd(Tracked& worker, std::optional<int> status);
  void CopyToolErrors();
  void Check();
  void Judge();
  void BeginEnding();
  void KillLeftovers();
  void Summary();
  int Verdict();

  const Options& options_;
  Report report_;
  platform::SignalChannel& signals_;
  platform::Poller poller_;
  pid_t tool_;
  int tool_err_;
  Clock started_;
  std::optional<Clock> deadline_;
  std::vector<int> asked_;
  std::vector<int> allowed_;
  std::optional<WorkerWatch> watch_;
  bool checked_ = false;
  Clock next_look_ = Clock(0);
  Clock look_gap_ = 1ms;
  std::optional<int> tool_status_;
  Clock tool_ended_at_ = Clock(0);
  std::optional<int> stop_signal_;
  bool report_seen_ = false;
  bool ending_ = false;
  Clock ending_since_ = Clock(0);
  bool killed_ = false;
  bool done_ = false;
};

Supervisor::~Supervisor() {
  // Left by an error of the runner itself: nothing of the run may outlive it.
  if (!done_) platform::SendToGroup(tool_, SIGKILL);
  platform::CloseDescriptor(tool_err_);
}

int Supervisor::Run(const Plan& plan) {
  if (options_.seconds) {
    deadline_ = started_ +
                std::chrono::duration_cast<Clock>(std::chrono::duration<double>(*options_.seconds));
  }
  asked_ = AskedCpus(plan);
  allowed_ = platform::RunCpus("");
  watch_.emplace(kProc, tool_, asked_, plan.action == Plan::Action::kRunCore);
  poller_.Add(signals_.fd());
  poller_.Add(tool_err_);
  // Nothing to check in an empty load (count 0), but the line still says so.
  if (!Loading() && plan.action != Plan::Action::kReturn) {
    report_.Loaded({}, {}, allowed_);
  }
  for (;;) {
    Reap();
    if (Loading() && !checked_ && platform::MonotonicNow() >= next_look_) Check();
    if (!ending_) Judge();
    if (ending_ && !platform::HasChildren()) break;
    const Clock now = platform::MonotonicNow();
    if (ending_ && !killed_ && now - ending_since_ >= kEndBound) KillLeftovers();
    if (killed_ && now - ending_since_ >= kEndBound) break;  // nothing more can be done
    Wait();
  }
  done_ = true;
  CopyToolErrors();
  if (!Loading()) {
    // A refusal or an empty load: the tool's own status, unless it ended by
    // some other way than an exit.
    if (stop_signal_) return Verdict();
    if (tool_status_ && WIFEXITED(*tool_status_) && plan.action == Plan::Action::kReturn) {
      return WEXITSTATUS(*tool_status_);
    }
    if (tool_status_ && !(WIFEXITED(*tool_status_) && WEXITSTATUS(*tool_status_) == 0)) {
      const Fault fault = ToolEnded(*tool_status_, Seconds(tool_ended_at_ - started_));
      report_.Fault(fault.kind, fault.cpu, fault.text);
    }
  }
  Summary();
  return Verdict();
}

void Supervisor::Wait() {
  const Clock now = platform::MonotonicNow();
  Clock until = now + 1h;
  if (ending_) until = ending_since_ + kEndBound;
  if (!ending_ && deadline_) until = std::min(until, *deadline_);
  if (Loading() && !checked_) until = std::min(until, next_look_);
  // The tool itself, the worker of `core`, ends by waitpid and needs none.
  const bool without_handles =
      std::any_of(watch_->workers().begin(), watch_->workers().end(), [this](const Tracked& w) {
        return w.pid != 0 && w.pid != tool_ && !w.ended && w.handle < 0;
      });
  if (checked_ && !ending_ && without_handles) until = std::min(until, now + kPollWithoutHandles);
  const std::vector<int> ready = poller_.Wait(Until(now, until));
  // Ended workers first, while /proc still shows them as zombies.
  for (const int fd : ready) {
    if (Tracked* worker = watch_->ByHandle(fd)) NoteEnd(*worker, std::nullopt);
  }
  if (std::find(ready.begin(), ready.end(), tool_err_) != ready.end()) CopyToolErrors();
  if (std::find(ready.begin(), ready.end(), signals_.fd()) != ready.end()) OnSignals();
  if (checked_ && !ending_ && without_handles) {
    // The slow way: a worker that /proc shows ended or gone.
    for (Tracked& worker : watch_->workers()) {
      if (worker.pid == 0 || worker.ended || worker.handle >= 0 || worker.pid == tool_) continue;
      const auto stat = platform::ReadProcessStat(kProc, worker.pid);
      if (!stat || stat->state == 'Z') NoteEnd(worker, std::nullopt);
    }
  }
}

void Supervisor::NoteEnd(Tracked& worker, std::optional<int> status) {
  if (worker.handle >= 0) poller_.Remove(worker.handle);
  const bool named_before = worker.named;
  watch_->MarkEnded(worker, status, ending_);
  // An end during the check is judged by the check; an end caused by the
  // runner's own ending is no fault.
  if (checked_ && !ending_ && !named_before) {
    const Fault fault = EndedEarly(worker.cpu, worker.end_status, worker.end - worker.start);
    report_.Fault(fault.kind, fault.cpu, fault.text);
    worker.named = true;
  }
}

void Supervisor::OnSignals() {
  while (const std::optional<int> signal = signals_.Next()) {
    if (*signal == SIGCHLD) continue;  // collected by Reap
    if (!stop_signal_) stop_signal_ = *signal;
  }
  if (stop_signal_ && !ending_) BeginEnding();
}

void Supervisor::Reap() {
  while (const std::optional<platform::Reaped> reaped = platform::ReapOne()) {
    if (reaped->pid == tool_) {
      tool_status_ = reaped->status;
      tool_ended_at_ = platform::MonotonicNow();
    }
    Tracked* worker = watch_ ? watch_->ByPid(reaped->pid) : nullptr;
    if (worker != nullptr) NoteEnd(*worker, reaped->status);  // else an orphan, as PID 1
  }
}

void Supervisor::CopyToolErrors() {
  if (tool_err_ < 0) return;
  for (;;) {
    bool ended = false;
    const std::vector<char> bytes = platform::ReadAvailable(tool_err_, ended);
    if (!bytes.empty()) {
      platform::WriteAll(STDERR_FILENO, bytes);
      if (!report_seen_) {
        report_seen_ = true;
        const Fault fault = FailureReport();
        report_.Fault(fault.kind, fault.cpu, fault.text);
      }
      continue;
    }
    if (ended) {
      poller_.Remove(tool_err_);
      platform::CloseDescriptor(tool_err_);
      tool_err_ = -1;
    }
    return;
  }
}

void Supervisor::Check() {
  for (const int handle : watch_->Discover()) poller_.Add(handle);
  watch_->Refresh();
  const Clock now = platform::MonotonicNow();
  const bool out_of_time = now - started_ >= kCheckBound || (deadline_ && now >= *deadline_);
  // A caller's stop before the check is over leaves nothing to judge.
  if (stop_signal_) {
    checked_ = true;
    return;
  }
  if (!watch_->Settled(tool_status_.has_value()) && !out_of_time) {
    next_look_ = now + look_gap_;
    look_gap_ = std::min<Clock>(look_gap_ * 2, 32ms);
    return;
  }
  checked_ = true;
  const CheckResult result = CheckLoad(watch_->Sights(), allowed_, tool_status_);
  report_.Loaded(result.loaded, Unique(asked_), allowed_);
  for (const Fault& fault : result.faults) report_.Fault(fault.kind, fault.cpu, fault.text);
  for (Tracked& worker : watch_->workers()) worker.named = !worker.pinned || worker.ended;
}

void Supervisor::Judge() {
  if (Loading() && !checked_) {
    if (stop_signal_) BeginEnding();
    return;
  }
  const Clock now = platform::MonotonicNow();
  if (tool_status_) {
    // A launcher never ends while its workers run; a worker (core I) ends
    // only by a fault. Either way the load is over early.
    const bool tool_is_worker = watch_->ByPid(tool_) != nullptr;
    if (Loading() && !tool_is_worker) {
      const Fault fault = ToolEnded(*tool_status_, Seconds(tool_ended_at_ - started_));
      report_.Fault(fault.kind, fault.cpu, fault.text);
    }
    BeginEnding();
    return;
  }
  if (stop_signal_ || (deadline_ && now >= *deadline_)) BeginEnding();
}

void Supervisor::BeginEnding() {
  if (ending_) return;
  // The times at the end of the load, before the ending itself adds any.
  watch_->Refresh();
  const double end = std::chrono::duration<double>(platform::BootTimeNow()).count();
  for (Tracked& worker : watch_->workers()) {
    if (worker.pid != 0 && !worker.ended) worker.end = end;
  }
  platform::SendToGroup(tool_, SIGINT);
  ending_ = true;
  ending_since_ = platform::MonotonicNow();
}

void Supervisor::KillLeftovers() {
  std::vector<pid_t> left = platform::ProcessGroupMembers(kProc, tool_);
  const std::vector<pid_t> children = platform::ChildrenOf(kProc, platform::OwnPid());
  left.insert(left.end(), children.begin(), children.end());
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  for (const pid_t pid : left) {
    const std::optional<platform::ProcessStat> stat = platform::ReadProcessStat(kProc, pid);
    if (!stat || stat->state == 'Z') continue;
    const Fault fault = Killed(pid, platform::ProcessName(kProc, pid));
    report_.Fault(fault.kind, fault.cpu, fault.text);
    platform::SendToProcess(pid, SIGKILL);
  }
  platform::SendToGroup(tool_, SIGKILL);
  killed_ = true;
  ending_since_ = platform::MonotonicNow();
}

void Supervisor::Summary() {
  for (const Tracked& worker : watch_->workers()) {
    if (worker.pid == 0) continue;
    const double seconds = std::max(0.0, worker.end - worker.start);
    const double measured = worker.read_at - worker.start;
    const double share = measured > 0 ? worker.cpu_seconds / measured * 100 : 0;
    report_.Worker({worker.cpu, worker.pid, seconds, share});
  }
}

int Supervisor::Verdict() {
  if (stop_signal_) {
    const int status = kSignalStatusBase + *stop_signal_;
    report_.Stopped(status);
    platform::EndBySignal(*stop_signal_);
    return status;  // PID 1, which no signal of its own ends
  }
  const int status = report_.faults() > 0 ? kLoadFaultStatus : 0;
  report_.Verdict(status);
  return status;
}

}  // namespace

int Supervise(const Options& options) {
  // SIGQUIT too: at a terminal Ctrl+\ reaches only the runner, the
  // foreground job, and must not leave the tool's group burning.
  platform::SignalChannel signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD});
  // Every worker's end reaches the runner, whatever becomes of the launcher.
  platform::BecomeChildSubreaper();
  const std::string tool_path = platform::BesideOwnExecutable(platform::kWorkerFileName);
  int err_read = -1, err_write = -1;
  if (tool_path.empty() || !platform::OpenOutputPipe(err_read, err_write)) {
    platform::WriteLineTo(STDERR_FILENO, "hestrovane-run: cannot find the tool beside itself");
    return kCannotRunStatus;
  }
  std::vector<std::string> argv = {platform::kWorkerFileName};
  argv.insert(argv.end(), options.command.begin(), options.command.end());
  const platform::ToolStart start =
      platform::StartInOwnGroup(tool_path, argv, err_write, signals.Original());
  platform::CloseDescriptor(err_write);
  if (start.pid < 0) {
    platform::CloseDescriptor(err_read);
    platform::WriteLineTo(STDERR_FILENO, "hestrovane-run: cannot run " + tool_path + ": " +
                                             std::strerror(start.error));
    return kCannotRunStatus;
  }
  // Planned only now, while the tool starts its workers.
  Supervisor supervisor(options, signals, start.pid, err_read);
  return supervisor.Run(PlanOf(options.command));
}

}  // namespace hestrovane::runner
