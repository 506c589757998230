// The supervision of one run. Each turn of its loop takes everything the
// world gathered (ends, signals, the tool's errors) before it looks at the
// clock, so that an end that happened before the deadline is judged as
// such even when the runner only learns of it afterwards (it was stopped,
// or the machine was busy).
#include "runner/supervision.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "launcher.h"
#include "runner/json.h"
#include "runner/load_check.h"
#include "runner/statuses.h"

namespace hestrovane::runner {
namespace {

using namespace std::chrono_literals;

double Seconds(RunClock duration) { return std::chrono::duration<double>(duration).count(); }

// The signals that stop a run from outside and that the runner then ends
// by itself; the pause signal and SIGCONT are the runner's own business.
bool EndsTheRun(int signal) {
  return signal != SIGCHLD && signal != SIGCONT && signal != SIGTSTP && signal != SIGTTIN &&
         signal != SIGTTOU && signal != SIGWINCH && signal != SIGURG && signal != SIGPIPE;
}

std::vector<int> Unique(std::vector<int> cpus) {
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

bool Stopped(char state) { return state == 'T' || state == 't'; }

}  // namespace

Supervision::Supervision(RunWorld& world, Report& report, pid_t tool, std::function<Planned()> plan,
                         SupervisionSettings settings)
    : world_(world), report_(report), tool_(tool), planner_(std::move(plan)), settings_(settings) {}

int Supervision::Run() {
  const RunClock start = world_.Now();
  if (settings_.seconds) {
    deadline_ = start + std::chrono::duration_cast<RunClock>(
                            std::chrono::duration<double>(*settings_.seconds));
  }
  next_look_ = start + settings_.first_look;
  last_wake_ = start;
  while (phase_ != Phase::kDone) {
    const Gathered gathered = world_.Wait(NextWake());
    const RunClock now = world_.Now();
    Take(gathered, now);
    if (phase_ == Phase::kDone) break;
    if (now >= next_look_ || !gathered.ends.empty()) Look(now);
    // A step of the ending may already be due: judged again until nothing moves.
    for (Phase before = phase_;; before = phase_) {
      Judge(now);
      if (phase_ == before || phase_ == Phase::kDone) break;
    }
    last_wake_ = now;
  }
  return Verdict(world_.Now());
}

RunClock Supervision::NextWake() const {
  RunClock until = next_look_;
  if (phase_ == Phase::kLoading && deadline_) until = std::min(until, *deadline_);
  if (phase_ == Phase::kEnding || phase_ == Phase::kKilling) until = std::min(until, ending_bound_);
  return until;
}

void Supervision::Take(const Gathered& gathered, RunClock now) {
  // A runner that was stopped learns late of what happened meanwhile.
  stalled_ = std::find(gathered.signals.begin(), gathered.signals.end(), SIGCONT) !=
             gathered.signals.end();
  // The ends first: they happened before anything this turn decides.
  for (const Ending& ending : gathered.ends) OnEnd(ending, now);
  if (!gathered.tool_errors.empty()) {
    report_.ToolErrors(gathered.tool_errors);
    for (size_t at = 0;
         (at = gathered.tool_errors.find("Unhandled Exception: ", at)) != std::string::npos; ++at) {
      ++reports_;
    }
    if (!report_seen_) {
      report_seen_ = true;
      Name(FailureReport());
    }
  }
  // Before the plan, held back: the record starts with the start.
  for (const std::string& line : gathered.tool_lines) {
    if (plan_) {
      report_.ToolLine(line);
    } else {
      early_lines_.push_back(line);
    }
  }
  for (const int signal : gathered.signals) OnSignal(signal, now);
}

void Supervision::OnEnd(const Ending& ending, RunClock now) {
  if (ending.pid == tool_) {
    tool_status_ = ending.status;
    if (!tool_status_) tool_status_ = 0;
    tool_ended_at_ = now;
  }
  if (!plan_) {
    early_ends_.push_back(ending);
    return;
  }
  Worker* worker = ByPid(ending.pid);
  if (worker == nullptr && ending.pid != tool_ && Loading()) {
    // A process of the run that ended before any look saw it: the launcher
    // starts nothing but workers, so it was one, for the first CPU that has none.
    const auto free =
        std::find_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.pid == 0; });
    if (free != workers_.end()) {
      free->pid = ending.pid;
      free->start = now;
      worker = &*free;
    }
  }
  if (std::find(seen_.begin(), seen_.end(), ending.pid) == seen_.end()) {
    seen_.push_back(ending.pid);
  }
  if (worker == nullptr || worker->ended) return;
  worker->ended = true;
  if (ending.status) worker->end_status = ending.status;
  const bool during_load = phase_ == Phase::kStarting || phase_ == Phase::kLoading;
  // The times of a worker that ended with the load stay those at its end.
  if (during_load) {
    worker->in_window = false;
    worker->end = now;
    if (ending.cpu_seconds) worker->cpu_seconds = *ending.cpu_seconds;
    if (stalled_) {
      // It ended while the runner was stopped: not before the last wake, and
      // not before it had used its CPU time, which a busy worker uses at the
      // pace of the clock.
      const RunClock by_its_time =
          worker->start +
          std::chrono::duration_cast<RunClock>(std::chrono::duration<double>(worker->cpu_seconds));
      worker->end = std::clamp(by_its_time, last_wake_, now);
    }
  }
  if (worker->named) return;
  if (phase_ == Phase::kLoading) {
    Name(EndedEarly(worker->cpu, worker->end_status, Seconds(worker->end - worker->start)));
    worker->named = true;
  } else if (phase_ != Phase::kStarting && worker->end_status && WIFSIGNALED(*worker->end_status) &&
             EndedByOwnFailure(*worker->end_status)) {
    // Not the runner's own ending: a fault of its own, learned late.
    Name(EndedEarly(worker->cpu, worker->end_status, Seconds(load_end_ - worker->start)));
    worker->named = true;
  }
}

