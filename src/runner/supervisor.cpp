// One run: the state the tool must start with, checked and set aside; the
// tool started in its own process group with a guard beside it; the
// supervision; and the runner's own end, by the signal that stopped the
// run where one did. From the tool's start on, nothing leaves this
// function, not even an error, without the load ended first.
#include "runner/supervisor.h"

#include <signal.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.h"
#include "platform/bounded_file.h"
#include "platform/cgroup_limit.h"
#include "platform/cpu_classes.h"
#include "platform/cpu_list.h"
#include "platform/line_output.h"
#include "platform/locale_rules.h"
#include "platform/process_info.h"
#include "platform/processor_count.h"
#include "platform/run_cpus.h"
#include "platform/run_events.h"
#include "platform/tool_process.h"
#include "platform/worker_lookup.h"
#include "runner/line_writer.h"
#include "runner/load_check.h"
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

// The text between the first quote and `end` of a tool line, or nullopt
// when the line does not start with `start`.
std::optional<std::string> Quoted(const std::string& line, std::string_view start,
                                  std::string_view end) {
  if (!line.starts_with(start) || !line.ends_with(end)) return std::nullopt;
  return line.substr(start.size(), line.size() - start.size() - end.size());
}

// What the user named that the tool will not load, from its own lines.
std::vector<Fault> NotAskedOf(const Plan& plan, const std::vector<std::string>& command,
                              int32_t processor_count, const std::vector<int>& allowed) {
  std::vector<Fault> faults;
  const std::string lowered = "The number exceeds the system core limit, use \"" +
                              std::to_string(processor_count) + "\" instead of \"";
  for (const std::string& line : plan.lines) {
    if (const auto named = Quoted(line, "Unknown core number \"", "\", ignore it.")) {
      faults.push_back(NamedNotAnIndex(*named, processor_count));
    } else if (const auto asked = Quoted(line, lowered, "\".")) {
      faults.push_back(CountLowered(std::atoi(asked->c_str()), processor_count));
    }
  }
  // count all: every CPU the run may use is asked, whatever the tool counts.
  const bool all = plan.action == Plan::Action::kRunCount && command.size() == 2 &&
                   std::any_of(command[1].begin(), command[1].end(), [](char c) {
                     return !(c >= '0' && c <= '9') && c != ' ' && c != '+' && c != '-' &&
                            !(c >= '\t' && c <= '\r');
                   });
  // Where the control group's quota is what holds the count down, the run
  // takes all the CPU time it may have with fewer CPUs than it may run on.
  const std::optional<uint32_t> quota = platform::CgroupCpuLimit("");
  const bool held_by_quota = quota && static_cast<int64_t>(processor_count) >= int64_t{*quota};
  if (all && !held_by_quota) {
    for (const int cpu : allowed) {
      if (cpu >= plan.count) faults.push_back(LeftOutByCountAll(cpu, processor_count));
    }
  }
  return faults;
}

// CPUs compare for speed with those of their own kind that have as many of
// their hardware siblings loaded: two workers on one core share it.
std::map<int, std::string> ClassesOf(const std::vector<int>& asked) {
  std::vector<int> cpus = asked;
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  std::map<int, std::string> classes = platform::CpuClasses("", cpus);
  for (const int cpu : cpus) {
    const std::string path =
        "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list";
    const std::optional<std::string> text = platform::ReadBoundedFile(path, 4096);
    if (!text) continue;
    const std::optional<std::vector<int>> siblings =
        platform::ParseCpuList(std::string_view(*text).substr(0, text->find('\n')));
    if (!siblings) continue;
    const auto loaded = std::count_if(siblings->begin(), siblings->end(), [&](int sibling) {
      return std::binary_search(cpus.begin(), cpus.end(), sibling);
    });
    classes[cpu] += " with " + std::to_string(loaded) + " of its " +
                    std::to_string(siblings->size()) + " threads loaded";
  }
  return classes;
}

Planned PlanOf(const std::vector<std::string>& command) {
  Program::Arguments args;
  for (const std::string& arg : command) args.push_back(platform::DecodeUtf8(arg));
  const int32_t processor_count = platform::ProcessorCount();
  const Plan plan = PlanCommand(args, processor_count, platform::LocaleRules::User());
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
  if (planned.kind == Planned::Kind::kLoad) {
    planned.not_asked = NotAskedOf(plan, command, processor_count, planned.allowed);
    planned.classes = ClassesOf(planned.asked);
    if (const auto group = platform::CgroupCpuDirectory("")) {
      planned.quota_cpus = platform::CpuQuotaIn(*group);
    }
  }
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

RunStart StartOf(const Options& options, std::time_t started_at) {
  RunStart start;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) start.host = host;
  std::tm utc = {};
  gmtime_r(&started_at, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  start.started = stamp;
  start.seconds_asked = options.seconds;
  start.command = options.command;
  start.version = HESTROVANE_VERSION;
  start.icu_version = U_ICU_VERSION;
  return start;
}

}  // namespace

int Supervise(const Options& options) {
  const std::time_t started_at = std::time(nullptr);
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
  // With --json, standard output holds only JSON: the tool's own lines come
  // through a pipe and become records.
  int out_read = -1, out_write = -1;
  if (options.json && !platform::OpenOutputPipe(out_read, out_write)) {
    return CannotRun("cannot make a pipe for the tool's output");
  }
  state.stdout_fd = out_write;
  // Opened before the guard is, so that it watches this process from its start.
  const int own_handle = platform::OpenProcessHandle(getpid());
  std::vector<std::string> argv = {platform::kWorkerFileName};
  argv.insert(argv.end(), options.command.begin(), options.command.end());
  // The writer thread is made before the tool starts, as the pipes are: a
  // task limit that leaves it no room refuses the run here, with no load
  // started, rather than once workers have taken the room.
  std::optional<LineWriter> writer(std::in_place);
  const platform::ToolStart start = platform::StartInOwnGroup(tool_path, argv, err_write, state);
  platform::CloseDescriptor(err_write);
  platform::CloseDescriptor(out_write);
  if (start.pid < 0) {
    platform::CloseDescriptor(err_read);
    platform::CloseDescriptor(out_read);
    platform::CloseDescriptor(own_handle);
    return CannotRun("cannot run " + tool_path + ": " + std::strerror(start.error));
  }
  const pid_t guard = platform::StartGuard(start.pid, own_handle);
  platform::CloseDescriptor(own_handle);
  RunEnder ender(start.pid, guard);
  world.Attach(start.pid, guard, err_read, out_read);
  std::optional<int> stop_signal;
  int status = 0;
  {
    Report report(*writer, options.json);
    SupervisionSettings settings;
    settings.seconds = options.seconds;
    settings.min_share = options.min_share;
    settings.min_rate = options.min_rate;
    const std::function<Planned()> plan = [&options] { return PlanOf(options.command); };
    Supervision supervision(world, report, start.pid, plan, settings);
    if (options.json) supervision.SetStart(StartOf(options, started_at));
    status = supervision.Run();
    stop_signal = supervision.stop_signal();
  }
  writer.reset();  // every line written
  ender.Finished();
  if (stop_signal) {
    platform::EndGuard(guard);
    platform::EndBySignal(*stop_signal);
  }
  return status;  // PID 1, which no signal of its own ends, gives 128 + N
}

}  // namespace hestrovane::runner
