// The supervision's rules as a table: each row scripts what happens to a
// run (workers that come up, end, move, stop; signals; a runner stopped
// while things happen; the tool's failure reports) in a world of fake
// processes and a fake clock, and says which faults, lines and status the
// supervision must give. Nothing real runs, so orders that are races with
// real processes are plain rows here.

#include "runner/supervision.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "runner/run_world.h"
#include "support/case_name.h"

namespace hestrovane::runner {
namespace {

using namespace std::chrono_literals;

// Worker pids start at 101 by default, so the launcher sorts first in the process map and cannot
// clash with them.
constexpr pid_t kTool = 100;

int Signalled(int signal) { return signal; }    // a wait status for a death by `signal`
// The refusal row shows the way back: its launcher ends with Exited(253) and the run must return
// 253.
int Exited(int status) { return status << 8; }  // a wait status for exit(status)

// The defaults describe the launcher: running, with no index, no CPU list and no CPU time.
// StartWorker fills in what makes a process a worker.
struct FakeProcess {
  std::optional<int> index;  // its worker command line's CPU; none for the launcher
  // The state letters follow Linux's /proc: R runs, T is stopped, Z has ended but is not yet
  // collected.
  char state = 'R';
  std::vector<int> cpus;
  // -1 means that no CPU is known, as for a worker that may run on several.
  int last_cpu = -1;
  double cpu_seconds = 0;
  RunClock started{};
  bool alive = true;
  bool ignores_sigint = false;
  RunClock takes_sigint_after{};  // a busy machine keeps it from its CPU that long
  std::optional<int> end_status;
  double share = 1;                 // of its CPU it gets while it runs
  double turns_per_second = 2.0e6;  // its speed: loop turns per CPU-second
};

class FakeWorld;
using Action = std::function<void(FakeWorld&)>;
// Times count from the start of the run, where the fake clock stands at zero.
struct Step {
  RunClock at;
  Action act;
};

// A run's processes and clock, moved on by the script's steps whenever the
// supervision waits.
class FakeWorld : public RunWorld {
 public:
  // The sort is stable so that steps of the same time run in the order written, as where a
  // worker's end and its failure report both fall at 2 ms.
  explicit FakeWorld(std::vector<Step> script) : script_(std::move(script)) {
    std::stable_sort(script_.begin(), script_.end(),
                     [](const Step& a, const Step& b) { return a.at < b.at; });
    processes_[kTool] = FakeProcess{};
  }

  // Time moves only in AdvanceTo, so the supervision's own work takes no time and a row gives the
  // same result on each run.
  RunClock Now() override { return now_; }

  // Runs the script's steps up to the wake time and returns as soon as something is pending, else
  // at the timeout with nothing gathered. Steps that queue nothing, such as a worker's start, do
  // not wake the supervision.
  Gathered Wait(RunClock until) override {
    for (;;) {
      // A stopped runner wakes only once continued, whatever its timeout,
      // and sleeps through whatever happens meanwhile.
      if (Pending() && now_ >= frozen_until_) break;
      // With the runner stopped at 1 s until 5 s, a wait meant to end at 2 s lasts to 5 s. A
      // worker's end at 1.5 s is queued on the way, but the check above holds it back until the
      // clock reaches 5 s.
      const RunClock wake = std::max(until, frozen_until_);
      if (next_ < script_.size() && script_[next_].at <= wake) {
        // A step may already be overdue, since PauseSelf moves the clock without running steps.
        // The max keeps the clock from going backwards.
        AdvanceTo(std::max(now_, script_[next_].at));
        script_[next_++].act(*this);
        continue;
      }
      // A timeout that has already passed returns at once and leaves the clock where it is.
      AdvanceTo(std::max(now_, wake));
      // A supervision that never ends its run is stopped here, so that its
      // row fails instead of hanging.
      if (now_ > 1h && !bounded_) {
        bounded_ = true;
        pending_.signals.push_back(SIGTERM);
      }
      break;
    }
    // Hands over everything queued and starts afresh, so an event is delivered once. The explicit
    // reset is needed because a moved-from object has no guaranteed content.
    Gathered gathered = std::move(pending_);
    pending_ = Gathered{};
    return gathered;
  }

