// Measuring helper of the benchmark (bench/run.py drives it). It starts one
// contender (this tool or a peer) in a process group of its own, follows its
// processes through the kernel's process events connector, and prints one
// line of JSON per measurement. Every process it starts is ended by a kill of
// that process group, also when a measurement fails or the helper is told to
// stop.
//
//   probe run [--cpus LIST] [--pinned] [--workers N] [--spare CPU]
//             [--settle-ms MS] [--window-ms MS] [--deadline-ms MS] -- COMMAND...
//       start latency, CPU delivered over a window, footprint, SIGINT teardown
//   probe idle --window-ms MS      per-CPU busy share with nothing started
//   probe readloop CPU             pins itself to CPU and reads 32 bytes from
//                                  /dev/urandom per iteration, for ever
//   probe exec REPS -- COMMAND...  whole-process time of COMMAND, REPS times
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Runs one of four modes chosen in main; the largest, Run, works in phases that share its local
// state. It spawns the command in its own group, builds a tree of processes from fork, exec and
// exit events, and waits until enough workers exist or are pinned. It then subtracts cumulative
// kernel counters read at both ends of a window, interrupts the group and times the exits.
// Spawning must come after the event socket is listening, or early events are missed. The stop
// handler, Fail and Run share the group id that tells them what to kill.
extern char** environ;

