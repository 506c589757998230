// The integration tests' entry: this process adopts every orphaned worker and ends whatever a case
// left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "child_process.h"
#include "proc_view.h"

// Workers whose launcher has ended are handed to this process instead of
// init, so that every case can collect all the processes it caused.
int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Last safety net: whatever a case left behind, even outside its process
  // group, is below this process; end and collect it by its pid.
  const std::vector<pid_t> left = hestrovane::it::Descendants(getpid());
  for (pid_t pid : left) kill(pid, SIGKILL);
  hestrovane::it::WaitUntil(
      [] {
        int status = 0;
        return waitpid(-1, &status, WNOHANG) < 0;  // ECHILD: none left
      },
      hestrovane::it::Millis(5000));
  if (!left.empty()) {
    std::fprintf(stderr, "%zu process(es) outlived their case\n", left.size());
    return 1;
  }
  return result;
}