void Supervision::OnSignal(int signal, RunClock now) {
  if (signal == SIGCONT && own_pause_continued_) {
    own_pause_continued_ = false;
    return;
  }
  if (signal == SIGCONT) {
    // Someone stopped the runner and has continued it; the load ran on.
    std::string text = "the runner was stopped; continued at " + OneDecimal(Seconds(now)) +
                       " s, and what happened meanwhile is judged as it happened";
    if (deadline_ && now > *deadline_ + 1s) {
      text += "; the load ran " + OneDecimal(Seconds(now - *deadline_)) + " s past its end";
    }
    report_.Note(text);
    return;
  }
  if (signal == SIGTSTP) {
    if (phase_ == Phase::kStarting || phase_ == Phase::kLoading) Pause(now);
    return;
  }
  if (!EndsTheRun(signal)) return;
  if (!stop_signal_) stop_signal_ = signal;
}

void Supervision::Pause(RunClock now) {
  // The terminal's stop (Ctrl+Z) reaches only the runner, the foreground
  // job: the load stops with it and goes on with it.
  world_.SignalLoad(SIGSTOP);
  world_.PauseSelf();
  own_pause_continued_ = true;
  const RunClock resumed = world_.Now();
  world_.SignalLoad(SIGCONT);
  Name(Paused(Seconds(now), Seconds(resumed - now), SIGTSTP));
  // Its workers were stopped by the runner itself, which is no stop of theirs.
  for (Worker& worker : workers_) worker.stopped_since.reset();
}

