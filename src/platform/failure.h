#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace hestrovane::platform {

/// The one error type of the program: an operating-system service failed.
/// It carries the error number and the calls that were in progress when it
/// was raised, innermost first.
class SystemError : public std::runtime_error {
 public:
  SystemError(int code, const std::string& message);

  int Code() const { return code_; }
  const std::vector<std::string>& Trace() const { return trace_; }

 private:
  int code_;
  std::vector<std::string> trace_;
};

/// Raises SystemError for `code` with the system's text for it, after
/// `call`, the name of the call that failed ("sched_setaffinity:").
[[noreturn]] void ThrowSystemError(int code, const std::string& call);

/// Marks a call in progress for the uncaught-failure report. Frames are kept
/// by hand because an optimised build inlines the very calls a reader needs;
/// their names come from the compiler, so that they cannot drift from the
/// code: `CallScope scope;` names the function it stands in.
class CallScope {
 public:
  explicit CallScope(std::source_location where = std::source_location::current());
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

/// The calls in progress, innermost first, each as its qualified name and
/// parameter list ("Program::Run(int32_t)").
std::vector<std::string> CallsInProgress();

/// A compiler's function name without the "static" and return type in
/// front of the qualified name.
std::string FrameName(const char* function_name);

/// "Unhandled Exception: " followed by the error's kind, its message and the
/// trace, ending in a line feed.
std::string FailureReport(const std::exception& error);

/// From now on an exception that nobody catches is reported on standard
/// error and the process aborts (SIGABRT).
void InstallFailureReport();

}  // namespace hestrovane::platform