namespace {

// Written by the signal handler and polled by the loops, hence the volatile sig_atomic_t type. The
// handler does not exit by itself; the loops in Run see the flag and end through Fail.
volatile sig_atomic_t stop_requested = 0;
// Zero means there is no group to kill. Run sets it right after the spawn and clears it after the
// final kill, so that a late signal cannot hit a group id the kernel has given to someone else.
pid_t contender_group = 0;

// Restricted to a flag and kill, which are both allowed in a signal handler. The negative argument
// addresses a whole process group; the test for a positive id matters because kill with 0 would
// signal the helper's own group.
void OnStop(int) {
  stop_requested = 1;
  if (contender_group > 0) kill(-contender_group, SIGKILL);
}

// std::exit does not run the destructors of local objects, so the contender's group has to be
// killed here explicitly. Exit status 2 marks a failed measurement.
[[noreturn]] void Fail(const std::string& what) {
  if (contender_group > 0) kill(-contender_group, SIGKILL);
  std::fprintf(stderr, "probe: %s\n", what.c_str());
  std::exit(2);
}

// CLOCK_MONOTONIC is also the clock behind the timestamps of the process events, so values from
// here and event times can be subtracted from each other directly.
int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// nanosleep writes the time still to go back into delay, so an interrupted sleep continues with
// the remainder instead of starting over. A requested stop ends it early. For example,
// 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
void SleepNs(int64_t ns) {
  timespec delay{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR && !stop_requested) {
  }
}

// Reads to the end of the stream rather than trusting a file size, because files in /proc report a
// size of 0. A file that cannot be opened gives an empty string, which callers take as absent or
// as a process that has gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "0-2,5" gives 0, 1, 2, 5. Order and duplicates are kept, empty pieces are skipped, and a
// descending range such as "3-1" adds nothing. Text that is not a number makes std::stoi throw.
std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    if (piece.empty()) continue;
    const size_t dash = piece.find('-');
    const int first = std::stoi(piece.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(piece.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The one CPU that a process may run on, or -1 if its mask holds more or it
// has gone.
int SingleCpu(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The count is evaluated after the call has succeeded, so a vanished process gives -1 through
  // the first test. Past this line exactly one bit is set and the loop below finds it.
  if (sched_getaffinity(pid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) return -1;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return static_cast<int>(cpu);
  }
  return -1;
}

// A negative CPU means no pinning, which is the default of the spare option. Process id 0 stands
// for the calling thread.
void PinSelf(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<size_t>(cpu), &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- the kernel's process events --------------------------------------------

struct Event {
  enum Kind { kFork, kExec, kExit } kind;
  // Nanoseconds on the monotonic clock: the kernel's own timestamp from the connector, or the time
  // of the scan when /proc is the source.
  int64_t ns;
  pid_t pid;
  // Set for forks; exec and exit events carry 0 here.
  pid_t parent;
};

// Owns the netlink socket, which is why copying is deleted: two owners would close the same
// descriptor. An object without a connection is still usable, since Drain then adds nothing and
// reports no loss. Construct it before starting the process to be followed.
class ProcessEvents {
 public:
  // Without the connector (no CAP_NET_ADMIN, say, in a container) the
  // caller falls back to scanning /proc, with coarser timing.
  ProcessEvents() {
    // Non-blocking, so that Drain can empty the queue and return at EAGAIN instead of waiting for
    // the next event.
    fd_ = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd_ < 0) return;
    // 16 MiB, to hold bursts of events between two polls, since the connector reports processes of
    // the whole machine. The FORCE variant may exceed the system's limit but needs privilege; the
    // plain option is the fallback and is capped by that limit.
    const int size = 16 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    // Joining the multicast group comes before the subscription, so that events sent once the
    // kernel starts reporting already have a receiver. If either step fails the socket is closed
    // and fd_ returns to -1, which is what Connected tests.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !Subscribe(PROC_CN_MCAST_LISTEN)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ProcessEvents() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;

  // Appends the events that have arrived; returns false when some were lost.
  bool Drain(std::vector<Event>& events) {
    bool complete = true;
    if (fd_ < 0) return complete;
    // Aligned because the received bytes are read in place as netlink headers. One datagram may
    // hold several messages, which the inner loop walks while NLMSG_NEXT lowers the bytes left.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // The kernel reports a receive queue overrun through this error. Messages still queued
        // remain readable, so the loop goes on and the loss is handed to the caller in the return
        // value.
        if (errno == ENOBUFS) {
          complete = false;
          continue;
        }
        return complete;  // EAGAIN: nothing more for now
      }
      size_t left = static_cast<size_t>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        // The connector sends its payloads with the type NLMSG_DONE, so here that type marks data
        // and not the end of a list.
        if (header->nlmsg_type != NLMSG_DONE) continue;
        const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
        if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
        proc_event event;
        // Copied instead of cast because of alignment: the 16-byte netlink header and the 20-byte
        // connector header put the payload at offset 36, which is not a multiple of 8, while the
        // event holds a 64-bit timestamp. The smaller of the two sizes bounds the copy.
        std::memcpy(&event, message->data, std::min<size_t>(sizeof event, message->len));
        const auto ns = static_cast<int64_t>(event.timestamp_ns);
        // A new thread raises a fork event too. Its thread id differs from its thread group id, so
        // requiring them to be equal keeps new processes and drops new threads. The parent is
        // taken as a thread group id, so a fork made by a secondary thread still counts for its
        // process.
        if (event.what == proc_event::PROC_EVENT_FORK &&
            event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
          events.push_back({Event::kFork, ns, event.event_data.fork.child_tgid,
                            event.event_data.fork.parent_tgid});
        } else if (event.what == proc_event::PROC_EVENT_EXEC) {
          events.push_back({Event::kExec, ns, event.event_data.exec.process_tgid, 0});
        } else if (event.what == proc_event::PROC_EVENT_EXIT &&
                   event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
          // As with forks, the test above lets through the exit of a thread group leader and
          // ignores the other threads.
          events.push_back({Event::kExit, ns, event.event_data.exit.process_tgid, 0});
        }
      }
    }
  }

 private:
  // Nests three layers in one buffer: the netlink header, the connector header addressed to the
  // process events, and the operation itself. Each length field covers what follows it at its own
  // layer, so a larger payload means changing both nlmsg_len and len.
  bool Subscribe(proc_cn_mcast_op op) {
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<uint32_t>(getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    std::memcpy(message->data, &op, sizeof op);
    return send(fd_, request, header->nlmsg_len, 0) >= 0;
  }

  int fd_ = -1;
};

// ---- /proc readings ----------------------------------------------------------

struct CpuTimes {
  // The pair is busy ticks first, total ticks second. Both count up from boot, so a single reading
  // says little and BusyShares works on the difference of two.
  std::map<int, std::pair<uint64_t, uint64_t>> busy_total;  // per CPU, in ticks
};

CpuTimes ReadCpuTimes() {
  CpuTimes times;
  std::istringstream in(ReadFile("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    // Keeps "cpu0", "cpu1" and so on and skips the summary line, whose fourth character is a
    // blank. The length is tested before line[3] is read.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    fields >> cpu;
    uint64_t value = 0, total = 0, idle = 0;
    for (int i = 0; fields >> value; ++i) {
      if (i >= 8) break;  // guest time is already counted in user time
      total += value;
      if (i == 3 || i == 4) idle += value;  // idle, iowait
    }
    times.busy_total[cpu] = {total - idle, total};
  }
  return times;
}

// Idle residency of each CPU in microseconds, summed over its idle states;
// empty where the kernel has no cpuidle driver.
std::map<int, uint64_t> ReadIdleMicroseconds(const std::vector<int>& cpus) {
  std::map<int, uint64_t> idle;
  for (int cpu : cpus) {
    uint64_t total = 0;
    bool any = false;
    for (int state = 0;; ++state) {
      const std::string text = ReadFile("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                                        "/cpuidle/state" + std::to_string(state) + "/time");
      // States are numbered from 0 without gaps, so the first file that gives nothing marks the
      // end of the list.
      if (text.empty()) break;
      any = true;
      total += std::strtoull(text.c_str(), nullptr, 10);
    }
    // One CPU without idle states empties the whole result. Callers then use /proc/stat for all
    // CPUs, instead of mixing two sources of different resolution in one list.
    if (!any) return {};
    idle[cpu] = total;
  }
  return idle;
}

// If busy goes from 100 to 160 ticks while the total goes from 1000 to 1100, the share is 60 / 100
// = 0.6. A CPU missing from the first reading is left out, and one whose total did not move gets 0
// instead of a division by zero.
std::map<int, double> BusyShares(const CpuTimes& before, const CpuTimes& after) {
  std::map<int, double> shares;
  for (const auto& [cpu, now] : after.busy_total) {
    const auto it = before.busy_total.find(cpu);
    if (it == before.busy_total.end()) continue;
    const double total = static_cast<double>(now.second - it->second.second);
    shares[cpu] = total > 0 ? static_cast<double>(now.first - it->second.first) / total : 0.0;
  }
  return shares;
}

// The counters are cumulative over the life of the process, so two samples are subtracted to
// describe a window. When alive is false the other fields hold their defaults and must not be
// subtracted.
struct TaskSample {
  bool alive = false;
  uint64_t run_ns = 0;      // CPU time of the process, from its CPU clock
  uint64_t wait_ns = 0;     // time runnable but waiting for a CPU
  uint64_t preempted = 0;   // involuntary context switches
  uint64_t ticks = 0;       // utime + stime from /proc/PID/stat
  int processor = -1;       // CPU it last ran on
  uint64_t migrations = 0;  // se.nr_migrations of /proc/PID/sched
  uint64_t syscr = 0;       // read system calls, /proc/PID/io
  uint64_t rchar = 0;
};

// Takes the first run of digits after the first occurrence of the key, so blanks, tabs and colons
// in between do not matter: "VmRSS:   5120 kB" gives 5120. A missing key or an empty text gives 0,
// the same as a true zero.
uint64_t FieldAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  size_t start = text.find_first_of("0123456789", at + key.size());
  if (start == std::string::npos) return 0;
  return std::strtoull(text.c_str() + start, nullptr, 10);
}

TaskSample SampleTask(pid_t pid) {
  TaskSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadFile(base + "/stat");
  // The command name stands in parentheses and may itself hold blanks or parentheses, so splitting
  // starts after the last closing one. Adding 2 skips that parenthesis and the blank behind it,
  // which makes the state the first field.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return sample;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> field;
  std::string value;
  while (fields >> value) field.push_back(value);
  // field[0] is the state (stat field 3); utime is field 14, stime 15, processor 39.
  if (field.size() < 37 || field[0] == "Z" || field[0] == "X") return sample;
  sample.alive = true;
  // The index is the stat field number minus 3: fields 14 and 15 are at 11 and 12, and field 39 is
  // at 36, which is why at least 37 entries were required above.
  sample.ticks = std::stoull(field[11]) + std::stoull(field[12]);
  sample.processor = std::stoi(field[36]);
  // The process's CPU clock, in nanoseconds (utime and stime count ticks).
  clockid_t clock = 0;
  timespec used{};
  // clock_getcpuclockid returns an error number, with 0 for success. The clock sums the CPU time
  // of all threads of the process; if it cannot be read, run_ns stays 0.
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0) {
    sample.run_ns = static_cast<uint64_t>(used.tv_sec) * 1000000000U +
                    static_cast<uint64_t>(used.tv_nsec);
  }
  // Time spent runnable but waiting for a CPU (the second field).
  std::istringstream schedstat(ReadFile(base + "/schedstat"));
  uint64_t on_cpu = 0;
  // The first field is read just to step over it to the second.
  schedstat >> on_cpu >> sample.wait_ns;
  sample.preempted = FieldAfter(ReadFile(base + "/status"), "nonvoluntary_ctxt_switches:");
  sample.migrations = FieldAfter(ReadFile(base + "/sched"), "se.nr_migrations");
  const std::string io = ReadFile(base + "/io");
  sample.syscr = FieldAfter(io, "syscr:");
  sample.rchar = FieldAfter(io, "rchar:");
  return sample;
}

struct Footprint {
  uint64_t rss_kb = 0;
  uint64_t pss_kb = 0;
  uint64_t threads = 0;
};

Footprint ReadFootprint(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = ReadFile(base + "/status");
  Footprint footprint;
  footprint.rss_kb = FieldAfter(status, "VmRSS:");
  footprint.threads = FieldAfter(status, "Threads:");
  // The leading line feed ties the key to the start of a line, so that a longer name ending in the
  // same letters, such as SwapPss, cannot match.
  footprint.pss_kb = FieldAfter(ReadFile(base + "/smaps_rollup"), "\nPss:");
  return footprint;
}

// Processes still in the group, zombies included.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  // Signal 0 delivers nothing and only tests whether the group can be signalled, which saves the
  // scan of /proc when it is empty.
  if (kill(-group, 0) != 0) return members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    const size_t paren = stat.rfind(')');
    // A process can end between the directory listing and this read. Its text is then empty, holds
    // no parenthesis, and the entry is skipped.
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group) members.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  closedir(proc);
  return members;
}