  // Gives a picture of the processes at the current time, in pid order, with the launcher among
  // them as the entry without an index.
  std::vector<Sighting> Survey() override {
    ++surveys_;
    std::vector<Sighting> sightings;
    for (const auto& [pid, process] : processes_) {
      // End leaves the state letter alone, so an ended process vanishes from the survey at once
      // and is known through Gathered alone, unless its state was set to Z.
      if (!process.alive && process.state != 'Z') continue;
      Sighting sighting;
      sighting.pid = pid;
      sighting.state = process.state;
      sighting.index = process.index;
      sighting.cpus = process.cpus;
      sighting.last_cpu = process.last_cpu;
      sighting.cpu_seconds = process.cpu_seconds;
      sighting.started = process.started;
      sighting.end_status = process.end_status;
      sighting.name = "Hestrovane";
      sightings.push_back(sighting);
    }
    return sightings;
  }

  void Track(pid_t pid) override { tracked_.push_back(pid); }

  // Reaches every live process, the launcher included. End only marks a process and never erases
  // it, so the loop may call it while walking the map.
  void SignalLoad(int signal) override {
    sent_.push_back(signal);
    for (auto& [pid, process] : processes_) {
      if (!process.alive) continue;
      if (signal == SIGSTOP) process.state = 'T';
      if (signal == SIGCONT) process.state = 'R';
      // SIGKILL ends a stopped process, SIGINT does not. That is how a worker left in state T
      // survives the SIGINT and makes the supervision go on to SIGKILL.
      const bool ends = signal == SIGKILL ||
                        (signal == SIGINT && !process.ignores_sigint && process.state != 'T');
      if (ends && signal == SIGINT && process.takes_sigint_after > RunClock(0)) {
        // The process stays alive and keeps using its CPU until the delayed end comes up as a
        // script step.
        Later(now_ + process.takes_sigint_after, pid);
      } else if (ends) {
        End(pid, Signalled(signal));
      }
    }
  }

  // Ends one process by pid. It does not enter sent_, so a row's list of signals holds what went
  // to the whole load.
  void Kill(pid_t pid) override {
    killed_.push_back(pid);
    End(pid, Signalled(SIGKILL));
  }

  // The clock jumps by the pause without running steps; those that fell due run at the next Wait.
  // A SIGTSTP at 2 s with a pause of 3 s resumes at 5 s, which the row expects as "paused at 2.0 s
  // for 3.0 s".
  void PauseSelf() override {
    AdvanceTo(now_ + pause_);
    pending_.signals.push_back(SIGCONT);  // the shell's fg
  }

  // Counts the launcher too, so a run must end it as well as its workers.
  bool LoadLeft() override {
    return std::any_of(processes_.begin(), processes_.end(),
                       [](const auto& entry) { return entry.second.alive; });
  }

  // Each CPU's accounting: its pinned workers' time and what other tasks
  // take of it are busy, the rest idle; the hardware counters as set.
  MachineReading ReadMachine() override {
    // Counters run from clock zero, and the share others take is applied to that whole time, not
    // from the step that set it. Rows therefore set it 2 ms in, where the difference vanishes in
    // rounding.
    const double elapsed = std::chrono::duration<double>(now_).count();
    platform::CpuAccounting cpus;
    // CPUs 0 to 3 are the ones LoadOf allows; a row that uses a higher CPU needs this bound
    // raised.
    for (int cpu = 0; cpu < 4; ++cpu) {
      double busy = others_[cpu] * elapsed;
      for (const auto& [pid, process] : processes_) {
        // A worker counts here only if its list is exactly this CPU; one that may run on several
        // adds to none.
        if (process.cpus == std::vector<int>{cpu}) busy += process.cpu_seconds;
      }
      platform::CpuTicks ticks;
      // A hundred ticks stand for one second. A worker at 0.3 beside others at 0.7 gives about 500
      // busy ticks after 5 s and no idle ones.
      ticks.user = static_cast<uint64_t>(busy * 100);
      // Busy time can slightly exceed the elapsed time: a worker that ran at full share from 1 ms
      // to 2 ms and then at 0.3 has 1.5004 s at 5 s, and others add 3.5 s. Converting the negative
      // rest to an unsigned type would be undefined, hence the max.
      ticks.idle = static_cast<uint64_t>(std::max(0.0, elapsed - busy) * 100);
      cpus[cpu] = ticks;
    }
    return {cpus, hardware_, platform::CpuThrottling{}};
  }
  std::optional<uint64_t> ReadCalls(pid_t pid) override {
    const FakeProcess& process = processes_[pid];
    // Two CPU-seconds at the default speed make 4000000 turns. The speed applies to all time so
    // far, so changing it also changes turns already counted; rows set it just after the start.
    return static_cast<uint64_t>(process.cpu_seconds * process.turns_per_second);
  }

