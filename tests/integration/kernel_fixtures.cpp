/*
 * Builds the kernel-side surroundings the integration tests need: temporary files, control groups,
 * a listener for process events, and a terminal session that runs the tool as a foreground job.
 * Factories that depend on privileges or mounts return nullptr and put the reason in `why_not`, so
 * a case can skip, while failures in helpers such as CopyFile are recorded as test failures.
 * Cleanup sits in the destructors, which kill and reap processes before they release what those
 * processes used. The processor count comes from running the tool itself and parsing its warning
 * line.
 */
#include "kernel_fixtures.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "proc_view.h"

namespace hestrovane::it {
namespace {

using Clock = std::chrono::steady_clock;

// Empty text gives no parts, two separators in a row give an empty part, and a separator at the
// very end adds nothing.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The parts of one mountinfo line used here; `root` is the directory of the filesystem that shows
// up at `point`, "/" when the whole hierarchy is mounted.
struct Mount {
  std::string root;
  std::string point;
  std::string type;
  std::vector<std::string> super_options;
};

// The number of optional fields before the "-" varies, so the type and super options are found
// relative to it. In "36 35 98:0 / /sys/fs/cgroup/cpu rw shared:1 - cgroup cgroup rw,cpu" the dash
// is field 7, the type field 8 and the options field 10, split into "rw" and "cpu".
std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields = Split(line, ' ');
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Without a dash the index equals the field count, so this test also drops such lines before
    // any field is read.
    if (fields.size() < 5 || dash + 3 >= fields.size()) continue;
    mounts.push_back({fields[3], fields[4], fields[dash + 1], Split(fields[dash + 3], ',')});
  }
  return mounts;
}

// Counts up for the life of the process, so groups made by one process get different names.
int group_counter = 0;

}  // namespace

// ---------------------------------------------------------------- files

TempDir::TempDir() {
  char pattern[] = "/tmp/hestrovane-it-XXXXXX";
  // mkdtemp writes the chosen name into `pattern`. On failure the path stays empty, which tells
  // the destructor that there is nothing to remove.
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  char resolved[PATH_MAX];
  // Symbolic links are resolved so that the path can be compared with those the kernel reports.
  path_ = realpath(pattern, resolved) != nullptr ? resolved : pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void CopyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) ADD_FAILURE() << "copy " << from << " to " << to << ": " << error.message();
  // Set after the copy because copy_file brings the source's permissions along; chmod is also not
  // subject to the umask.
  if (chmod(to.c_str(), static_cast<mode_t>(mode)) != 0) ADD_FAILURE() << "chmod " << to;
}

// Returns 0 or an errno value. The file must exist, since there is no O_CREAT, and the text goes
// out in a single write, as control files expect a whole value at once.
int WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t written = write(fd, text.data(), text.size());
  // A short write sets no errno and is reported as EIO. The error is taken before close, which
  // could change errno.
  const int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
  close(fd);
  return error;
}

// Reads to the end of the stream without asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> NeedsRoot() {
  if (geteuid() != 0) return "needs root to change control groups, namespaces and limits";
  return std::nullopt;
}

// ---------------------------------------------------------------- control groups

std::optional<std::string> V1Mount(const std::string& controller) {
  // Only mounts of the whole hierarchy count, since group paths are built from its root. Options
  // are compared whole, so "cpu" does not match "cpuset", while a joint mount with "cpu,cpuacct"
  // is found under either name.
  for (const Mount& mount : Mounts()) {
    if (mount.type != "cgroup" || mount.root != "/") continue;
    for (const std::string& option : mount.super_options) {
      if (option == controller) return mount.point;
    }
  }
  return std::nullopt;
}

std::optional<std::string> V2Mount() {
  for (const Mount& mount : Mounts()) {
    if (mount.type == "cgroup2" && mount.root == "/") return mount.point;
  }
  return std::nullopt;
}