// The fallback for the connector: a scan of /proc that reports, as events
// timed now, the processes that a followed process has forked and the
// followed processes that have ended (zombies included).
void ScanProc(const std::set<pid_t>& followed, const std::map<pid_t, int64_t>& exited,
              std::vector<Event>& events) {
  // One timestamp serves the whole scan, so all events found in one round carry the same time and
  // their resolution is that of the polling.
  const int64_t now = NowNs();
  std::set<pid_t> alive;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    const auto pid = static_cast<pid_t>(std::atol(entry->d_name));
    // A zombie is left out of the alive set, so the loop at the end reports it as ended although
    // its /proc entry still exists.
    if (state == "Z" || state == "X") continue;
    alive.insert(pid);
    // The followed set does not change during a scan. A child whose parent is itself new in this
    // scan is therefore reported in the next round, after the caller has added the parent.
    if (followed.count(pid) == 0 && followed.count(static_cast<pid_t>(ppid)) != 0) {
      events.push_back({Event::kFork, now, pid, static_cast<pid_t>(ppid)});
    }
  }
  closedir(proc);
  for (pid_t pid : followed) {
    // Checking the recorded exits as well keeps a process that has already been reported from
    // being reported again at each later scan.
    if (alive.count(pid) == 0 && exited.count(pid) == 0) events.push_back({Event::kExit, now, pid, 0});
  }
}

