// The uncaught-failure report, written to standard error before the abort,
// and the frames of the calls in progress that it lists.
#include "platform/failure.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace hestrovane::platform {
namespace {

// Deep enough for every path of this program; deeper frames are not recorded.
constexpr int kMaxFrames = 32;
thread_local const char* frames[kMaxFrames];
thread_local int depth = 0;

std::string ErrorName(int code) {
  const char* name = strerrorname_np(code);
  return name != nullptr ? name : "errno " + std::to_string(code);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// The type as a person reads it ("std::bad_alloc"), not as the ABI mangles it.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? readable.get() : type.name();
}

[[noreturn]] void ReportAndAbort() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      WriteAll(STDERR_FILENO, FailureReport(error));
    } catch (...) {
      WriteAll(STDERR_FILENO, "Unhandled Exception: unknown error\n");
    }
  }
  std::abort();
}

}  // namespace

SystemError::SystemError(int code, const std::string& message)
    : std::runtime_error(message), code_(code), trace_(CallsInProgress()) {}

void ThrowSystemError(int code, const std::string& call) {
  throw SystemError(code, call + ' ' + std::strerror(code));
}

// Only the pointer is kept: the compiler's function names live as long as
// the program, and a scope must cost next to nothing on the way in.
void CallScope::Enter(const char* function_name) {
  if (depth < kMaxFrames) frames[depth] = function_name;
  ++depth;
}

CallScope::~CallScope() { --depth; }

std::vector<std::string> CallsInProgress() {
  std::vector<std::string> calls;
  for (int i = std::min(depth, kMaxFrames) - 1; i >= 0; --i) calls.push_back(FrameName(frames[i]));
  return calls;
}

std::string FrameName(const char* function_name) {
  // GCC writes "{anonymous}" where clang writes "(anonymous namespace)", whose
  // blank and parentheses would be taken for the end of a return type and
  // the start of the parameter list.
  std::string name(function_name);
  constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  for (size_t at; (at = name.find(kClangAnonymous)) != std::string::npos;) {
    name.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  // "static void Program::Run(int32_t)": the qualified name begins after the
  // last blank in front of the parameter list.
  const std::string_view text(name);
  const size_t parameters = std::min(text.find('('), text.size());
  const size_t blank = text.rfind(' ', parameters);
  const size_t start = blank == std::string_view::npos ? 0 : blank + 1;
  return std::string(text.substr(start, parameters - start));
}

std::string FailureReport(const std::exception& error) {
  std::string report = "Unhandled Exception: ";
  std::vector<std::string> trace;
  if (const auto* system_error = dynamic_cast<const SystemError*>(&error)) {
    report += "Hestrovane.SystemError (" + ErrorName(system_error->Code()) + ", " +
              std::to_string(system_error->Code()) + ")";
    trace = system_error->Trace();
  } else {
    report += TypeName(typeid(error));
    trace = CallsInProgress();
  }
  report += ": ";
  report += error.what();
  for (const std::string& call : trace) report += "\n   at " + call;
  report += '\n';
  return report;
}

void InstallFailureReport() { std::set_terminate(ReportAndAbort); }

}  // namespace hestrovane::platform