// `dir_` is built from the members because the parameters have already been moved from; it must
// therefore stay declared after `root_` and `relative_`.
ControlGroup::ControlGroup(std::string root, std::string relative)
    : root_(std::move(root)), relative_(std::move(relative)), dir_(root_ + relative_) {}

// A fresh group below `mount`, named after this test process, or nullptr
// with the reason in `why_not`.
std::unique_ptr<ControlGroup> ControlGroup::Make(const std::optional<std::string>& mount,
                                                 const std::string& kind,
                                                 std::string* why_not) {
  if (auto root = NeedsRoot()) {
    *why_not = *root;
    return nullptr;
  }
  if (!mount) {
    *why_not = "no " + kind + " hierarchy is mounted";
    return nullptr;
  }
  // Process 4711 makes "/hestrovane-it-4711-1", then "/hestrovane-it-4711-2". A directory already
  // there makes mkdir fail rather than being reused.
  const std::string relative = "/hestrovane-it-" + std::to_string(getpid()) + "-" +
                               std::to_string(++group_counter);
  if (mkdir((*mount + relative).c_str(), 0755) != 0) {
    *why_not = "cannot make a " + kind + " group: " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ControlGroup>(new ControlGroup(*mount, relative));
}

std::unique_ptr<ControlGroup> ControlGroup::V1(const std::string& controller, std::string* why_not) {
  return Make(V1Mount(controller), "v1 " + controller, why_not);
}

std::unique_ptr<ControlGroup> ControlGroup::V2(std::string* why_not) {
  return Make(V2Mount(), "cgroup2", why_not);
}

// Records a test failure and also returns false, so that the caller can stop a case whose limit is
// not in force.
bool ControlGroup::Set(const std::string& name, const std::string& value) {
  const int error = WriteFile(File(name), value);
  EXPECT_EQ(error, 0) << "writing \"" << value << "\" to " << File(name) << ": "
                      << std::strerror(error);
  return error == 0;
}

std::vector<pid_t> ControlGroup::Members() const {
  std::vector<pid_t> members;
  std::istringstream in(ReadFile(procs()));
  long pid = 0;
  while (in >> pid) members.push_back(static_cast<pid_t>(pid));
  return members;
}

ControlGroup::~ControlGroup() {
  // Nothing may outlive the case in the group; then the group itself goes.
  const bool removed = WaitUntil(
      [&] {
        // The list is read again on each pass, because a member may fork between the reading and
        // the kill.
        for (pid_t pid : Members()) {
          kill(pid, SIGKILL);
          int status = 0;
          // Reaps members that are children of this process; for others waitpid just fails.
          // WNOHANG keeps one slow process from blocking the pass.
          waitpid(pid, &status, WNOHANG);
        }
        // rmdir fails while the group still has members, which leads to another pass; a group that
        // is already gone counts as removed.
        return rmdir(dir_.c_str()) == 0 || errno == ENOENT;
      },
      10s);
  if (!removed) ADD_FAILURE() << "could not remove the control group " << dir_;
}

// ---------------------------------------------------------------- process exits

std::unique_ptr<ExitWatcher> ExitWatcher::Open(std::string* why_not) {
  // Open the watcher before starting the processes of interest: events from before the
  // subscription are not delivered.
  if (auto root = NeedsRoot()) {
    *why_not = "the process-event connector " + *root;
    return nullptr;
  }
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) {
    *why_not = std::string("no process-event connector: ") + std::strerror(errno);
    return nullptr;
  }
  // Room for a burst of events from the rest of the machine.
  const int size = 16 << 20;
  // Asks for 16 MiB, past the system's normal limit. The result is not checked, as a smaller
  // buffer only makes dropped events more likely, and Read notices those.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *why_not = std::string("cannot bind the process-event connector: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // Netlink header, connector header and operation lie one behind the other. They are filled in
  // separately and copied in, since a char array promises no alignment for them.
  char message[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  nlmsghdr header{};
  header.nlmsg_len = sizeof message;
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_pid = static_cast<__u32>(getpid());
  cn_msg connector{};
  connector.id.idx = CN_IDX_PROC;
  connector.id.val = CN_VAL_PROC;
  connector.len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + NLMSG_HDRLEN, &connector, sizeof connector);
  std::memcpy(message + NLMSG_HDRLEN + sizeof connector, &op, sizeof op);
  if (send(fd, message, sizeof message, 0) < 0) {
    *why_not = std::string("cannot listen to process events: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ExitWatcher>(new ExitWatcher(fd));
}

ExitWatcher::~ExitWatcher() { close(fd_); }

// Waits up to `bound` for the first event, then takes everything queued without blocking. Exits
// and forks are both stored, so a wait for one kind loses nothing of the other.
void ExitWatcher::Read(Millis bound) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(bound.count())) <= 0) return;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped events because the buffer was full. The socket still works, so reading
      // goes on, but `lost_` stays set and callers can tell a missing event from one that did not
      // happen.
      if (errno == ENOBUFS) {
        lost_ = true;
        std::cerr << "process events were dropped: the machine is very busy\n";
        continue;
      }
      return;
    }
    size_t offset = 0;
    while (offset + NLMSG_HDRLEN <= static_cast<size_t>(got)) {
      nlmsghdr header;
      std::memcpy(&header, buffer + offset, sizeof header);
      // A length below the header size would stop the offset from advancing, and one past the
      // received bytes would read beyond them.
      if (header.nlmsg_len < NLMSG_HDRLEN || offset + header.nlmsg_len > static_cast<size_t>(got)) {
        break;
      }
      const size_t payload = offset + NLMSG_HDRLEN + sizeof(cn_msg);
      const size_t end = offset + header.nlmsg_len;
      // The exit record is at least as large as the fork record, so this one check covers both
      // uses below.
      if (payload + offsetof(proc_event, event_data) + sizeof(proc_event::event_data.exit) <= end) {
        proc_event event;
        std::memset(&event, 0, sizeof event);
        // The kernel's event may be shorter or longer than this header's struct: the smaller size
        // is copied and the rest stays zero.
        std::memcpy(&event, buffer + payload,
                    std::min(sizeof event, end - payload));
        // Thread exits have a pid that differs from the tgid and are skipped. The exit code has
        // the layout of a wait status, so the WIF macros apply to it.
        if (event.what == proc_event::PROC_EVENT_EXIT &&
            event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
          seen_[event.event_data.exit.process_pid] = static_cast<int>(event.event_data.exit.exit_code);
        }
        // New threads are skipped here too, and the parent's tgid is the key, so a fork made by
        // any thread is counted for its process.
        if (event.what == proc_event::PROC_EVENT_FORK &&
            event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
          forks_[event.event_data.fork.parent_tgid].push_back(event.event_data.fork.child_pid);
        }
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

// Returns what is known at the deadline, so a pid may be absent. The pids must be distinct: the
// wait ends early only when the map is as large as the list.
std::map<pid_t, int> ExitWatcher::WaitFor(const std::vector<pid_t>& pids, Millis bound) {
  const auto deadline = Clock::now() + bound;
  std::map<pid_t, int> found;
  for (;;) {
    found.clear();
    for (pid_t pid : pids) {
      if (seen_.count(pid) != 0) found[pid] = seen_[pid];
    }
    if (found.size() == pids.size() || Clock::now() >= deadline) return found;
    Read(50ms);
  }
}

// Children come in the order of their events. There may be more than `count`, or fewer when the
// deadline passes.
std::vector<pid_t> ExitWatcher::ForkedBy(pid_t parent, size_t count, Millis bound) {
  const auto deadline = Clock::now() + bound;
  while (forks_[parent].size() < count && Clock::now() < deadline) Read(50ms);
  return forks_[parent];
}

// ---------------------------------------------------------------- terminal

std::unique_ptr<TerminalSession> TerminalSession::Start(const std::vector<std::string>& args,
                                                        std::string* why_not) {
  std::unique_ptr<TerminalSession> session(new TerminalSession);
  // O_NOCTTY keeps the terminal from becoming this process's own; the session leader below is to
  // get it.
  session->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (session->master_ < 0 || grantpt(session->master_) != 0 || unlockpt(session->master_) != 0) {
    *why_not = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  const char* slave_name = ptsname(session->master_);
  if (slave_name == nullptr) {
    *why_not = "ptsname failed";
    return nullptr;
  }
  const std::string slave(slave_name);
  // `report` carries the tool's pid and later its wait status to the test. `release` carries no
  // data: the leader stays until the test closes its end.
  int report[2], release[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
    *why_not = "pipe failed";
    return nullptr;
  }
  std::string tool = ToolPath();
  std::vector<std::string> storage{"Hestrovane"};
  storage.insert(storage.end(), args.begin(), args.end());
  // Built before the fork, so that the child needs no allocation. The pointers refer into
  // `storage`, which must not grow after this.
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  session->leader_ = fork();
  if (session->leader_ < 0) {
    *why_not = "fork failed";
    return nullptr;
  }
  if (session->leader_ == 0) {
    // The session leader, as an interactive shell would be.
    close(release[1]);
    close(report[0]);
    // With this copy closed, the test holds the only master, and closing that one hangs up the
    // terminal.
    close(session->master_);
    // Ignored signals and the blocked mask survive exec, so without this reset the tool would
    // inherit the test runner's settings.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A new session has no controlling terminal, which TIOCSCTTY requires. If this setup fails,
    // the report pipe closes without a pid and Start returns nullptr.
    setsid();
    const int terminal = open(slave.c_str(), O_RDWR | O_CLOEXEC);
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(120);
    const pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      // At this point the child is in a background group, where tcsetpgrp would raise SIGTTOU and
      // stop it. The default comes back before exec so that the tool does not inherit the ignore.
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(terminal, getpid());
      signal(SIGTTOU, SIG_DFL);
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(terminal, 2);
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(child, child);
    ssize_t ignored = write(report[1], &child, sizeof child);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ignored = write(report[1], &status, sizeof status);
    char byte;
    // Ends at end of file, when the test closes its end; the leader closed its own copy of the
    // write end earlier, or this read would wait forever.
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    (void)ignored;
    _exit(0);
  }
  // The leader must hold the last write end, so that its death shows up as end of file in
  // WaitTool.
  close(report[1]);
  close(release[0]);
  session->report_ = report[0];
  session->release_ = release[1];
  pollfd ready{session->report_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(Millis(kPatience).count())) != 1 ||
      read(session->report_, &session->tool_, sizeof session->tool_) !=
          static_cast<ssize_t>(sizeof session->tool_)) {
    *why_not = "the terminal session did not start the tool";
    return nullptr;
  }
  // Screen reads until nothing is left, and a blocking master would hang it there.
  fcntl(session->master_, F_SETFL, fcntl(session->master_, F_GETFL) | O_NONBLOCK);
  return session;
}

// Bytes pass through the terminal's line discipline, so in its usual mode "\x03" reaches the
// foreground group as SIGINT, not as input.
void TerminalSession::Type(const std::string& bytes) {
  const ssize_t written = write(master_, bytes.data(), bytes.size());
  EXPECT_EQ(written, static_cast<ssize_t>(bytes.size())) << "typing on the terminal";
}

void TerminalSession::HangUp() {
  if (master_ >= 0) close(master_);
  // Marks the master as closed for Screen and for the destructor, which would otherwise close the
  // descriptor number again.
  master_ = -1;
}

// The status can be read from the pipe only once, so it is kept for later calls. Empty means the
// tool was not seen to end in time; when the leader is gone, both waits may each use the full
// bound.
std::optional<int> TerminalSession::WaitTool(Millis bound) {
  if (tool_status_) return tool_status_;
  pollfd ready{report_, POLLIN, 0};
  int status = 0;
  if (poll(&ready, 1, static_cast<int>(bound.count())) == 1) {
    const ssize_t got = read(report_, &status, sizeof status);
    if (got == static_cast<ssize_t>(sizeof status)) {
      tool_status_ = status;
    } else if (got == 0) {
      // The leader ended first; the tool has come to this process.
      if (WaitUntil([&] { return waitpid(tool_, &status, WNOHANG) == tool_; }, bound)) {
        tool_status_ = status;
      }
    }
  }
  return tool_status_;
}

std::string TerminalSession::Screen() {
  if (master_ < 0) return screen_;
  char buffer[4096];
  ssize_t got;
  // Stops when no output is waiting or when the terminal's other side is closed. Earlier output
  // stays in `screen_`, so each call returns everything so far.
  while ((got = read(master_, buffer, sizeof buffer)) > 0) {
    screen_.append(buffer, static_cast<size_t>(got));
  }
  return screen_;
}

TerminalSession::~TerminalSession() {
  std::vector<pid_t> family;
  if (tool_ > 0) {
    // Taken before the kill, because orphans get a new parent and could no longer be found below
    // the tool.
    family = Descendants(tool_);
    // The negative pid reaches the tool's whole process group; the loop after it reaches
    // descendants that moved to another group.
    kill(-tool_, SIGKILL);
    for (pid_t pid : family) kill(pid, SIGKILL);
    ReapGroup(tool_, 5s);
  }
  // With the tool dead and this end closed, the leader has nothing left to wait for and exits by
  // itself; it is killed only if that takes over 5 seconds.
  if (release_ >= 0) close(release_);
  if (leader_ > 0) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(leader_, &status, WNOHANG) == leader_; }, 5s)) {
      kill(leader_, SIGKILL);
      waitpid(leader_, &status, 0);
    }
  }
  // Processes that the leader left uncollected can change parent when it ends, hence a second
  // round of reaping.
  if (tool_ > 0) ReapGroup(tool_, 1s);
  for (pid_t pid : family) {
    int status = 0;
    // Any result but 0 ends the wait, including the error for a pid already collected or not a
    // child of this process.
    WaitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, 5s);
  }
  if (report_ >= 0) close(report_);
  if (master_ >= 0) close(master_);
}

