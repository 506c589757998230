// The runner's signal channel: what it does with each signal's disposition
// and with the mask, seen in a child process, whose signals the channel may
// change for good.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/run_events.h"

namespace hestrovane::platform {
namespace {

// What a child finds wrong, one bit each.
enum Wrong {
  // The bits travel as the child's exit status, of which the parent sees eight bits. All seven
  // together make 127, so they fit; a ninth bit would be lost.
  kIgnoredNoLongerIgnored = 1 << 0,
  kSigchldStillIgnored = 1 << 1,
  kNoHandler = 1 << 2,
  kIgnoredBlocked = 1 << 3,
  kNotBlocked = 1 << 4,
  kIgnoredNotNamed = 1 << 5,
  kNotRead = 1 << 6,
};

// Joins the text of each set bit with "; ", so 5 names the first and the third finding.
std::string Describe(int wrong) {
  std::string text;
  const std::vector<std::pair<int, const char*>> names = {
      {kIgnoredNoLongerIgnored, "SIGUSR2, ignored at the start, is no longer ignored"},
      {kSigchldStillIgnored, "SIGCHLD is still ignored"},
      {kNoHandler, "SIGUSR1 has no handler"},
      {kIgnoredBlocked, "SIGUSR2 is blocked"},
      {kNotBlocked, "SIGUSR1 or SIGCHLD is not blocked"},
      {kIgnoredNotNamed, "IgnoredAtStart is not SIGUSR2 and SIGCHLD"},
      {kNotRead, "a SIGUSR1 sent is not read from the channel"}};
  for (const auto& [bit, name] : names) {
    if ((wrong & bit) != 0) text += std::string(text.empty() ? "" : "; ") + name;
  }
  return text;
}

int WrongInChild() {
  // Both must be ignored before the channel is built, since it is the state it finds at its start
  // that is tested.
  signal(SIGUSR2, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  int wrong = 0;
  SignalChannel channel({SIGUSR1, SIGUSR2, SIGCHLD});
  const auto handler = [](int signal) {
    struct sigaction now = {};
    // A null new action only reads the current one and changes nothing.
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
  };
  if (handler(SIGUSR2) != SIG_IGN) wrong |= kIgnoredNoLongerIgnored;
  if (handler(SIGCHLD) == SIG_IGN) wrong |= kSigchldStillIgnored;
  if (handler(SIGUSR1) == SIG_IGN || handler(SIGUSR1) == SIG_DFL) wrong |= kNoHandler;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  if (sigismember(&mask, SIGUSR2)) wrong |= kIgnoredBlocked;
  if (!sigismember(&mask, SIGUSR1) || !sigismember(&mask, SIGCHLD)) wrong |= kNotBlocked;
  if (channel.IgnoredAtStart() != std::vector<int>{SIGUSR2, SIGCHLD}) wrong |= kIgnoredNotNamed;
  // SIGUSR1 is blocked by now, so it stays pending until Next() takes it.
  kill(getpid(), SIGUSR1);
  if (channel.Next() != SIGUSR1) wrong |= kNotRead;
  return wrong;
}

TEST(SignalChannel, KeepsWhatWasIgnoredIgnoredButSigchldAndReadsTheRest) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without the exit handlers and buffered output copied from the test
  // process.
  if (child == 0) _exit(WrongInChild());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << Describe(WEXITSTATUS(status));
}

}  // namespace
}  // namespace hestrovane::platform
