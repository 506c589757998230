// The failure report: kind, code, message and the calls, printed before the tool aborts.

#include "platform/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace hestrovane::platform {
namespace {

void Inner() {
  CallScope scope("Inner");
  ThrowSystemError(EBADF, "write:");
}

void Outer() {
  CallScope scope("Outer");
  Inner();
}

TEST(FailureReport, NamesKindCodeMessageAndCallsInnermostFirst) {
  try {
    Outer();
    FAIL() << "no error raised";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Code(), EBADF);
    EXPECT_EQ(FailureReport(error),
              "Unhandled Exception: Hestrovane.SystemError (EBADF, 9): write: Bad file "
              "descriptor\n   at Inner\n   at Outer\n");
  }
  EXPECT_TRUE(CallsInProgress().empty());  // every scope has been left
}

TEST(FailureReport, UncaughtErrorIsReportedOnStandardErrorAndAborts) {
  EXPECT_EXIT(
      {
        InstallFailureReport();
        CallScope scope("main");
        try {
          throw SystemError(EAGAIN, "An error occurred. Resource temporarily unavailable");
        } catch (...) {
          std::terminate();  // what an exception that nobody catches comes to
        }
      },
      testing::KilledBySignal(SIGABRT),
      "^Unhandled Exception: Hestrovane.SystemError \\(EAGAIN, 11\\): An error occurred. "
      "Resource temporarily unavailable\n   at main\n$");
}

}  // namespace
}  // namespace hestrovane::platform