// Run makes the helper a subreaper, so orphaned descendants of the contender become its children
// and are collected here too. WNOHANG makes the loop stop when no further child has ended.
void ReapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends the group for good and collects what is left; bounded.
void KillGroup(pid_t group) {
  // A group of 0 would turn the calls below into signals to the helper's own group.
  if (group <= 0) return;
  kill(-group, SIGCONT);
  kill(-group, SIGKILL);
  const int64_t deadline = NowNs() + 5'000'000'000;
  while (NowNs() < deadline) {
    // Reaping comes before the test because a zombie still counts as a member of its group, and
    // the group would otherwise seem to live on until the 5 s deadline.
    ReapAll();
    if (kill(-group, 0) != 0 && errno == ESRCH) return;
    SleepNs(1'000'000);
  }
}

// With new_group the child leads a group whose id equals its own process id; Run relies on this
// when it uses the launcher's id as the group. With quiet its output goes to /dev/null, so the
// JSON lines stay alone on standard output. The caller has to wait for the returned process.
pid_t Spawn(char** argv, bool new_group, bool quiet) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec. Resetting these four makes the contender start
  // with default handling even if the helper was started with some of them ignored, which would
  // distort the SIGINT teardown.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGQUIT);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (new_group) flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means the child's own process id, and it takes effect just when the SETPGROUP flag is
  // set.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // The error comes back as the return value and not through errno. The attributes and actions are
  // destroyed before it is examined, because Fail does not return.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
  return pid;
}

std::string Json(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Each value passes through double and six significant digits, so 1234567 is written as
// 1.23457e+06. An empty vector gives "[]".
template <typename T>
std::string JsonList(const std::vector<T>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    text += Json(static_cast<double>(values[i]));
  }
  return text + "]";
}

// ---- probe run -----------------------------------------------------------------

struct RunOptions {
  std::vector<int> cpus;  // the CPUs that the workers are meant to load
  bool pinned = false;    // ready when each worker is pinned to its own CPU of cpus
  // Zero or less makes main use the number of listed CPUs.
  int workers = 0;        // how many workers make the contender ready
  int spare = -1;         // CPU for this helper while it polls
  int64_t settle_ms = 300;
  int64_t window_ms = 3000;
  int64_t deadline_ms = 500;
  // Points into main's argv, whose closing null pointer also ends the command's argument list.
  char** command = nullptr;
};

// Pause between two looks at the contender while it starts or ends.
constexpr int64_t kPollNs = 20'000;