void Supervision::Look(RunClock now) {
  if (!plan_) {
    plan_ = planner_();
    if (start_) {
      start_->asked = plan_->asked;
      start_->allowed = plan_->allowed;
      report_.Start(*start_);
    }
    for (const std::string& line : early_lines_) report_.ToolLine(line);
    early_lines_.clear();
    for (const int cpu : plan_->asked) {
      Worker worker;
      worker.cpu = cpu;
      workers_.push_back(worker);
    }
    if (plan_->kind == Planned::Kind::kLoad && plan_->tool_is_worker && !workers_.empty()) {
      workers_.front().pid = tool_;
      workers_.front().start = RunClock(0);
      seen_.push_back(tool_);
      world_.Track(tool_);
    }
    // Nothing to check in an empty load (count 0), but the line still says so.
    if (plan_->kind == Planned::Kind::kEmpty) report_.Loaded({}, {}, plan_->allowed);
  }
  if (Loading()) {
    for (const Sighting& sighting : world_.Survey()) {
      Worker* worker = ByPid(sighting.pid);
      if (worker == nullptr && std::find(seen_.begin(), seen_.end(), sighting.pid) == seen_.end()) {
        Adopt(sighting, now);
        worker = ByPid(sighting.pid);
      }
      if (worker != nullptr && !worker->ended) Watch(*worker, sighting, now);
    }
  }
  // Ends that came before the plan, once the workers that can be seen have
  // their places.
  const std::vector<Ending> early = std::move(early_ends_);
  early_ends_.clear();
  for (const Ending& ending : early) OnEnd(ending, now);
  if (phase_ == Phase::kStarting) {
    // A CPU without a worker is settled once the tool has ended, or once a
    // failure report has come for each such CPU from workers (the tool runs
    // on, or exited after waiting for them).
    const auto unseen =
        std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.pid == 0; });
    const bool reported = unseen > 0 && UnexplainedReports() >= unseen && ToolRunsOrExited();
    const bool settled = std::all_of(workers_.begin(), workers_.end(), [&](const Worker& w) {
      if (w.pid == 0) return tool_status_.has_value() || reported;
      return w.ended || w.pinned;
    });
    if (settled || !Loading() || now >= settings_.check_bound) {
      if (Loading()) Check(now);
      if (phase_ == Phase::kStarting) phase_ = Phase::kLoading;
    } else {
      next_look_ = now + look_gap_;
      look_gap_ = std::min<RunClock>(look_gap_ * 2, 32ms);
      return;
    }
  }
  next_look_ = now + settings_.watch_gap;
}

void Supervision::Adopt(const Sighting& sighting, RunClock now) {
  if (sighting.pid == tool_) {
    seen_.push_back(tool_);
    return;
  }
  // Not yet the worker command line: a start caught before its exec.
  if (!sighting.index && sighting.state != 'Z') return;
  seen_.push_back(sighting.pid);
  // A worker goes to the first asked CPU of its index that has none; one
  // seen only after its end, without its arguments, to the first free.
  const auto free = std::find_if(workers_.begin(), workers_.end(), [&](const Worker& w) {
    return w.pid == 0 && (!sighting.index || w.cpu == *sighting.index);
  });
  if (free == workers_.end()) return;
  free->pid = sighting.pid;
  free->start = sighting.started.value_or(now);
  world_.Track(sighting.pid);
}

void Supervision::Watch(Worker& worker, const Sighting& sighting, RunClock now) {
  worker.cpu_seconds = std::max(worker.cpu_seconds, sighting.cpu_seconds);
  if (sighting.state == 'Z') {
    OnEnd({sighting.pid, sighting.end_status, sighting.cpu_seconds}, now);
    return;
  }
  if (!sighting.cpus.empty()) {
    worker.cpus = sighting.cpus;
    worker.pinned = sighting.cpus == std::vector<int>{worker.cpu};
  }
  if (phase_ != Phase::kLoading) return;
  const double at = Seconds(now);
  if (!worker.pinned && !worker.unpinned_named && !worker.named) {
    Name(Unpinned(worker.cpu, at, worker.cpus));
    worker.unpinned_named = true;
  }
  if (sighting.last_cpu >= 0 && sighting.last_cpu != worker.cpu && !worker.elsewhere_named &&
      !worker.named) {
    Name(Elsewhere(worker.cpu, sighting.last_cpu, at));
    worker.elsewhere_named = true;
  }
  if (Stopped(sighting.state)) {
    if (!worker.stopped_since) worker.stopped_since = now;
  } else if (worker.stopped_since) {
    Name(WorkerStopped(worker.cpu, Seconds(*worker.stopped_since),
                       Seconds(now - *worker.stopped_since)));
    worker.stopped_since.reset();
  }
}

