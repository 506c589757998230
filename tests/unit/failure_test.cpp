// The uncaught-failure report: kind, error number, message and the calls in
// progress named by the compiler, and the abort that follows it.

#include "platform/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace hestrovane::platform {
namespace {

// The scope opens before the throw, so this call is on record when the error is raised. The int
// parameter gives the frame a parameter list to show.
void Inner(int) {
  CallScope scope(__PRETTY_FUNCTION__);
  ThrowSystemError(EBADF, "write:");
}

void Outer() {
  CallScope scope(__PRETTY_FUNCTION__);
  Inner(1);
}

// Unwinding has closed both scopes by the time the handler runs, yet the report must still name
// them, so the calls have to be kept from the moment of the throw.
TEST(FailureReport, NamesKindCodeMessageAndCallsInnermostFirst) {
  try {
    Outer();
    FAIL() << "no error raised";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Code(), EBADF);
    // "write:" is the caller's text and "Bad file descriptor" the system's wording for EBADF,
    // which is 9 on Linux.
    EXPECT_EQ(FailureReport(error),
              "Unhandled Exception: Hestrovane.SystemError (EBADF, 9): write: Bad file "
              "descriptor\n   at hestrovane::platform::{anonymous}::Inner(int)\n"
              "   at hestrovane::platform::{anonymous}::Outer()\n");
  }
  EXPECT_TRUE(CallsInProgress().empty());  // every scope has been left
}

// These errors carry no number, so no parentheses follow the type. bad_alloc appears twice because
// its what() text is its own type name. No scope is open, so no "at" lines follow.
TEST(FailureReport, NamesAnyOtherErrorByItsTypeAsWrittenInCode) {
  EXPECT_EQ(FailureReport(std::bad_alloc()),
            "Unhandled Exception: std::bad_alloc: std::bad_alloc\n");
  EXPECT_EQ(FailureReport(std::out_of_range("index 7")),
            "Unhandled Exception: std::out_of_range: index 7\n");
}

struct Frame {
  // Also serves as the suffix of the test's name, so it must be unique and hold only letters and
  // digits.
  const char* name;
  const char* function_name;  // as a compiler gives it
  const char* frame;          // as the report shows it
  friend void PrintTo(const Frame& row, std::ostream* os) { *os << row.name; }
};

class FrameNameTest : public testing::TestWithParam<Frame> {};

// The return type and "static" are dropped, the space before * or & goes, and a parameter type
// loses the qualifier of the function's own class: "const Program::CoreList &" becomes "const
// CoreList&". Spaces inside a template return type must not be taken for its end, and a name with
// neither return type nor parameters stays as it is.
TEST_P(FrameNameTest, IsTheQualifiedNameAndParametersAlikeForEveryCompiler) {
  EXPECT_EQ(FrameName(GetParam().function_name), GetParam().frame);
}

// The same functions as GCC and clang write them: the frames are equal.
INSTANTIATE_TEST_SUITE_P(
    CompilerNames, FrameNameTest,
    testing::Values(
        Frame{"GccMain", "int main(int, char**)", "main(int, char**)"},
        Frame{"ClangMain", "int main(int, char **)", "main(int, char**)"},
        Frame{"GccMemberTypedef", "static void Program::Run(const CoreList&)",
              "Program::Run(const CoreList&)"},
        Frame{"ClangMemberTypedef", "static void Program::Run(const Program::CoreList &)",
              "Program::Run(const CoreList&)"},
        Frame{"Static", "static void Program::Run(int32_t)", "Program::Run(int32_t)"},
        Frame{"GccReference", "pid_t hestrovane::platform::StartWorker(const std::string&)",
              "hestrovane::platform::StartWorker(const std::string&)"},
        Frame{"ClangReference", "pid_t hestrovane::platform::StartWorker(const std::string &)",
              "hestrovane::platform::StartWorker(const std::string&)"},
        Frame{"TemplateReturnType",
              "std::vector<std::basic_string<char> > hestrovane::platform::Paths(const char*)",
              "hestrovane::platform::Paths(const char*)"},
        Frame{"GccAnonymousNamespace", "void hestrovane::platform::{anonymous}::Inner(int)",
              "hestrovane::platform::{anonymous}::Inner(int)"},
        Frame{"ClangAnonymousNamespace",
              "void hestrovane::platform::(anonymous namespace)::Inner(int)",
              "hestrovane::platform::{anonymous}::Inner(int)"},
        Frame{"Bare", "Bare", "Bare"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FailureReport, UncaughtErrorIsReportedOnStandardErrorAndAborts) {
  // The statement runs in a child process, so neither the installed handler nor the abort touches
  // the other tests. The anchors make the pattern cover the whole of standard error.
  EXPECT_EXIT(
      {
        InstallFailureReport();
        CallScope scope(__PRETTY_FUNCTION__);
        try {
          // Built directly with the full message, which the report repeats unchanged. The throw is
          // caught at once because the death test would itself catch an exception that left the
          // statement.
          throw SystemError(EAGAIN, "An error occurred. Resource temporarily unavailable");
        } catch (...) {
          // Called inside the handler, where the exception is still the current one, and with the
          // scope outside the try still open, so the report can name both.
          std::terminate();  // what an exception that nobody catches comes to
        }
      },
      testing::KilledBySignal(SIGABRT),
      "^Unhandled Exception: Hestrovane.SystemError \\(EAGAIN, 11\\): An error occurred. "
      "Resource temporarily unavailable\n   at "
      "hestrovane::platform::\\{anonymous\\}::FailureReport_"
      "UncaughtErrorIsReportedOnStandardErrorAndAborts_Test::TestBody\\(\\)\n$");
}

}  // namespace
}  // namespace hestrovane::platform
