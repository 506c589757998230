// A session leader on a pseudo-terminal with the tool as its foreground job.
//
// This process forks the session leader; the leader makes a new session,
// takes the terminal as its controlling terminal and forks the tool into a
// process group of its own, which it makes the terminal's foreground group,
// as a shell does for a job. The leader then reports to this process over a
// pipe: first the tool's pid, then the tool's wait status once it has ended.
// It stays alive (keeping the session and its terminal) until this process
// closes the release pipe, so that a hang-up reaches the leader first and the
// foreground job after it, as on a real terminal.

#include "support/terminal_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/child_process.h"
#include "support/proc_reader.h"
#include "support/run_guard.h"
#include "support/tool_path.h"

namespace hestrovane::support {
namespace {

// Exit statuses of the forked processes when their set-up fails; no case
// expects them, so they show up in the failure messages as what they are.
constexpr int kNoControllingTerminal = 120;
constexpr int kExecFailed = 127;

// What the session leader needs, prepared before fork: after fork the
// children only make system calls.
struct LeaderPlan {
  std::string terminal;     // the pseudo-terminal's slave side
  std::string tool;         // the executable
  std::vector<char*> argv;  // its argument vector, null-terminated
  int report = -1;          // write end of the report pipe
  int release = -1;         // read end of the release pipe
};

// The foreground job: its own process group, made the terminal's foreground
// group, its standard streams on the terminal.
[[noreturn]] void BecomeForegroundJob(const LeaderPlan& plan, int terminal) {
  setpgid(0, 0);
  // A background group may not change the foreground group unless SIGTTOU
  // is ignored; the tool starts with every signal at its default again.
  signal(SIGTTOU, SIG_IGN);
  tcsetpgrp(terminal, getpid());
  signal(SIGTTOU, SIG_DFL);
  dup2(terminal, 0);
  dup2(terminal, 1);
  dup2(terminal, 2);
  execv(plan.tool.c_str(), plan.argv.data());
  _exit(kExecFailed);
}

// The session leader, as an interactive shell would be.
[[noreturn]] void LeadSession(const LeaderPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  const int terminal = open(plan.terminal.c_str(), O_RDWR | O_CLOEXEC);
  if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(kNoControllingTerminal);
  const pid_t child = fork();
  if (child == 0) BecomeForegroundJob(plan, terminal);
  setpgid(child, child);  // also here, so that the group exists whoever runs first
  ssize_t ignored = write(plan.report, &child, sizeof child);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ignored = write(plan.report, &status, sizeof status);
  char byte;
  while (read(plan.release, &byte, 1) < 0 && errno == EINTR) {
  }
  (void)ignored;
  _exit(0);
}

// A pseudo-terminal's master side and the name of its slave side.
int OpenTerminal(std::string* slave, std::string* why_not) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = nullptr;
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      (name = ptsname(master)) == nullptr) {
    *why_not = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return -1;
  }
  *slave = name;
  return master;
}

}  // namespace

std::unique_ptr<TerminalSession> TerminalSession::Start(const std::vector<std::string>& args,
                                                        std::string* why_not) {
  GuardThisRun();
  std::unique_ptr<TerminalSession> session(new TerminalSession);
  LeaderPlan plan;
  session->master_ = OpenTerminal(&plan.terminal, why_not);
  if (session->master_ < 0) return nullptr;
  int report[2], release[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
    *why_not = "pipe failed";
    return nullptr;
  }
  plan.tool = ToolPath();
  // Started by the name of its file, as a shell starts a command: the
  // runner's link runs the runner, any other name the tool.
  std::vector<std::string> storage{plan.tool.substr(plan.tool.rfind('/') + 1)};
  storage.insert(storage.end(), args.begin(), args.end());
  for (std::string& a : storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.report = report[1];
  plan.release = release[0];

  session->leader_ = fork();
  if (session->leader_ < 0) {
    *why_not = "fork failed";
    return nullptr;
  }
  if (session->leader_ == 0) {
    close(release[1]);
    close(report[0]);
    close(session->master_);
    LeadSession(plan);
  }
  close(report[1]);
  close(release[0]);
  session->report_ = report[0];
  session->release_ = release[1];
  GuardGroup(session->leader_);  // a session of its own, so a group of its own
  pollfd ready{session->report_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(kPatience.count())) != 1 ||
      read(session->report_, &session->tool_, sizeof session->tool_) !=
          static_cast<ssize_t>(sizeof session->tool_)) {
    *why_not = "the terminal session did not start the tool";
    return nullptr;
  }
  GuardGroup(session->tool_);
  fcntl(session->master_, F_SETFL, fcntl(session->master_, F_GETFL) | O_NONBLOCK);
  StopHereIfAsked();
  return session;
}

void TerminalSession::Type(const std::string& bytes) {
  const ssize_t written = write(master_, bytes.data(), bytes.size());
  EXPECT_EQ(written, static_cast<ssize_t>(bytes.size())) << "typing on the terminal";
}

void TerminalSession::HangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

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
  while ((got = read(master_, buffer, sizeof buffer)) > 0) {
    screen_.append(buffer, static_cast<size_t>(got));
  }
  return screen_;
}

TerminalSession::~TerminalSession() {
  std::vector<pid_t> family;
  if (tool_ > 0) {
    family = Descendants(tool_);
    kill(-tool_, SIGKILL);
    for (pid_t pid : family) kill(pid, SIGKILL);
    ReapGroup(tool_, kPatience);
  }
  if (release_ >= 0) close(release_);
  if (leader_ > 0) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(leader_, &status, WNOHANG) == leader_; })) {
      kill(leader_, SIGKILL);
      waitpid(leader_, &status, 0);
    }
  }
  if (tool_ > 0) ReapGroup(tool_, kPatience);
  for (pid_t pid : family) {
    int status = 0;
    WaitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; });
  }
  if (tool_ > 0) ReleaseGroup(tool_);
  if (leader_ > 0) ReleaseGroup(leader_);
  if (report_ >= 0) close(report_);
  if (master_ >= 0) close(master_);
}

}  // namespace hestrovane::support