void Supervision::Check(RunClock now) {
  (void)now;
  const auto unseen =
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.pid == 0; });
  const bool reported = unseen > 0 && UnexplainedReports() >= unseen && ToolRunsOrExited();
  std::vector<WorkerSight> sights;
  for (const Worker& worker : workers_) {
    WorkerSight sight;
    sight.cpu = worker.cpu;
    if (worker.pid == 0) {
      sight.state = reported ? WorkerSight::State::kReported : WorkerSight::State::kNone;
    } else if (worker.ended) {
      sight.state = WorkerSight::State::kEnded;
      sight.end_status = worker.end_status;
      sight.seconds = Seconds(std::max(worker.end - worker.start, RunClock(0)));
    } else {
      sight.state = worker.pinned ? WorkerSight::State::kPinned : WorkerSight::State::kUnpinned;
      sight.cpus = worker.cpus;
    }
    sights.push_back(sight);
  }
  const CheckResult result = CheckLoad(sights, plan_->allowed, tool_status_);
  report_.Loaded(result.loaded, Unique(plan_->asked), plan_->allowed);
  for (const Fault& fault : result.faults) Name(fault);
  for (const Fault& fault : plan_->not_asked) Name(fault);
  for (Worker& worker : workers_) worker.named = !worker.pinned || worker.ended;
  // The load's window opens: what each CPU delivers is counted from here.
  window_start_ = now;
  machine_at_start_ = world_.ReadMachine();
  for (Worker& worker : workers_) {
    if (worker.pid == 0 || worker.ended || !worker.pinned) continue;
    worker.in_window = true;
    worker.cpu_at_start = worker.cpu_seconds;
    worker.calls_at_start = world_.ReadCalls(worker.pid);
  }
  phase_ = Phase::kLoading;
}

void Supervision::Judge(RunClock now) {
  switch (phase_) {
    case Phase::kStarting:
      if (stop_signal_) BeginEnding(now);
      return;
    case Phase::kLoading:
      if (tool_status_) {
        // A launcher never ends while its workers run; a worker (core I)
        // ends only by a fault. Either way the load is over early.
        if (Loading() && !plan_->tool_is_worker) {
          Name(ToolEnded(*tool_status_, Seconds(tool_ended_at_)));
        }
        BeginEnding(now);
      } else if (stop_signal_ || (Loading() && deadline_ && now >= *deadline_)) {
        BeginEnding(now);
      }
      return;
    case Phase::kEnding:
    case Phase::kKilling:
      if (tool_status_ && !world_.LoadLeft()) {
        phase_ = Phase::kDone;
      } else if (now >= ending_bound_) {
        if (phase_ == Phase::kEnding && StillEnding(now)) {
          // Each process left is ready to run, its SIGINT pending: a machine
          // busy enough to keep it from its CPU is not a process that will
          // not end. Looked at again a second on, within a longer bound.
          ending_bound_ = now + std::chrono::seconds(1);
        } else if (phase_ == Phase::kEnding) {
          KillLeftovers(now);
        } else {
          phase_ = Phase::kDone;  // nothing more can be done
        }
      }
      return;
    case Phase::kDone:
      return;
  }
}

void Supervision::BeginEnding(RunClock now) {
  // The times at the end of the load, before the ending itself adds any.
  if (Loading()) {
    for (const Sighting& sighting : world_.Survey()) {
      Worker* worker = ByPid(sighting.pid);
      if (worker != nullptr && !worker->ended) {
        worker->cpu_seconds = std::max(worker->cpu_seconds, sighting.cpu_seconds);
      }
    }
  }
  for (Worker& worker : workers_) {
    if (worker.pid == 0 || worker.ended) continue;
    worker.end = now;
    if (worker.stopped_since && phase_ == Phase::kLoading) {
      Name(WorkerStopped(worker.cpu, Seconds(*worker.stopped_since), std::nullopt));
    }
    if (worker.in_window) {
      worker.cpu_at_end = worker.cpu_seconds;
      worker.calls_at_end = world_.ReadCalls(worker.pid);
    }
  }
  load_end_ = now;
  if (phase_ == Phase::kLoading && Loading()) JudgeDelivery();
  world_.SignalLoad(SIGINT);
  phase_ = Phase::kEnding;
  phase_since_ = now;
  ending_bound_ = now + settings_.end_bound;
}

