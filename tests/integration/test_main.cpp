// The integration tests' entry: this process adopts every orphaned worker and ends whatever a case
// left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/run_guard.h"

// Workers whose launcher has ended are handed to this process instead of
// init, so that every case can collect all the processes it caused.
int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Last safety net: whatever a case left behind, even outside its process
  // group, is below this process; end and collect it by its pid.
  // The run guard alone stays, to sweep once this process has gone.
  std::vector<pid_t> left = hestrovane::support::Descendants(getpid());
  std::erase(left, hestrovane::support::RunGuardPid());
  for (pid_t pid : left) kill(pid, SIGKILL);
  for (pid_t pid : left) {
    hestrovane::support::WaitUntil([pid] {
      int status = 0;
      return waitpid(pid, &status, WNOHANG) != 0;  // collected, or not a child of this process
    });
  }
  if (!left.empty()) {
    std::fprintf(stderr, "%zu process(es) outlived their case\n", left.size());
    return 1;
  }
  return result;
}