// ---------------------------------------------------------------- processor count

std::optional<int> ObservedProcessorCount(Spawn spawn) {
  // A number far above the limit makes the tool print that limit. `spawn` is a copy, so the
  // caller's arguments stay as they were.
  spawn.args = {"count", "100000"};
  ChildProcess child(spawn);
  if (!child.started()) return std::nullopt;
  const bool line = child.WaitForOut(
      [](const std::string& out) { return out.find('\n') != std::string::npos; });
  // The tool goes on running after the warning, so its whole group is ended once the line is there
  // or the wait is over.
  child.KillGroup();
  // "The number exceeds the system core limit, use \"{limit}\" instead of \"100000\".\n"
  const std::string head = "The number exceeds the system core limit, use \"";
  const std::string tail = "\" instead of \"100000\".\n";
  const std::string& out = child.out();
  // The strict size comparison leaves at least one character between head and tail: for a limit of
  // 8, exactly "8".
  const bool shaped = line && out.size() > head.size() + tail.size() &&
                      out.compare(0, head.size(), head) == 0 &&
                      out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  const std::string digits =
      shaped ? out.substr(head.size(), out.size() - head.size() - tail.size()) : "";
  // Nine digits at most fit an int, so stoi cannot overflow. Refusing a leading zero also refuses
  // "0", so a returned count is at least 1.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "expected the warning line of `count 100000`, got stdout \"" << out
                  << "\" stderr \"" << child.err() << "\"";
    return std::nullopt;
  }
  return std::stoi(digits);
}

int BaselineProcessorCount() {
  // Measured on the first call and kept for the process, a failure included. 0 stands for that
  // failure, as it is no valid count.
  static const int count = ObservedProcessorCount(Spawn{}).value_or(0);
  return count;
}

}  // namespace hestrovane::it