// The phases must keep their order: listen, spawn, wait for readiness, settle, measure, interrupt,
// count what is left, kill. The event handling in absorb has to be called in each waiting loop,
// since the tree of processes and their exits are known through it alone.
int Run(const RunOptions& options) {
  // Descendants whose parent dies are then handed to the helper, where ReapAll can collect them.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("cannot become a subreaper");
  // The default slack of a normal thread is 50 microseconds, more than the 20 microsecond polling
  // pause itself, so without this the polls would be much coarser.
  prctl(PR_SET_TIMERSLACK, 1UL);  // the pauses as short as asked
  ProcessEvents process_events;
  std::vector<Event> events;
  // Discards what other processes have caused since the subscription, so that the queue starts
  // empty at the spawn.
  process_events.Drain(events);
  events.clear();

  const int64_t spawn_ns = NowNs();
  const pid_t launcher = Spawn(options.command, true, true);
  contender_group = launcher;
  const int64_t spawned_ns = NowNs();
  // Flushed at once so that a reader on the other end of a pipe knows the group while the
  // measurement is still running.
  std::printf("{\"group\":%d}\n", launcher);
  std::fflush(stdout);
  // Done after the spawn because a child inherits the affinity mask, and the contender must not
  // start out confined to the spare CPU.
  PinSelf(options.spare);

  // Follow the tree: every process forked by a followed one is followed.
  std::set<pid_t> followed{launcher};
  // Entries stay in this list after an exit; the living ones are found by checking against the
  // recorded exits.
  std::vector<pid_t> children;  // direct children of the launcher, in fork order
  std::map<pid_t, int64_t> exited;
  std::vector<Event> forks;
  int64_t exec_ns = -1;
  bool lost_events = false;
  // Brings the shared picture of the tree up to date. A process's own fork event comes ahead of
  // the forks it makes later, so one pass over the events is enough to follow a chain of
  // descendants. The first exec of the launcher and the first exit time of a process are kept;
  // later ones do not replace them.
  auto absorb = [&]() {
    events.clear();
    if (!process_events.Drain(events)) lost_events = true;
    if (!process_events.Connected()) ScanProc(followed, exited, events);
    for (const Event& event : events) {
      if (event.kind == Event::kFork && followed.count(event.parent) != 0) {
        followed.insert(event.pid);
        if (event.parent == launcher) {
          children.push_back(event.pid);
          forks.push_back(event);
        }
      } else if (event.kind == Event::kExec && event.pid == launcher && exec_ns < 0) {
        exec_ns = event.ns;
      } else if (event.kind == Event::kExit && followed.count(event.pid) != 0) {
        exited.emplace(event.pid, event.ns);
      }
    }
  };

  const size_t wanted = static_cast<size_t>(options.workers);
  int64_t exist_ns = -1, ready_ns = -1;
  std::vector<pid_t> workers;
  std::map<pid_t, int64_t> pinned_at;  // when each child was first seen on one CPU
  const int64_t give_up = spawn_ns + 10'000'000'000;
  bool first_round = true;
  while (ready_ns < 0) {
    if (stop_requested) Fail("stopped");
    if (NowNs() > give_up) Fail("the contender did not become ready within 10 s");
    // Short sleeps between the rounds leave the spare CPU to the launcher,
    // which has nowhere else to run once the workers fill the other CPUs.
    if (!first_round) SleepNs(kPollNs);
    first_round = false;
    absorb();
    std::vector<pid_t> living;
    for (pid_t child : children) {
      if (exited.count(child) == 0) living.push_back(child);
    }
    // Stays at the first moment enough children were alive at once, even if some end later while
    // pinning is awaited.
    if (exist_ns < 0 && living.size() >= wanted) exist_ns = NowNs();
    if (!options.pinned) {
      // Without pinning, existing is the same as being ready. The workers are all living children
      // of that round, which may be more than were asked for.
      if (exist_ns >= 0) {
        ready_ns = exist_ns;
        workers = living;
      }
      continue;
    }
    // Rebuilt each round, and each match removes one entry, so a listed CPU can be claimed by one
    // child. With CPUs 2 and 3 wanted and two children both on 2, the second child finds no match,
    // 3 stays in the set and the round does not count as ready.
    std::multiset<int> want(options.cpus.begin(), options.cpus.end());
    std::vector<pid_t> pinned;
    for (pid_t child : living) {
      const int cpu = SingleCpu(child);
      // Records the first sight of a child on any single CPU, also one that is not in the wanted
      // list.
      if (cpu >= 0 && pinned_at.count(child) == 0) pinned_at[child] = NowNs();
      const auto at = want.find(cpu);
      if (at == want.end()) continue;
      want.erase(at);
      pinned.push_back(child);
    }
    if (want.empty()) {
      ready_ns = NowNs();
      workers = pinned;
    }
  }
  const TaskSample launcher_at_ready = SampleTask(launcher);
  if (exec_ns < 0) {
    // The exec event can trail; it has been sent by now.
    SleepNs(2'000'000);
    absorb();
  }
  // Times are counted from the launcher's exec where that event was seen, otherwise from the
  // return of the spawn call. The scan of /proc yields no exec events, so it takes the second way.
  const int64_t origin = exec_ns >= 0 ? exec_ns : spawned_ns;
  std::vector<double> fork_ms, pinned_ms;
  for (pid_t child : children) {
    for (const Event& event : forks) {
      if (event.pid == child) fork_ms.push_back(static_cast<double>(event.ns - origin) / 1e6);
    }
    const auto at = pinned_at.find(child);
    if (at != pinned_at.end()) pinned_ms.push_back(static_cast<double>(at->second - origin) / 1e6);
  }

  // The window: CPU delivered and footprint while the load runs.
  SleepNs(options.settle_ms * 1'000'000);
  // Picks up what happened while settling, so the event queue does not grow across the pauses.
  absorb();
  std::vector<int> all_cpus;
  for (const auto& entry : ReadCpuTimes().busy_total) all_cpus.push_back(entry.first);
  const std::map<int, uint64_t> idle_before = ReadIdleMicroseconds(all_cpus);
  const CpuTimes cpu_before = ReadCpuTimes();
  const int64_t window_start = NowNs();
  const TaskSample launcher_before = SampleTask(launcher);
  std::vector<TaskSample> before;
  for (pid_t worker : workers) before.push_back(SampleTask(worker));
  // One set of CPUs per worker; more than one entry means that the worker moved.
  std::vector<std::set<int>> seen_on(workers.size());
  const int64_t window_end = window_start + options.window_ms * 1'000'000;
  while (NowNs() < window_end) {
    if (stop_requested) Fail("stopped");
    for (size_t i = 0; i < workers.size(); ++i) {
      const TaskSample now = SampleTask(workers[i]);
      if (now.alive) seen_on[i].insert(now.processor);
    }
    absorb();
    // Looks at the workers about every 50 ms, with a shorter last pause so the window does not
    // overrun. The lower bound of 0 covers the case where the end passed during the round.
    SleepNs(std::min<int64_t>(50'000'000, std::max<int64_t>(window_end - NowNs(), 0)));
  }
  // The measured length, not the requested one, is the divisor for the shares, since the last
  // round can end a little late.
  const int64_t window_ns = NowNs() - window_start;
  const CpuTimes cpu_after = ReadCpuTimes();
  const std::map<int, uint64_t> idle_after = ReadIdleMicroseconds(all_cpus);
  const TaskSample launcher_after = SampleTask(launcher);
  std::vector<double> worker_share, worker_tick_share, worker_wait_ms;
  std::vector<uint64_t> worker_preempted;
  std::vector<uint64_t> worker_rss, worker_pss, worker_threads, worker_migrations;
  std::vector<int> worker_cpus;
  bool stayed = true;
  const double ticks_per_s = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < workers.size(); ++i) {
    const TaskSample now = SampleTask(workers[i]);
    // A dead process gives a sample of zeros, and subtracting the earlier unsigned counters from
    // it would wrap to huge values.
    if (!now.alive) Fail("a worker ended during the window");
    // A share of 1 is one CPU in full: 2.94 s of CPU time in a 3 s window gives 0.98. The tick
    // share below computes the same from coarser counters, where 294 ticks at 100 per second give
    // 0.98 as well.
    worker_share.push_back(static_cast<double>(now.run_ns - before[i].run_ns) /
                           static_cast<double>(window_ns));
    worker_tick_share.push_back(static_cast<double>(now.ticks - before[i].ticks) / ticks_per_s /
                                (static_cast<double>(window_ns) / 1e9));
    worker_migrations.push_back(now.migrations - before[i].migrations);
    worker_wait_ms.push_back(static_cast<double>(now.wait_ns - before[i].wait_ns) / 1e6);
    worker_preempted.push_back(now.preempted - before[i].preempted);
    seen_on[i].insert(now.processor);
    worker_cpus.push_back(now.processor);
    // Both tests are needed: the samples show where a worker was every so often, while the
    // migration counter also catches a move away and back between two samples.
    if (seen_on[i].size() != 1 || now.migrations != before[i].migrations) stayed = false;
    const Footprint footprint = ReadFootprint(workers[i]);
    worker_rss.push_back(footprint.rss_kb);
    worker_pss.push_back(footprint.pss_kb);
    worker_threads.push_back(footprint.threads);
  }
  const Footprint launcher_footprint = ReadFootprint(launcher);
  std::map<int, double> shares = BusyShares(cpu_before, cpu_after);
  // Both readings use the same CPU list and are either complete or empty, so equal sizes mean
  // equal keys and the lookups with at() below cannot throw.
  const bool idle_states = !idle_before.empty() && idle_before.size() == idle_after.size();
  if (idle_states) {
    // Microsecond idle residency; /proc/stat counts in ticks of 10 ms.
    for (auto& [cpu, share] : shares) {
      // Microseconds become nanoseconds to match the window. With 600,000 us idle in 3 s the share
      // is 1 - 0.2 = 0.8. The idle counters are read slightly outside the timed window, so the
      // result can leave the range 0 to 1 a little and is clamped.
      const double idle = static_cast<double>(idle_after.at(cpu) - idle_before.at(cpu)) * 1e3;
      share = std::clamp(1.0 - idle / static_cast<double>(window_ns), 0.0, 1.0);
    }
  }
  std::vector<double> target_busy, other_busy;
  const std::set<int> targets(options.cpus.begin(), options.cpus.end());
  for (const auto& [cpu, share] : shares) {
    (targets.count(cpu) != 0 ? target_busy : other_busy).push_back(share);
  }
  double others_mean = 0;
  for (double share : other_busy) others_mean += share;
  // With no CPU outside the target list the mean stays 0.
  if (!other_busy.empty()) others_mean /= static_cast<double>(other_busy.size());

  // Teardown: SIGINT to the whole group, as Ctrl+C at a terminal sends it.
  absorb();
  // A fixed copy taken after a last update, so forks made during the window are included. A
  // process forked after this point is not waited for here, but shows in the group count if it is
  // still a member.
  std::vector<pid_t> tree(followed.begin(), followed.end());
  size_t alive_before = 0;
  for (pid_t pid : tree) {
    if (exited.count(pid) == 0) ++alive_before;
  }
  // Taken before the signal is sent, so the teardown time includes its delivery.
  const int64_t interrupt_ns = NowNs();
  kill(-launcher, SIGINT);
  int64_t gone_ns = -1;
  const int64_t deadline = interrupt_ns + options.deadline_ms * 1'000'000;
  while (NowNs() < deadline) {
    SleepNs(kPollNs);
    absorb();
    ReapAll();
    bool all_gone = true;
    int64_t last = interrupt_ns;
    for (pid_t pid : tree) {
      const auto at = exited.find(pid);
      if (at == exited.end()) {
        all_gone = false;
        break;
      }
      // The teardown lasts until the latest exit, by event time and not by the time of the poll
      // that noticed it. Exits at 2.1 ms and 3.4 ms give 3.4 ms. If the deadline passes first,
      // gone_ns stays -1 and null is printed.
      last = std::max(last, at->second);
    }
    if (all_gone) {
      gone_ns = last;
      break;
    }
  }
  ReapAll();
  std::vector<double> exit_ms;
  for (pid_t pid : tree) {
    const auto at = exited.find(pid);
    // A process that had already ended before the interrupt gives a negative value here.
    if (at != exited.end()) exit_ms.push_back(static_cast<double>(at->second - interrupt_ns) / 1e6);
  }
  std::sort(exit_ms.begin(), exit_ms.end());
  const auto launcher_exit = exited.find(launcher);
  const std::string launcher_exit_ms =
      launcher_exit == exited.end()
          ? "null"
          : Json(static_cast<double>(launcher_exit->second - interrupt_ns) / 1e6);
  size_t left = 0;
  for (pid_t pid : tree) {
    if (exited.count(pid) == 0) ++left;
  }
  // Has to come before the kill, which would empty the group. This count goes by group id, while
  // the one above goes by recorded exits of the followed tree, so a process that changed its group
  // appears in the first and not in this one.
  const std::vector<pid_t> members = GroupMembers(launcher);
  KillGroup(launcher);
  contender_group = 0;

  // The arguments below must stay in the order of the placeholders. Values that may be missing are
  // passed as ready-made strings, so that null can stand in their place.
  std::printf(
      "{\"launcher_wait_to_ready_ms\":%s,\"launcher_cpu_to_ready_ms\":%s,\"exec_event\":%s,\"spawn_to_exec_ms\":%s,\"fork_ms\":%s,\"pinned_ms\":%s,\"exist_ms\":%s,\"ready_ms\":%s,"
      "\"workers\":%zu,\"worker_cpus\":%s,\"worker_share\":%s,\"worker_tick_share\":%s,"
      "\"worker_migrations\":%s,\"worker_wait_ms\":%s,\"worker_preempted\":%s,\"stayed\":%s,"
      "\"busy_source\":\"%s\",\"target_busy\":%s,\"others_busy\":%s,"
      "\"launcher_cpu_ms\":%s,\"launcher_threads\":%llu,\"launcher_rss_kb\":%llu,"
      "\"launcher_pss_kb\":%llu,\"worker_rss_kb\":%s,\"worker_pss_kb\":%s,"
      "\"worker_threads\":%s,\"window_s\":%s,\"processes\":%zu,\"teardown_ms\":%s,\"launcher_exit_ms\":%s,\"exit_ms\":%s,"
      "\"left\":%zu,\"left_in_group\":%zu,\"lost_events\":%s,\"events\":\"%s\"}\n",
      Json(static_cast<double>(launcher_at_ready.wait_ns) / 1e6).c_str(),
      Json(static_cast<double>(launcher_at_ready.run_ns) / 1e6).c_str(),
      exec_ns >= 0 ? "true" : "false", Json(static_cast<double>(origin - spawn_ns) / 1e6).c_str(),
      JsonList(fork_ms).c_str(), JsonList(pinned_ms).c_str(),
      Json(static_cast<double>(exist_ns - origin) / 1e6).c_str(),
      Json(static_cast<double>(ready_ns - origin) / 1e6).c_str(), workers.size(),
      JsonList(worker_cpus).c_str(), JsonList(worker_share).c_str(),
      JsonList(worker_tick_share).c_str(), JsonList(worker_migrations).c_str(),
      JsonList(worker_wait_ms).c_str(), JsonList(worker_preempted).c_str(),
      stayed ? "true" : "false", idle_states ? "cpuidle" : "proc-stat",
      JsonList(target_busy).c_str(), Json(others_mean).c_str(),
      Json(static_cast<double>(launcher_after.run_ns - launcher_before.run_ns) / 1e6).c_str(),
      static_cast<unsigned long long>(launcher_footprint.threads),
      static_cast<unsigned long long>(launcher_footprint.rss_kb),
      static_cast<unsigned long long>(launcher_footprint.pss_kb), JsonList(worker_rss).c_str(),
      JsonList(worker_pss).c_str(), JsonList(worker_threads).c_str(),
      Json(static_cast<double>(window_ns) / 1e9).c_str(), alive_before,
      gone_ns >= 0 ? Json(static_cast<double>(gone_ns - interrupt_ns) / 1e6).c_str() : "null",
      launcher_exit_ms.c_str(), JsonList(exit_ms).c_str(),
      left, members.size(), lost_events ? "true" : "false",
      process_events.Connected() ? "connector" : "proc-scan");
  return 0;
}

