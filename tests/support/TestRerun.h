// Test helpers that run the current test again, alone, in a child process
// started through the tests' launcher of private PID namespaces
// (support/private-pid-namespace), and report the child's outcome as the
// test's: passed, skipped (status 77: no namespace could be made) or failed,
// with the child's output.
//
// RELAY_RUN_IN_PRIVATE_NETWORK(), as the first statement of a test, runs the
// test in a network namespace of its own whose only interface is the
// loopback: the ports it listens on, the agent's default port among them,
// are not the machine's, and cannot collide with a user's agent or another
// run's. In the parent it runs the child, reports its outcome and returns;
// in the child it returns at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::testing {

struct TestRerun {
  bool exited = false;  // false: ended by a signal
  int status = -1;      // the exit status, or the signal
  std::string output;   // standard output, then standard error

  bool skipped() const { return exited && status == 77; }
  bool passed() const { return exited && status == 0; }
};

// Runs the current test again through the launcher with launcherOptions,
// in this process's environment plus extra, and waits for it. None (and a
// failure of the test) when it cannot be started.
std::optional<TestRerun> rerunCurrentTest(const std::vector<std::string>& launcherOptions,
                                          const std::map<std::string, std::string>& extra);

// Whether this process is the run that RELAY_RUN_IN_PRIVATE_NETWORK started.
bool inPrivateNetwork();
// In the parent: the run of the test in a network of its own.
std::optional<TestRerun> rerunInPrivateNetwork();

}  // namespace relay::testing

// Reports a rerun's outcome as the current test's, and returns from it.
#define RELAY_REPORT_TEST_RERUN(rerun)                                                 \
  do {                                                                                 \
    if ((rerun) && (rerun)->skipped()) GTEST_SKIP() << (rerun)->output;                \
    if (rerun) {                                                                       \
      EXPECT_TRUE((rerun)->passed())                                                   \
          << ((rerun)->exited ? "exit status " : "signal ") << (rerun)->status << "\n" \
          << (rerun)->output;                                                          \
    }                                                                                  \
    return;                                                                            \
  } while (0)

#define RELAY_RUN_IN_PRIVATE_NETWORK()                                    \
  do {                                                                    \
    if (!::relay::testing::inPrivateNetwork()) {                          \
      const auto relayRerun_ = ::relay::testing::rerunInPrivateNetwork(); \
      RELAY_REPORT_TEST_RERUN(relayRerun_);                               \
    }                                                                     \
  } while (0)