  // ---- what the script does
  void StartWorker(pid_t pid, int index, std::vector<int> cpus) {
    FakeProcess process;
    process.index = index;
    process.cpus = std::move(cpus);
    // A pinned worker is taken to have run on its one CPU, so it raises no fault until a step
    // moves it.
    process.last_cpu = process.cpus.size() == 1 ? process.cpus[0] : -1;
    process.started = now_;
    processes_[pid] = process;
  }
  void End(pid_t pid, int status) {
    // An unknown pid is added here as a live process and then ended. EndOf(103, ...) relies on
    // this to report the end of a worker that no survey ever showed.
    FakeProcess& process = processes_[pid];
    // The first end wins: a worker that crashed keeps that status and is reported once, whatever
    // is sent later.
    if (!process.alive) return;
    process.alive = false;
    process.end_status = status;
    // The CPU time goes along because a survey no longer shows the process.
    pending_.ends.push_back({pid, status, process.cpu_seconds});
  }
  void Signal(int signal) { pending_.signals.push_back(signal); }
  // Appends, so writes that fall between two waits arrive as one piece, as they could from a pipe.
  void ToolErrors(const std::string& bytes) { pending_.tool_errors += bytes; }
  void StopRunnerUntil(RunClock until) { frozen_until_ = until; }
  FakeProcess& Process(pid_t pid) { return processes_[pid]; }
  void SetPause(RunClock pause) { pause_ = pause; }
  void OthersTake(int cpu, double share) { others_[cpu] = share; }
  // Gives the counters themselves, so that a step can change them in place; the next ReadMachine
  // returns the new values.
  platform::HardwareEvents& Hardware() { return hardware_; }

  const std::vector<int>& sent() const { return sent_; }
  const std::vector<pid_t>& killed() const { return killed_; }

 private:
  // Process `pid` ends by SIGINT at `at`, a step of the script.
  void Later(RunClock at, pid_t pid) {
    // Searches only the steps not yet run and goes behind those of the same time, so the script
    // stays sorted and next_ stays right.
    const auto place =
        std::upper_bound(script_.begin() + static_cast<std::ptrdiff_t>(next_), script_.end(), at,
                         [](RunClock time, const Step& step) { return time < step.at; });
    // The insertion may move the whole vector, which is why the place in the script is kept as an
    // index and not as an iterator.
    script_.insert(place, Step{at, [pid](FakeWorld& world) { world.End(pid, Signalled(SIGINT)); }});
  }

  // The clock moves on, and every process that runs gets its share of it.
  void AdvanceTo(RunClock to) {
    // Credits the time since the last move before the clock changes. Because Wait stops at each
    // step, a new share or state counts from the time of its step.
    const double seconds = std::chrono::duration<double>(to - now_).count();
    for (auto& [pid, process] : processes_) {
      // The launcher has no index and uses no CPU time here, and a stopped process gets none while
      // others go on.
      if (process.alive && process.state != 'T' && process.index) {
        process.cpu_seconds += seconds * process.share;
      }
    }
    now_ = to;
  }

  // What wakes a waiting runner: an end, a signal or bytes on the tool's standard error. Changes
  // to a process are left for the next survey to find.
  bool Pending() const {
    return !pending_.ends.empty() || !pending_.signals.empty() || !pending_.tool_errors.empty();
  }

