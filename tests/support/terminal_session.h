#pragma once

// A terminal session like an interactive shell's, with the tool as the
// foreground job of a pseudo-terminal, for Ctrl+C and hang-up cases.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/patience.h"

namespace hestrovane::support {

/// A session leader holding a pseudo-terminal as its controlling terminal,
/// and the tool started as the terminal's foreground process group, its
/// standard streams on the terminal.
class TerminalSession {
 public:
  static std::unique_ptr<TerminalSession> Start(const std::vector<std::string>& args,
                                                std::string* why_not);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t tool() const { return tool_; }
  int master() const { return master_; }
  /// Types bytes on the terminal.
  void Type(const std::string& bytes);
  /// Closes the terminal as a terminal emulator or a dropped connection
  /// does: the session leader gets SIGHUP, and once it has ended, so does the
  /// foreground job.
  void HangUp();
  /// The tool's wait status, as its session leader saw it (or, once the
  /// leader has ended, as this process collects it).
  std::optional<int> WaitTool(Millis bound = kPatience);
  /// What the terminal has shown so far.
  std::string Screen();

 private:
  TerminalSession() = default;
  pid_t leader_ = -1;
  pid_t tool_ = -1;
  int master_ = -1;
  int report_ = -1;   // the leader writes the tool's pid and then its status
  int release_ = -1;  // closing it lets the leader end
  std::optional<int> tool_status_;
  std::string screen_;
};

}  // namespace hestrovane::support