// Uses the same two sources as the window in Run: idle residency where it exists for all CPUs,
// otherwise ticks. The shares come out in ascending CPU order, because they are taken from a map.
int Idle(int64_t window_ms) {
  std::vector<int> cpus;
  for (const auto& entry : ReadCpuTimes().busy_total) cpus.push_back(entry.first);
  const std::map<int, uint64_t> idle_before = ReadIdleMicroseconds(cpus);
  const CpuTimes before = ReadCpuTimes();
  const int64_t start = NowNs();
  SleepNs(window_ms * 1'000'000);
  // Measured after the sleep, since a stop signal can cut it short and the shares must be divided
  // by the time that really passed.
  const int64_t window_ns = NowNs() - start;
  const CpuTimes after = ReadCpuTimes();
  const std::map<int, uint64_t> idle_after = ReadIdleMicroseconds(cpus);
  std::vector<double> shares;
  const bool idle_states = !idle_before.empty() && idle_before.size() == idle_after.size();
  for (const auto& [cpu, share] : BusyShares(before, after)) {
    if (!idle_states) {
      shares.push_back(share);
      continue;
    }
    const double idle = static_cast<double>(idle_after.at(cpu) - idle_before.at(cpu)) * 1e3;
    shares.push_back(std::clamp(1.0 - idle / static_cast<double>(window_ns), 0.0, 1.0));
  }
  std::printf("{\"busy\":%s}\n", JsonList(shares).c_str());
  return 0;
}

