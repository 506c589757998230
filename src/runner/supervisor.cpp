// One run: the state the tool must start with, checked and set aside; the
// tool started in its own process group with a guard beside it; the
// supervision; and the runner's own end, by the signal that stopped the
// run where one did. From the tool's start on, nothing leaves this
// function, not even an error, without the load ended first.
#include "runner/supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
#include "runner/line_writer.h"
#include "runner/process_world.h"
#include "runner/report.h"
#include "runner/statuses.h"
#include "runner/supervision.h"

namespace hestrovane::runner {
namespace {

constexpr const char* kProc = "/proc";

// The runner's own descriptors besides one handle per worker: the standard
// three, signals, epoll, the tool's standard error, its own handle, and a
// few that the C++ library and the start pipes take.
constexpr size_t kFixedDescriptors = 16;

// Every signal whose default action ends a process and that can be caught:
// each ends the load before the runner ends by it. SIGTSTP pauses the load
// with the runner, SIGCONT tells it was stopped, SIGTTOU is held so that a
// terminal's `tostop` never stops its writes, SIGCHLD wakes it for an end.
std::vector<int> CaughtSignals() {
  std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGCHLD,   SIGUSR1, SIGUSR2,
                              SIGALRM,   SIGPWR,  SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                              SIGSTKFLT, SIGSYS,  SIGTRAP, SIGSEGV, SIGBUS,    SIGILL,  SIGFPE,
                              SIGABRT,   SIGTSTP, SIGTTOU, SIGCONT};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

Planned PlanOf(const std::vector<std::string>& command) {
  Program::Arguments args;
  for (const std::string& arg : command) args.push_back(platform::DecodeUtf8(arg));
  const Plan plan = PlanCommand(args, platform::ProcessorCount(), platform::LocaleRules::User());
  Planned planned;
  switch (plan.action) {
    case Plan::Action::kRunCore:
      planned.asked.push_back(plan.core);
      planned.tool_is_worker = true;
      break;
    case Plan::Action::kRunCount:
      for (int32_t cpu = 0; cpu < plan.count; ++cpu) planned.asked.push_back(cpu);
      break;
    case Plan::Action::kRunCores:
      planned.asked.assign(plan.cores.begin(), plan.cores.end());
      break;
    case Plan::Action::kReturn:
      break;
  }
  planned.kind = plan.action == Plan::Action::kReturn ? Planned::Kind::kNothing
                 : planned.asked.empty()              ? Planned::Kind::kEmpty
                                                      : Planned::Kind::kLoad;
  planned.allowed = platform::RunCpus("");
  return planned;
}

// The most workers the command can start, known without planning it: a
// count is at most the CPUs of the affinity mask, a list at most its length.
size_t MostWorkers(const std::vector<std::string>& command) {
  return std::max(platform::OwnAffinityCpus().size(), command.size());
}

int CannotRun(const std::string& why) {
  try {
    platform::WriteLineTo(STDERR_FILENO, "hestrovane-run: " + why);
  } catch (const std::exception&) {
    // Standard error itself is gone; the status still tells.
  }
  return kCannotRunStatus;
}

// The load and the guard, ended however the runner leaves.
class RunEnder {
 public:
  RunEnder(pid_t tool, pid_t guard) : tool_(tool), guard_(guard) {}
  ~RunEnder() {
    if (!finished_) platform::SendToGroup(tool_, SIGKILL);
    platform::EndGuard(guard_);
  }
  RunEnder(const RunEnder&) = delete;
  RunEnder& operator=(const RunEnder&) = delete;
  void Finished() { finished_ = true; }

 private:
  pid_t tool_;
  pid_t guard_;
  bool finished_ = false;
};

}  // namespace

int Supervise(const Options& options) {
  platform::StartState state = {};
  state.closed = platform::OpenMissingStandardDescriptors();
  // With a /proc of another PID namespace (unshare -fp without a /proc of
  // its own), every reading would be of some other process.
  const std::optional<pid_t> self = platform::ProcSelfPid(kProc);
  if (!self) return CannotRun("no /proc here: the run cannot be watched");
  if (*self != getpid()) {
    return CannotRun("/proc is another PID namespace's (it shows this process as " +
                     std::to_string(*self) + ", not " + std::to_string(getpid()) +
                     "): give the run a /proc of its own (unshare --mount-proc)");
  }
  platform::SignalChannel signals(CaughtSignals());
  state.mask = signals.Original();
  state.ignored = signals.IgnoredAtStart();
  // Every worker's end reaches the runner, whatever becomes of the launcher.
  platform::BecomeChildSubreaper();
  const size_t needed = kFixedDescriptors + MostWorkers(options.command);
  bool enough = true;
  rlimit open_files = {};
  state.open_files = platform::RaiseOpenFileLimit(needed, enough, open_files);
  if (!enough) {
    return CannotRun("this run needs " + std::to_string(needed) +
                     " open descriptors, and their limit is " +
                     std::to_string(open_files.rlim_max) + " (ulimit -n)");
  }
  ProcessWorld world(kProc, signals);
  const std::string tool_path = platform::BesideOwnExecutable(platform::kWorkerFileName);
  int err_read = -1, err_write = -1;
  if (tool_path.empty() || !platform::OpenOutputPipe(err_read, err_write)) {
    return CannotRun("cannot find the tool beside itself");
  }
  // Opened before the guard is, so that it watches this process from its start.
  const int own_handle = platform::OpenProcessHandle(getpid());
  std::vector<std::string> argv = {platform::kWorkerFileName};
  argv.insert(argv.end(), options.command.begin(), options.command.end());
  const platform::ToolStart start = platform::StartInOwnGroup(tool_path, argv, err_write, state);
  platform::CloseDescriptor(err_write);
  if (start.pid < 0) {
    platform::CloseDescriptor(err_read);
    platform::CloseDescriptor(own_handle);
    return CannotRun("cannot run " + tool_path + ": " + std::strerror(start.error));
  }
  const pid_t guard = platform::StartGuard(start.pid, own_handle);
  platform::CloseDescriptor(own_handle);
  RunEnder ender(start.pid, guard);
  world.Attach(start.pid, guard, err_read);
  std::optional<int> stop_signal;
  int status = 0;
  {
    LineWriter writer;
    Report report(writer, options.json);
    SupervisionSettings settings;
    settings.seconds = options.seconds;
    Supervision supervision(
        world, report, start.pid, [&options] { return PlanOf(options.command); }, settings);
    status = supervision.Run();
    stop_signal = supervision.stop_signal();
  }  // every line written
  ender.Finished();
  if (stop_signal) {
    platform::EndGuard(guard);
    platform::EndBySignal(*stop_signal);
  }
  return status;  // PID 1, which no signal of its own ends, gives 128 + N
}

}  // namespace hestrovane::runner