void Supervision::KillLeftovers(RunClock now) {
  for (const Sighting& sighting : world_.Survey()) {
    if (sighting.state == 'Z') continue;
    Name(Killed(sighting.pid, sighting.name));
    world_.Kill(sighting.pid);
  }
  world_.SignalLoad(SIGKILL);
  phase_ = Phase::kKilling;
  phase_since_ = now;
  ending_bound_ = now + settings_.end_bound;
}

void Supervision::JudgeDelivery() {
  const MachineReading machine = world_.ReadMachine();
  const double window = Seconds(load_end_ - window_start_);
  std::map<int, platform::CpuTimeSplit> splits;
  if (machine_at_start_.cpus && machine.cpus) {
    splits = platform::CpuTimeBetween(*machine_at_start_.cpus, *machine.cpus);
  }
  // Where the run's quota allows less than a CPU a worker, the share asked
  // of each is of what the quota leaves it.
  std::optional<double> quota_share;
  if (plan_->quota_cpus && !workers_.empty()) {
    const double each = *plan_->quota_cpus / static_cast<double>(workers_.size());
    if (each < 1) quota_share = each * 100;
  }
  const double threshold = settings_.min_share * quota_share.value_or(100) / 100;
  const bool judged = load_end_ - window_start_ >= settings_.judged_window;
  std::map<std::string, std::vector<double>> rates_by_class;
  for (Worker& worker : workers_) {
    if (!worker.in_window || window <= 0) continue;
    const double used = std::max(0.0, worker.cpu_at_end - worker.cpu_at_start);
    worker.share = used / window * 100;
    if (worker.calls_at_start && worker.calls_at_end && used > 0) {
      worker.rate = static_cast<double>(*worker.calls_at_end - *worker.calls_at_start) / used;
    }
    if (!judged) continue;
    if (settings_.min_share > 0 && *worker.share < threshold) {
      const auto split = splits.find(worker.cpu);
      Name(ShareBelow(worker.cpu, *worker.share, threshold, quota_share,
                      split == splits.end()
                          ? std::nullopt
                          : std::optional<platform::CpuTimeSplit>(split->second)));
    }
    if (worker.rate) rates_by_class[ClassOf(worker.cpu)].push_back(*worker.rate);
  }
  // Speed: against the median of the CPUs like it, where there are others.
  if (judged && settings_.min_rate > 0) {
    std::map<std::string, double> medians;
    for (auto& [label, rates] : rates_by_class) {
      if (rates.size() < 2) continue;
      std::sort(rates.begin(), rates.end());
      const size_t middle = rates.size() / 2;
      medians[label] =
          rates.size() % 2 == 1 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
    }
    for (const Worker& worker : workers_) {
      if (!worker.in_window || !worker.rate) continue;
      const auto median = medians.find(ClassOf(worker.cpu));
      if (median == medians.end() || median->second <= 0) continue;
      if (*worker.rate < median->second * settings_.min_rate / 100) {
        Name(Slower(worker.cpu, *worker.rate, median->second, settings_.min_rate));
      }
    }
  }
  // Hardware events: every counter that rose while the load ran.
  for (const platform::EventRise& rise :
       platform::Rises(machine_at_start_.hardware, machine.hardware)) {
    Name(HardwareRise(rise));
  }
  hardware_end_ = machine.hardware;
  throttling_end_ = machine.throttling;
}

std::string Supervision::ClassOf(int cpu) const {
  const auto found = plan_->classes.find(cpu);
  return found == plan_->classes.end() ? std::string() : found->second;
}

