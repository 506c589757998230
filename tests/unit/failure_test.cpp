// The uncaught-failure report: kind, error number, message and the calls in
// progress named by the compiler, and the abort that follows it.

#include "platform/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace hestrovane::platform {
namespace {

void Inner(int) {
  CallScope scope;
  ThrowSystemError(EBADF, "write:");
}

void Outer() {
  CallScope scope;
  Inner(1);
}

TEST(FailureReport, NamesKindCodeMessageAndCallsInnermostFirst) {
  try {
    Outer();
    FAIL() << "no error raised";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Code(), EBADF);
    EXPECT_EQ(FailureReport(error),
              "Unhandled Exception: Hestrovane.SystemError (EBADF, 9): write: Bad file "
              "descriptor\n   at hestrovane::platform::{anonymous}::Inner(int)\n"
              "   at hestrovane::platform::{anonymous}::Outer()\n");
  }
  EXPECT_TRUE(CallsInProgress().empty());  // every scope has been left
}

struct Frame {
  const char* function_name;  // as the compiler gives it
  const char* frame;          // as the report shows it
};

class FrameNameTest : public testing::TestWithParam<Frame> {};

TEST_P(FrameNameTest, DropsStaticAndTheReturnTypeButKeepsTheParameters) {
  EXPECT_EQ(FrameName(GetParam().function_name), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    CompilerNames, FrameNameTest,
    testing::Values(Frame{"int main(int, char**)", "main(int, char**)"},
                    Frame{"static void Program::Run(const CoreList&)",
                          "Program::Run(const CoreList&)"},
                    Frame{"static void Program::Run(int32_t)", "Program::Run(int32_t)"},
                    Frame{"pid_t hestrovane::platform::StartWorker(const std::string&)",
                          "hestrovane::platform::StartWorker(const std::string&)"},
                    Frame{"Bare", "Bare"}));

TEST(FailureReport, UncaughtErrorIsReportedOnStandardErrorAndAborts) {
  EXPECT_EXIT(
      {
        InstallFailureReport();
        CallScope scope;
        try {
          throw SystemError(EAGAIN, "An error occurred. Resource temporarily unavailable");
        } catch (...) {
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
