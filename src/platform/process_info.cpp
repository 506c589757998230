// Readers of /proc/PID/stat, cmdline and status, and of the process list.
#include "platform/process_info.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "platform/bounded_file.h"
#include "platform/cpu_list.h"
#include "platform/kernel_text.h"

namespace hestrovane::platform {
namespace {

// A stat, status or cmdline text of one process; the kernel writes it in a
// few pages at most (cmdline is cut at the first page by older kernels).
constexpr size_t kProcTextBound = size_t{1} << 20;

std::optional<std::string> ReadText(const std::string& path) {
  return ReadBoundedFile(path, kProcTextBound);
}

std::string ProcessFile(const std::string& proc, pid_t pid, const char* name) {
  return proc + "/" + std::to_string(pid) + "/" + name;
}

// The fields after the name, numbered as proc(5) numbers them from 1 (the
// state is field 3).
std::vector<std::string_view> FieldsAfterName(std::string_view text) {
  // The name may itself contain a closing parenthesis, so the last one in the text is taken as its
  // end: "7 (a) b) S 1 7" yields the fields S, 1 and 7. A search from the front would shift every
  // later field.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return {};
  return LineFields(text.substr(name_end + 1));
}

// Runs `wanted` on the stat of each process listed under `proc`, so one call reads as many stat
// files as there are processes. A directory that cannot be opened gives the same empty list as no
// match.
std::vector<pid_t> ProcessesWhere(const std::string& proc,
                                  const std::function<bool(const ProcessStat&)>& wanted) {
  std::vector<pid_t> pids;
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    // Only names that are numbers throughout are processes; entries such as "self" or "meminfo"
    // fail the parse and are passed over.
    const std::optional<pid_t> pid = ParseWholeNumber<pid_t>(entry->d_name);
    if (!pid) continue;
    // A process may end between the directory listing and this read. It then has no stat and is
    // left out, so the result is not a snapshot of one moment.
    const std::optional<ProcessStat> stat = ReadProcessStat(proc, *pid);
    if (stat && wanted(*stat)) pids.push_back(*pid);
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
  const std::vector<std::string_view> fields = FieldsAfterName(text);
  // The first element is field 3, so field(4) is fields[1]. The index is not checked here; the
  // size test below must come before any use.
  const auto field = [&fields](size_t number) { return fields[number - 3]; };
  constexpr size_t kLastNeeded = 52;  // exit_code, since Linux 3.5
  // Fields 3 to 52 make 50 entries, hence the 52 - 2. The size is tested first because field(3)
  // may not exist in a short text; additional fields at the end are accepted.
  if (fields.size() < kLastNeeded - 2 || field(3).size() != 1) return std::nullopt;
  ProcessStat stat;
  stat.state = field(3)[0];
  const auto ppid = ParseWholeNumber<pid_t>(field(4));
  const auto pgrp = ParseWholeNumber<pid_t>(field(5));
  const auto utime = ParseWholeNumber<uint64_t>(field(14));
  const auto stime = ParseWholeNumber<uint64_t>(field(15));
  const auto start = ParseWholeNumber<uint64_t>(field(22));
  const auto cutime = ParseWholeNumber<uint64_t>(field(16));
  const auto cstime = ParseWholeNumber<uint64_t>(field(17));
  const auto processor = ParseWholeNumber<int>(field(39));
  const auto exit_code = ParseWholeNumber<int>(field(52));
  // One field that does not parse rejects the whole text, so a caller never gets a stat in which a
  // default value passes for a real one.
  if (!ppid || !pgrp || !utime || !stime || !start || !exit_code || !cutime || !cstime ||
      !processor) {
    return std::nullopt;
  }
  stat.processor = *processor;
  stat.children_ticks = *cutime + *cstime;
  stat.ppid = *ppid;
  stat.pgrp = *pgrp;
  stat.utime = *utime;
  stat.stime = *stime;
  stat.start_ticks = *start;
  stat.exit_code = *exit_code;
  return stat;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  // "ls\0-l\0" gives "ls" and "-l": the text is empty after the last NUL, so no extra argument
  // follows. Two NULs in a row do give an empty argument, which keeps the later positions right.
  while (!text.empty()) {
    const size_t end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    // A text cut off before its last NUL still yields the remaining piece as an argument.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

std::optional<std::vector<int>> CpusAllowedInStatus(std::string_view status) {
  constexpr std::string_view kName = "\nCpus_allowed_list:";
  // The added line feed lets the key match on the very first line too, while the key's own line
  // feed keeps it from matching in the middle of a line. `value` below points into this string,
  // which must outlive it.
  const std::string padded = "\n" + std::string(status);
  const size_t at = padded.find(kName);
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(padded).substr(at + kName.size());
  value = value.substr(0, value.find('\n'));
  // When the value is all blanks the search returns npos; the minimum turns that into the full
  // length, since removing more than the view holds is undefined.
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  return ParseCpuList(value);
}

std::optional<ProcessStat> ReadProcessStat(const std::string& proc, pid_t pid) {
  const std::optional<std::string> text = ReadText(ProcessFile(proc, pid, "stat"));
  return text ? ParseProcessStat(*text) : std::nullopt;
}

std::vector<std::string> ReadCmdline(const std::string& proc, pid_t pid) {
  const std::optional<std::string> text = ReadText(ProcessFile(proc, pid, "cmdline"));
  return text ? ParseCmdline(*text) : std::vector<std::string>{};
}

std::optional<std::vector<int>> ReadCpusAllowed(const std::string& proc, pid_t pid) {
  const std::optional<std::string> text = ReadText(ProcessFile(proc, pid, "status"));
  return text ? CpusAllowedInStatus(*text) : std::nullopt;
}

std::vector<pid_t> ProcessGroupMembers(const std::string& proc, pid_t pgid) {
  return ProcessesWhere(proc, [pgid](const ProcessStat& stat) { return stat.pgrp == pgid; });
}

std::vector<pid_t> ChildrenOf(const std::string& proc, pid_t parent) {
  return ProcessesWhere(proc, [parent](const ProcessStat& stat) { return stat.ppid == parent; });
}

std::optional<std::vector<pid_t>> ChildrenFromTaskFiles(const std::string& proc, pid_t pid) {
  const std::string tasks = proc + "/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<pid_t> children;
  bool any_file = false;
  while (const dirent* entry = readdir(dir)) {
    // Each thread has a numbered directory here; this skips "." and "..".
    if (!ParseWholeNumber<pid_t>(entry->d_name)) continue;
    const std::optional<std::string> text = ReadText(tasks + "/" + entry->d_name + "/children");
    if (!text) continue;
    // Tells a process without children (files read, empty list) from a kernel or process with no
    // readable file at all (nullopt). A single thread whose file cannot be read does not spoil the
    // result.
    any_file = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
      // For "12 34 " the first round takes 12 and drops three characters, the second takes 34 and
      // empties the text. Without a final blank, both minimums stop at the end of the text.
      const size_t end = std::min(rest.find(' '), rest.size());
      if (const auto child = ParseWholeNumber<pid_t>(rest.substr(0, end)))
        children.push_back(*child);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  closedir(dir);
  if (!any_file) return std::nullopt;
  std::sort(children.begin(), children.end());
  return children;
}

std::optional<pid_t> ProcSelfPid(const std::string& proc) {
  char target[64];
  const ssize_t got = readlink((proc + "/self").c_str(), target, sizeof target);
  // readlink adds no NUL and cuts a long target without an error, so a completely filled buffer
  // may hold only part of it and is refused.
  if (got <= 0 || static_cast<size_t>(got) == sizeof target) return std::nullopt;
  return ParseWholeNumber<pid_t>(std::string_view(target, static_cast<size_t>(got)));
}

std::string ProcessName(const std::string& proc, pid_t pid) {
  const std::optional<std::string> text = ReadText(ProcessFile(proc, pid, "stat"));
  if (!text) return "?";
  // From the first opening to the last closing parenthesis, so "7 (a) b) S" gives "a) b". The
  // order check below also keeps the length subtraction from wrapping around.
  const size_t open_paren = text->find('(');
  const size_t close_paren = text->rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren) {
    return "?";
  }
  return text->substr(open_paren + 1, close_paren - open_paren - 1);
}

}  // namespace hestrovane::platform
