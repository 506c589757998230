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

// `text` with every `from` in it replaced by `to`.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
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
  const std::string text = Replaced(function_name, "(anonymous namespace)", "{anonymous}");
  // "static void Program::Run(int32_t)": the qualified name begins after the
  // last blank in front of the parameter list.
  const size_t open = std::min(text.find('('), text.size());
  const size_t blank = text.rfind(' ', open);
  const size_t start = blank == std::string::npos ? 0 : blank + 1;
  const std::string name = text.substr(start, open - start);
  // Clang writes "const Program::CoreList &" where GCC writes "const
  // CoreList&": a blank before & or *, and a type of the function's own
  // scope with that scope in front.
  std::string parameters = Replaced(Replaced(text.substr(open), " &", "&"), " *", "*");
  if (const size_t scope = name.rfind("::"); scope != std::string::npos) {
    parameters = Replaced(parameters, name.substr(0, scope + 2), "");
  }
  return name + parameters;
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