void Supervision::Summary() {
  for (const Worker& worker : workers_) {
    if (worker.pid == 0) continue;
    const double seconds = Seconds(std::max(worker.end - worker.start, RunClock(0)));
    const double share =
        worker.share.value_or(seconds > 0 ? worker.cpu_seconds / seconds * 100 : 0);
    std::string end = "with the load";
    if (worker.named && worker.ended && worker.end_status) {
      end = HowItEnded(*worker.end_status);
    } else if (worker.named && worker.ended) {
      end = "early";
    }
    report_.Worker({worker.cpu, worker.pid, seconds, share, worker.rate, end});
  }
  if (Loading() && plan_->quota_cpus) {
    std::optional<uint64_t> periods, throttled;
    std::optional<double> seconds;
    if (machine_at_start_.throttling && throttling_end_) {
      const platform::CpuThrottling rise =
          platform::ThrottlingBetween(*machine_at_start_.throttling, *throttling_end_);
      periods = rise.periods;
      throttled = rise.throttled;
      seconds = rise.throttled_seconds;
    }
    report_.Quota(*plan_->quota_cpus, periods, throttled, seconds);
  }
  if (Loading() && hardware_end_) {
    std::vector<std::string> watched, missing;
    for (int source = 0; source <= static_cast<int>(platform::EventSource::kUncorrectedMemory);
         ++source) {
      const auto kind = static_cast<platform::EventSource>(source);
      const bool there = machine_at_start_.hardware.available.count(kind) != 0 &&
                         hardware_end_->available.count(kind) != 0;
      (there ? watched : missing).push_back(std::string(platform::EventSourceName(kind)));
    }
    report_.Hardware(watched, missing);
  }
}

int Supervision::Verdict(RunClock now) {
  if (!Loading() && !stop_signal_) {
    // A refusal or an empty load: the tool's own status, unless it ended
    // some other way than an exit.
    const int status = tool_status_.value_or(0);
    if (plan_ && plan_->kind == Planned::Kind::kNothing && WIFEXITED(status)) {
      report_.Refused({WEXITSTATUS(status), Seconds(now), std::nullopt});
      return WEXITSTATUS(status);
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      Name(ToolEnded(status, Seconds(tool_ended_at_)));
    }
  }
  Summary();
  if (stop_signal_) {
    const int status = kSignalStatusBase + *stop_signal_;
    report_.Stopped({status, Seconds(load_end_ > RunClock(0) ? load_end_ : now), stop_signal_},
                    settings_.seconds);
    return status;
  }
  const int status = report_.faults() > 0 ? kLoadFaultStatus : 0;
  report_.Verdict({status, Seconds(now), std::nullopt});
  return status;
}

std::ptrdiff_t Supervision::UnexplainedReports() const {
  // A worker seen to end by SIGABRT (or in a way not known) wrote one of
  // the reports itself.
  const auto explained = std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) {
    return w.pid != 0 && w.ended &&
           (!w.end_status || (WIFSIGNALED(*w.end_status) && WTERMSIG(*w.end_status) == SIGABRT));
  });
  return reports_ - explained;
}

bool Supervision::StillEnding(RunClock now) {
  if (now - phase_since_ >= settings_.end_bound * 6) return false;
  const std::vector<Sighting> left = world_.Survey();
  // The tool waits for its workers meanwhile.
  return std::all_of(left.begin(), left.end(), [this](const Sighting& s) {
    return s.state == 'R' || s.state == 'Z' || (s.pid == tool_ && s.state == 'S');
  });
}

bool Supervision::ToolRunsOrExited() const {
  // A launcher that ended by a signal may have written a report of its own.
  return !tool_status_ || WIFEXITED(*tool_status_);
}

Supervision::Worker* Supervision::ByPid(pid_t pid) {
  for (Worker& worker : workers_) {
    if (worker.pid == pid && pid != 0) return &worker;
  }
  return nullptr;
}

void Supervision::Name(const Fault& fault) { report_.Fault(fault.kind, fault.cpu, fault.text); }

}  // namespace hestrovane::runner