[[noreturn]] void ReadLoop(int cpu) {
  PinSelf(cpu);
  // Opened once outside the loop, so that an iteration costs one read call and nothing else.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open /dev/urandom");
  unsigned char bytes[32];
  for (;;) {
    // The bytes are read and dropped; the compiler cannot drop the call.
    if (read(fd, bytes, sizeof bytes) < 0 && errno != EINTR) Fail("read of /dev/urandom failed");
  }
}

// The clock covers the spawn, the run and the wait for the exit. A stop request ends the series
// after the current repetition, and the times gathered so far are still printed.
int Exec(int reps, char** command) {
  std::vector<double> times;
  for (int i = 0; i < reps && !stop_requested; ++i) {
    const int64_t start = NowNs();
    const pid_t pid = Spawn(command, false, true);
    int status = 0;
    // An interrupted wait is repeated; otherwise a signal would end the measured time before the
    // command has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    times.push_back(static_cast<double>(NowNs() - start) / 1e6);
  }
  std::printf("{\"ms\":%s}\n", JsonList(times).c_str());
  return 0;
}

// Text without leading digits gives 0, which for the worker count means the default.
int64_t Number(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  // Zeroed flags leave out SA_RESTART, so a signal makes blocking waits return with EINTR and the
  // loops get to see the stop flag. The handlers are in place before any process is started.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  if (argc < 2) Fail("usage: probe run|idle|readloop|exec ...");
  const std::string mode = argv[1];
  if (mode == "readloop" && argc == 3) ReadLoop(static_cast<int>(Number(argv[2])));
  if (mode == "idle" && argc == 4) return Idle(Number(argv[3]));
  // The rest of argv ends in a null pointer, as the spawn call needs, so it is passed on without a
  // copy.
  if (mode == "exec" && argc >= 5 && std::string(argv[3]) == "--") {
    return Exec(static_cast<int>(Number(argv[2])), argv + 4);
  }
  if (mode != "run") Fail("unknown mode " + mode);
  RunOptions options;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") break;
    if (option == "--pinned") {
      options.pinned = true;
      continue;
    }
    if (i + 1 >= argc) Fail("missing value after " + option);
    // Steps over the value, so the loop continues with the next option.
    const char* value = argv[++i];
    if (option == "--cpus") options.cpus = ParseCpuList(value);
    else if (option == "--workers") options.workers = static_cast<int>(Number(value));
    else if (option == "--spare") options.spare = static_cast<int>(Number(value));
    else if (option == "--settle-ms") options.settle_ms = Number(value);
    else if (option == "--window-ms") options.window_ms = Number(value);
    else if (option == "--deadline-ms") options.deadline_ms = Number(value);
    else Fail("unknown option " + option);
  }
  // The loop leaves i at the "--" or, without one, at argc, so this one test covers both a missing
  // separator and an empty command.
  if (i + 1 >= argc) Fail("no command after --");
  options.command = argv + i + 1;
  if (options.workers <= 0) options.workers = static_cast<int>(options.cpus.size());
  return Run(options);
}
