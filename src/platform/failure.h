// The one error type of the program and the report of an uncaught failure:
// the error, its number and the calls that were in progress.
#pragma once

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
/// code: `CallScope scope(__PRETTY_FUNCTION__);` names the function it stands
/// in, alike under every compiler.
class CallScope {
 public:
  // The caller's __PRETTY_FUNCTION__: clang 14 cannot hand a default
  // argument more than the bare name, and a frame must read the same under
  // every compiler.
  explicit CallScope(const char* pretty_function) { Enter(pretty_function); }
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  static void Enter(const char* function_name);
};

/// The calls in progress, innermost first, each as its qualified name and
/// parameter list ("Program::Run(int32_t)").
std::vector<std::string> CallsInProgress();

/// A compiler's text for a function ("static void Program::Run(int32_t)")
/// as a frame of the report: the qualified name and parameter list, without
/// what stands before them, spelt alike for GCC and clang: "{anonymous}" for
/// an anonymous namespace, no blank before & or *, and a parameter type of
/// the function's own scope without that scope ("Program::Run(const
/// CoreList&)").
std::string FrameName(const char* function_name);

/// "Unhandled Exception: " followed by the error's kind, its message and the
/// trace, ending in a line feed.
std::string FailureReport(const std::exception& error);

/// From now on an exception that nobody catches is reported on standard
/// error and the process aborts (SIGABRT).
void InstallFailureReport();

}  // namespace hestrovane::platform
