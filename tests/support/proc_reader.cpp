// What /proc shows about a process and the process tree.

#include "support/proc_reader.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "support/files.h"

namespace hestrovane::support {
namespace {

// Reads /proc afresh on each call and keeps nothing between calls. Text parsers are separate from
// the readers that fetch a process's file for them. A process can vanish at any moment; ReadFile
// then gives empty text, which the stat, schedstat and status parsers turn into nullopt, and the
// group and tree walks skip such a pid.
std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::optional<ProcStat> ParseStat(const std::string& text) {
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcStat stat;
  std::string skip;
  fields >> stat.state >> stat.ppid >> stat.pgrp;
  // Fields are numbered from 1 as in the stat line: state, ppid and pgrp are 3 to 5, so skipping 6
  // to 13 leaves utime at 14.
  for (int field = 6; field <= 13; ++field) fields >> skip;  // session .. cmajflt
  fields >> stat.utime >> stat.stime;
  for (int field = 16; field <= 21; ++field) fields >> skip;  // cutime .. itrealvalue
  fields >> stat.start_ticks;
  // Everything up to start_ticks is required; only the processor field after it may be absent.
  if (!fields) return std::nullopt;
  stat.cpu_ticks = stat.utime + stat.stime;
  for (int field = 23; field <= 38; ++field) fields >> skip;  // vsize .. exit_signal
  // Reset on failure because a failed extraction can store 0, which is a real CPU number.
  if (!(fields >> stat.processor)) stat.processor = -1;
  return stat;
}

std::optional<ProcStat> ReadStat(pid_t pid) { return ParseStat(ReadFile(ProcPath(pid, "stat"))); }

std::optional<SchedTimes> ParseSchedStat(const std::string& text) {
  std::istringstream fields(text);
  SchedTimes times;
  if (!(fields >> times.run_ns >> times.wait_ns)) return std::nullopt;
  return times;
}

std::optional<SchedTimes> ReadSchedTimes(pid_t pid) {
  return ParseSchedStat(ReadFile(ProcPath(pid, "schedstat")));
}

std::optional<long> BlockedSyscall(pid_t pid) {
  // "running", "-1 ..." outside a system call, else the number and its arguments.
  std::istringstream fields(ReadFile(ProcPath(pid, "syscall")));
  long number = -1;
  // Zero is a valid system call number, so only negative values are refused.
  if (!(fields >> number) || number < 0) return std::nullopt;
  return number;
}

std::vector<std::string> Cmdline(pid_t pid) {
  const std::string text = ReadFile(ProcPath(pid, "cmdline"));
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b", and the final NUL adds no extra
    // entry.
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::optional<std::string> FindStatusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon is part of the match, so "Cpus_allowed" does not pick up the "Cpus_allowed_list"
    // line.
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      const size_t value = line.find_first_not_of(" \t", name.size() + 1);
      // A field that is there but blank gives an empty string, distinct from the nullopt of a
      // missing one.
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> StatusField(pid_t pid, const std::string& name) {
  return FindStatusField(ReadFile(ProcPath(pid, "status")), name);
}

std::optional<uint64_t> IgnoredSignals(pid_t pid) {
  const auto field = StatusField(pid, "SigIgn");
  if (!field) return std::nullopt;
  // The mask is hexadecimal without a prefix; signal n is bit n - 1, so SIGINT (2) alone reads as
  // 0x2.
  return std::strtoull(field->c_str(), nullptr, 16);
}

std::string ExecutableOf(pid_t pid) {
  char target[PATH_MAX];
  const ssize_t length = readlink(ProcPath(pid, "exe").c_str(), target, sizeof target - 1);
  // readlink does not terminate the text, so its length must be passed on.
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a positive number, which drops entries such as "self" and "meminfo".
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return pids;
}

bool HasEnded(pid_t pid) {
  const auto stat = ReadStat(pid);
  // A stat file that cannot be read or parsed counts as ended as well.
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  for (pid_t pid : AllPids()) {
    const auto stat = ReadStat(pid);
    if (stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') {
      members.push_back(pid);
    }
  }
  return members;
}

std::vector<pid_t> Descendants(pid_t root) {
  // The parent links are taken once, so the search below works on one list however the tree
  // changes meanwhile.
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, ppid
  for (pid_t pid : AllPids()) {
    const auto stat = ReadStat(pid);
    if (stat && stat->state != 'Z') parents.emplace_back(pid, stat->ppid);
  }
  // `found` is both result and queue: with 11 under 10 and 12 under 11, root 10 grows it to 10,
  // 11, 12. It is walked by index because push_back may move the elements. The root is dropped at
  // the end.
  std::vector<pid_t> found{root};
  for (size_t next = 0; next < found.size(); ++next) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == found[next]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    char* end = nullptr;
    const long first = std::strtol(piece.c_str(), &end, 10);
    // A piece without a leading number, such as a lone newline, is skipped.
    if (end == piece.c_str()) continue;
    // "0-3" gives first 0 and last 3; a single "8" is a range of one.
    const long last = *end == '-' ? std::strtol(end + 1, nullptr, 10) : first;
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Pid 0 means the calling thread; on failure the list is empty.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<size_t>(cpu), &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string CpuListOf(int cpu) { return std::to_string(cpu); }

std::optional<std::string> CpusAllowed(pid_t pid) { return StatusField(pid, "Cpus_allowed_list"); }

}  // namespace hestrovane::support
