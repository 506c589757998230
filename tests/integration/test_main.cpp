#include <sys/prctl.h>

#include <gtest/gtest.h>

// Workers whose launcher has ended are handed to this process instead of
// init, so that every case can collect all the processes it caused.
int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
