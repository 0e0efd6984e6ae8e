// The main of every test program: marks the process as a test run.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/ProcessInfo.h"

int main(int argc, char** argv) {
  platform::markRunningUnitTests();
  // Tests write to peers that may have gone; a closed socket must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