  std::vector<Step> script_;
  // The first step not yet run; everything before it is done.
  size_t next_ = 0;
  RunClock now_{};
  // Zero means not stopped, since the clock never lies before it.
  RunClock frozen_until_{};
  RunClock pause_{};
  std::map<pid_t, FakeProcess> processes_;
  std::map<int, double> others_;  // the share of each CPU that other tasks take
  platform::HardwareEvents hardware_;
  Gathered pending_;
  std::vector<int> sent_;
  std::vector<pid_t> killed_;
  std::vector<pid_t> tracked_;
  int surveys_ = 0;
  bool bounded_ = false;
};

// Every line the supervision wrote, in order, standard error's marked.
class RecordingSink : public LineSink {
 public:
  void Out(std::string line) override { lines.push_back(std::move(line)); }
  // The mark keeps both streams in one ordered list while a failure still shows which one a line
  // went to.
  void Err(std::string line) override { lines.push_back("2> " + std::move(line)); }
  // Kept apart from the lines, so that the tool's raw bytes cannot be mistaken for a line of the
  // report.
  void ErrBytes(std::string bytes) override { passed.push_back(std::move(bytes)); }
  std::vector<std::string> lines;
  std::vector<std::string> passed;  // the tool's own standard error
};

// ---- the script's steps

Step At(RunClock at, Action act) { return {at, std::move(act)}; }
// Gives pids upwards from first in the order listed, each worker pinned to its own CPU:
// Workers({0, 1}) makes 101 for CPU 0 and 102 for CPU 1. The list is captured by value because the
// action runs long after this call returns.
Action Workers(std::vector<int> cpus, pid_t first = 101) {
  return [cpus, first](FakeWorld& world) {
    pid_t pid = first;
    for (const int cpu : cpus) world.StartWorker(pid++, cpu, {cpu});
  };
}
Action EndOf(pid_t pid, int status) {
  return [pid, status](FakeWorld& world) { world.End(pid, status); };
}
Action SignalRunner(int signal) {
  return [signal](FakeWorld& world) { world.Signal(signal); };
}
// The base of the steps that alter a process quietly: it queues no event, so the supervision can
// learn of the change only by looking.
Action Change(pid_t pid, std::function<void(FakeProcess&)> change) {
  return [pid, change](FakeWorld& world) { change(world.Process(pid)); };
}

// A worker of index `index` that may run on `cpus`.
Action WorkerOn(pid_t pid, int index, std::vector<int> cpus) {
  return [pid, index, cpus](FakeWorld& world) { world.StartWorker(pid, index, cpus); };
}
// Bytes that the tool writes to standard error.
Action Writes(std::string bytes) {
  return [bytes](FakeWorld& world) { world.ToolErrors(bytes); };
}
// The runner stopped until `until`, as by SIGSTOP, whatever happens meanwhile.
Action StopRunnerUntil(RunClock until) {
  return [until](FakeWorld& world) { world.StopRunnerUntil(until); };
}
// Changes where the worker may run but not where it last ran, so it shows as unpinned. A change at
// 2.5 s is reported at 3.0 s, when it is next seen.
Action MayRunOn(pid_t pid, std::vector<int> cpus) {
  return Change(pid, [cpus](FakeProcess& p) { p.cpus = cpus; });
}
// The opposite case: the allowed list still names the worker's own CPU while it was last seen on
// another, which must give kElsewhere and not kUnpinned.
Action RanOn(pid_t pid, int cpu) {
  return Change(pid, [cpu](FakeProcess& p) { p.last_cpu = cpu; });
}
Action InState(pid_t pid, char state) {
  return Change(pid, [state](FakeProcess& p) { p.state = state; });
}
// With 12 s of delay the row still expects no kill and no fault, since the worker goes on taking
// CPU time and ends by itself.
Action TakesSigintAfter(pid_t pid, RunClock delay) {
  return Change(pid, [delay](FakeProcess& p) { p.takes_sigint_after = delay; });
}
// Such a process can be ended only by SIGKILL, so its row expects both signals and a kKilled
// fault.
Action IgnoresSigint(pid_t pid) {
  return Change(pid, [](FakeProcess& p) { p.ignores_sigint = true; });
}

// CPUs 0 to 3 are allowed whatever is asked, which leaves room for a worker to stray to a CPU that
// the run may use.
Planned LoadOf(std::vector<int> asked) {
  Planned plan;
  plan.kind = Planned::Kind::kLoad;
  plan.asked = std::move(asked);
  plan.allowed = {0, 1, 2, 3};
  return plan;
}

Planned EmptyLoad() {
  Planned plan;
  plan.kind = Planned::Kind::kEmpty;
  plan.allowed = {0, 1};
  return plan;
}

// Rows fill the fields by position. The pause comes last with a default, so that only the Ctrl-Z
// row has to give it.
struct Row {
  std::string name;
  // Empty means a run without a deadline, which needs a signal in its script to end.
  std::optional<double> seconds;
  Planned plan;
  std::vector<Step> script;
  int status;
  std::vector<FaultKind> faults;  // in the order named
  std::vector<std::string> says;  // each a part of some line
  std::optional<int> stop_signal;
  // The exact list and order: a clean run has SIGINT alone, and one with leftovers has SIGKILL
  // after it.
  std::vector<int> sent;  // signals to the load, in order
  RunClock pause = 0s;
};

// A worker that gets `share` of its CPU, another task taking the rest.
Action Starved(pid_t pid, int cpu, double share) {
  // The two shares add up to the whole CPU, so nothing is left idle and the fault text can put the
  // loss down to other tasks.
  return [pid, cpu, share](FakeWorld& world) {
    world.Process(pid).share = share;
    world.OthersTake(cpu, 1 - share);
  };
}
// Lowers the turns without touching the CPU time, so a slow CPU is told from a starved one. At
// 1.0e6 beside two workers at 2.0e6 the median is 2.0e6, and 50 % is below the 80 % bound.
Action Speed(pid_t pid, double turns_per_second) {
  return [pid, turns_per_second](FakeWorld& world) {
    world.Process(pid).turns_per_second = turns_per_second;
  };
}
// Sets the counter's absolute value and marks its source as available. A value of 4 at the start
// and 6 later must be reported as a rise of 2, so counts from before the run are not blamed on it.
Action Counter(platform::EventSource source, int cpu, uint64_t count) {
  return [source, cpu, count](FakeWorld& world) {
    world.Hardware().available.insert(source);
    world.Hardware().counts[{source, cpu, ""}] = count;
  };
}

// Takes the plan by value and returns it, as the two helpers below do, so that a row can wrap them
// around LoadOf. With CPU 2 alone in its class, its lower speed has no like to be compared with.
Planned WithClasses(Planned plan, std::map<int, std::string> classes) {
  plan.classes = std::move(classes);
  return plan;
}
// A quota of 1.5 CPUs over two workers leaves each 75 %, and 90 % of that is 67.5 %. A worker at
// 75 % therefore passes and one at 60 % is a fault.
Planned WithQuota(Planned plan, double cpus) {
  plan.quota_cpus = cpus;
  return plan;
}
Planned NotAsked(Planned plan, Fault fault) {
  plan.not_asked.push_back(std::move(fault));
  return plan;
}

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// Reads the kinds back out of the JSON lines in the order written, so rows check what a reader of
// the output would see and not the supervision's inner state.
std::vector<FaultKind> FaultsOf(const std::vector<std::string>& lines) {
  std::vector<FaultKind> kinds;
  for (const std::string& line : lines) {
    const size_t at = line.find("\"kind\":\"");
    if (line.find("\"event\":\"fault\"") == std::string::npos || at == std::string::npos) continue;
    // The key with its quotes and colon is 8 characters long, so the name starts at at + 8 and
    // runs to the next quote.
    const std::string name = line.substr(at + 8, line.find('"', at + 8) - at - 8);
    // Walks the kinds by number and ends at kHardware, so a kind numbered above it would not be
    // found.
    for (int kind = 0; kind <= static_cast<int>(FaultKind::kHardware); ++kind) {
      if (FaultKindName(static_cast<FaultKind>(kind)) == name) {
        kinds.push_back(static_cast<FaultKind>(kind));
      }
    }
  }
  return kinds;
}

class Supervise : public testing::TestWithParam<Row> {};

// Runs the row's script to its end in a fresh world, then compares status, fault kinds, texts,
// stop signal and the signals sent. These are EXPECTs, so one run shows all that differs.
TEST_P(Supervise, GivesTheFaultsLinesAndStatusOfItsRow) {
  const Row& row = GetParam();
  FakeWorld world(row.script);
  world.SetPause(row.pause);
  // JSON, whose lines name each fault's kind; the texts are the same.
  RecordingSink sink;
  Report report(sink, true);
  SupervisionSettings settings;
  settings.seconds = row.seconds;
  // The plan is given as a function, so the supervision decides when to ask for it. The captured
  // row is the test's parameter and outlives the run.
  const std::function<Planned()> plan = [&row] { return row.plan; };
  Supervision supervision(world, report, kTool, plan, settings);
  const int status = supervision.Run();

  // Every output line is joined into one text, which serves both for the search below and as the
  // message of a failed check.
  std::string all;
  for (const std::string& line : sink.lines) all += line + "\n";
  EXPECT_EQ(status, row.status) << all;
  EXPECT_EQ(FaultsOf(sink.lines), row.faults) << all;
  for (const std::string& part : row.says) {
    EXPECT_NE(all.find(part), std::string::npos) << "no line says: " << part << "\n" << all;
  }
  EXPECT_EQ(supervision.stop_signal(), row.stop_signal);
  EXPECT_EQ(world.sent(), row.sent);
  // Holds for each row, whatever its status: workers and launcher must have ended by the time Run
  // returns.
  EXPECT_FALSE(world.LoadLeft()) << "processes of the run were left";
}

// The launcher's end once its workers have ended from outside.
Action LauncherEnds(int status) { return EndOf(kTool, status); }

// The expected numbers follow from the fake clock. Ctrl-Z at 2 s for 3 s leaves 7 s of work in a
// 10 s run, about 70 %, so both workers get a share fault besides kPaused. A run of 0.5 s with a
// worker at 30 % gets none, being too short to judge. A stop by SIGUSR1 gives 128 + 10 = 138 on
// Linux and no fault.
INSTANTIATE_TEST_SUITE_P(
    Table, Supervise,
    testing::Values(
        Row{"RunsToItsDeadline",
            2,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1}))},
            0,
            {},
            {"\"loaded\":[0,1]", "{\"event\":\"end\",\"status\":0,\"faults\":0,"},
            std::nullopt,
            {SIGINT}},
        Row{"AnEndWhileTheRunnerWasStoppedIsJudgedAsItHappened",
            2,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(1s, StopRunnerUntil(5s)),
             At(1500ms, EndOf(102, Signalled(SIGSEGV))), At(5s, SignalRunner(SIGCONT))},
            3,
            {FaultKind::kEndedEarly},
            {"the worker for CPU 1 ended early by SIGSEGV after 1.5 s", "the runner was stopped",
             "past its end"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerUnpinnedMidRunIsNamedWithWhen",
            5,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(2500ms, MayRunOn(102, {0, 1, 2, 3}))},
            3,
            {FaultKind::kUnpinned},
            {"the worker for CPU 1 was no longer pinned to it at 3.0 s (it may run on CPUs 0-3)"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerSeenOnAnotherCpuIsNamed",
            5,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(2500ms, RanOn(101, 3))},
            3,
            {FaultKind::kElsewhere},
            {"the worker for CPU 0 ran on CPU 3 at 3.0 s"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerStoppedForPartOfTheRunIsNamedWithHowLong",
            8,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(1500ms, InState(102, 'T')),
             At(5500ms, InState(102, 'R'))},
            3,
            {FaultKind::kStopped, FaultKind::kShare},
            {"the worker for CPU 1 was stopped at 2.0 s for 4.0 s"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerStoppedToTheEndIsNamedAndItsLeftoverKilled",
            4,
            LoadOf({0}),
            {At(1ms, Workers({0})), At(1500ms, InState(101, 'T'))},
            3,
            {FaultKind::kStopped, FaultKind::kShare, FaultKind::kKilled},
            {"the worker for CPU 0 was stopped at 2.0 s until the end of the load",
             "process 101 (Hestrovane) was still running and had to be killed"},
            std::nullopt,
            {SIGINT, SIGKILL}},
        Row{"ASignalThatEndsARunEndsTheLoadFirst",
            std::nullopt,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(3s, SignalRunner(SIGUSR1))},
            128 + SIGUSR1,
            {},
            {"{\"event\":\"end\",\"status\":138,\"faults\":0,"},
            SIGUSR1,
            {SIGINT}},
        Row{"TheLauncherEndingEarlyEndsTheLoad",
            10,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(2s, LauncherEnds(Signalled(SIGABRT)))},
            3,
            {FaultKind::kToolEnded},
            {"the tool ended by SIGABRT after 2.0 s"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerCollectedBeforeAnyLookSawIt",
            10,
            LoadOf({0, 1}),
            {At(1ms, Workers({0})), At(2ms, EndOf(103, Signalled(SIGABRT)))},
            3,
            {FaultKind::kNotLoaded},
            {"CPU 1 not loaded: its worker ended by SIGABRT"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerThatFailedAtItsStartUnseenIsNamedByItsReport",
            5,
            LoadOf({0, 1}),
            {At(0ms, Writes("Unhandled Exception: sched_setaffinity\n")),
             At(1ms, Workers({1}, 102))},
            3,
            {FaultKind::kReport, FaultKind::kNotLoaded},
            {"CPU 0 not loaded: its worker ended by SIGABRT after its failure report, before it "
             "could be seen"},
            std::nullopt,
            {SIGINT}},
        Row{"AReportOfAWorkerSeenToAbortNamesNoOtherCpuThatIsSlowToComeUp",
            5,
            LoadOf({0, 1, 2}),
            {At(1ms, Workers({0, 1})), At(2ms, EndOf(102, Signalled(SIGABRT))),
             At(2ms, Writes("Unhandled Exception: b\n")), At(40ms, Workers({2}, 103))},
            3,
            {FaultKind::kReport, FaultKind::kNotLoaded},
            {"\"loaded\":[0,2]", "CPU 1 not loaded: its worker ended by SIGABRT after 0.0 s"},
            std::nullopt,
            {SIGINT}},
        Row{"WorkersThatFailedAtTheirStartBeforeTheLauncherExitedAreNamedByTheirReports",
            5,
            LoadOf({0, 1}),
            {At(0ms, Writes("Unhandled Exception: a\nUnhandled Exception: b\n")),
             At(1ms, LauncherEnds(Exited(3)))},
            3,
            {FaultKind::kReport, FaultKind::kNotLoaded, FaultKind::kNotLoaded,
             FaultKind::kToolEnded},
            {"CPU 1 not loaded: its worker ended by SIGABRT after its failure report"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerThatMayRunOnItsCpuAndOthersIsNotPinned",
            12,
            LoadOf({0}),
            {At(1ms, WorkerOn(101, 0, {0, 1, 2, 3}))},
            3,
            {FaultKind::kNotLoaded},
            {"CPU 0 not loaded: its worker is not pinned to it (it may run on CPUs 0-3)"},
            std::nullopt,
            {SIGINT}},
        Row{"EachWorkerTakesTheSlotOfItsIndexWhicheverExecsFirst",
            2,
            LoadOf({3, 1}),
            {At(1ms, WorkerOn(102, 1, {1})), At(20ms, WorkerOn(101, 3, {3}))},
            0,
            {},
            {"\"loaded\":[1,3]"},
            std::nullopt,
            {SIGINT}},
        Row{"ASubMillisecondRunJudgesAsALongerOne",
            0.0001,
            LoadOf({0, 1}),
            {At(2ms, Workers({0, 1}))},
            0,
            {},
            {"\"loaded\":[0,1]"},
            std::nullopt,
            {SIGINT}},
        Row{"ASubMillisecondEmptyLoadIsTheToolsOwnEnd",
            0.0001,
            EmptyLoad(),
            {At(1ms, LauncherEnds(Exited(0)))},
            0,
            {},
            {"\"loaded\":[]"},
            std::nullopt,
            {SIGINT}},
        Row{"ARefusalGivesTheToolsStatus",
            5,
            Planned{},
            {At(1ms, LauncherEnds(Exited(253)))},
            253,
            {},
            {},
            std::nullopt,
            {SIGINT}},
        Row{"EveryFailureReportPassesThroughAndOneIsAFault",
            5,
            LoadOf({0}),
            {At(1ms, Workers({0})), At(1s, Writes("Unhandled Exception: first\n")),
             At(2s, Writes("Unhandled Exception: second\n"))},
            3,
            {FaultKind::kReport},
            {},
            std::nullopt,
            {SIGINT}},
        Row{"CtrlZPausesTheLoadWithTheRunnerAndFgResumesBoth",
            10,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(2s, SignalRunner(SIGTSTP))},
            3,
            {FaultKind::kPaused, FaultKind::kShare, FaultKind::kShare},
            {"the load was paused at 2.0 s for 3.0 s (SIGTSTP)"},
            std::nullopt,
            {SIGSTOP, SIGCONT, SIGINT},
            3s},
        Row{"AStarvedCpuIsAShareFaultThatSaysWhereTheRestWent",
            5,
            LoadOf({0, 1}),
            {At(1ms, Workers({0, 1})), At(2ms, Starved(102, 1, 0.3))},
            3,
            {FaultKind::kShare},
            {"CPU 1 gave its worker 30.0 % of its time, below 90.0 %: other tasks 70.0 %, "
             "interrupts 0.0 %, steal 0.0 %, idle 0.0 %"},
            std::nullopt,
            {SIGINT}},
        Row{"ARunTooShortToJudgeItsShareIsNotFaulted",
            0.5,
            LoadOf({0}),
            {At(1ms, Workers({0})), At(2ms, Starved(101, 0, 0.3))},
            0,
            {},
            {},
            std::nullopt,
            {SIGINT}},
        Row{"AQuotaLowersTheShareAskedOfEachWorker",
            5,
            WithQuota(LoadOf({0, 1}), 1.5),
            {At(1ms, Workers({0, 1})), At(2ms, Starved(101, 0, 0.75)),
             At(2ms, Starved(102, 1, 0.6))},
            3,
            {FaultKind::kShare},
            {"CPU 1 gave its worker 60.0 % of its time, below 67.5 % (the run's quota leaves "
             "each worker 75.0 %)",
             "{\"event\":\"quota\",\"cpus\":1.5,\"periods\":0,\"throttled\":0,"},
            std::nullopt,
            {SIGINT}},
        Row{"ACpuSlowerThanTheMedianOfItsLikeIsNamed",
            5,
            LoadOf({0, 1, 2}),
            {At(1ms, Workers({0, 1, 2})), At(2ms, Speed(103, 1.0e6))},
            3,
            {FaultKind::kSlow},
            {"CPU 2 computed 1000000 turns per CPU-second, 50.0 % of the median 2000000 of its "
             "like, below 80.0 %"},
            std::nullopt,
            {SIGINT}},
        Row{"SpeedIsComparedOnlyAmongCpusOfOneClass",
            5,
            WithClasses(LoadOf({0, 1, 2}), {{0, "core"}, {1, "core"}, {2, "atom"}}),
            {At(1ms, Workers({0, 1, 2})), At(2ms, Speed(103, 1.0e6))},
            0,
            {},
            {"\"rate\":1000000.0"},
            std::nullopt,
            {SIGINT}},
        Row{"AHardwareCounterThatRoseIsAFault",
            5,
            LoadOf({0}),
            {At(0ms, Counter(platform::EventSource::kCoreThrottle, 0, 4)), At(1ms, Workers({0})),
             At(3s, Counter(platform::EventSource::kCoreThrottle, 0, 6))},
            3,
            {FaultKind::kHardware},
            {"CPU 0: core thermal throttling rose by 2 during the run",
             "\"missing\":[\"package thermal throttling\""},
            std::nullopt,
            {SIGINT}},
        Row{"ANamedCpuTheToolSkipsIsAFault",
            2,
            NotAsked(LoadOf({0, 2}), NamedNotAnIndex("3", 3)),
            {At(1ms, Workers({0, 2}))},
            3,
            {FaultKind::kNotAsked},
            {"CPU \\\"3\\\" was named but is not loaded: not a valid index here (processor "
             "count 3)"},
            std::nullopt,
            {SIGINT}},
        Row{"AWorkerKeptFromItsCpuPastTheBoundIsGivenTheTimeToEnd",
            2,
            LoadOf({0}),
            {At(1ms, Workers({0})), At(2ms, TakesSigintAfter(101, 12s))},
            0,
            {},
            {},
            std::nullopt,
            {SIGINT}},
        Row{"AProcessThatOutlivesTheEndIsKilledAndNamed",
            2,
            LoadOf({0}),
            {At(1ms, Workers({0})), At(2ms, IgnoresSigint(101))},
            3,
            {FaultKind::kKilled},
            {"process 101 (Hestrovane) was still running and had to be killed"},
            std::nullopt,
            {SIGINT, SIGKILL}}),
    support::CaseName<Row>);

// Both reports reach standard error as the tool wrote them.
TEST(Supervise, PassesOnEveryFailureReportAsWritten) {
  // The writes lie a second apart, so they reach the supervision in two separate waits.
  FakeWorld world({At(1ms, Workers({0})), At(1s, Writes("Unhandled Exception: first\n")),
                   At(2s, Writes("Unhandled Exception: second\n"))});
  RecordingSink sink;
  Report report(sink, false);
  SupervisionSettings settings;
  settings.seconds = 5;
  const std::function<Planned()> plan = [] { return LoadOf({0}); };
  Supervision(world, report, kTool, plan, settings).Run();
  // Two entries and not one joined text: each piece is passed on as it came, although the table's
  // row for the same script names a single fault.
  EXPECT_EQ(sink.passed, (std::vector<std::string>{"Unhandled Exception: first\n",
                                                   "Unhandled Exception: second\n"}));
}

}  // namespace
}  // namespace hestrovane::runner
