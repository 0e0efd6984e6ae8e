// The main of every test program: marks the process as a test run and
// leaves the caller's desktop behind. The main of isolated suites first
// moves the program into a private PID namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#ifdef RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#endif

#include "platform/ProcessInfo.h"
#include "relay/BuildTree.h"

#ifdef RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER
namespace {

// Runs this program again through the launcher, unless it already runs in
// the namespace the launcher made. Listing the tests starts nothing.
void enterPrivatePidNamespace(int argc, char** argv) {
  if (std::getenv("RELAY_PRIVATE_PID_NAMESPACE")) return;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return;
  }
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "cannot find this test program: %s\n", error.message().c_str());
    std::exit(1);
  }
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>(RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER));
  std::string program = self.string();
  arguments.push_back(program.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(arguments.front(), arguments.data());
  std::perror(RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER);
  std::exit(1);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER
  enterPrivatePidNamespace(argc, argv);
#endif
  platform::markRunningUnitTests();
  // No test reaches the desktop of whoever runs the suite (its display, its
  // compositor, its session bus, its user manager, all found through these
  // variables): a test that wants one starts its own and names it.
  std::istringstream desktopVariables(RELAY_DESKTOP_VARIABLES);
  for (std::string name; desktopVariables >> name;) ::unsetenv(name.c_str());
  // The launch control, and the programs the tests start, run the launchctl
  // built here rather than the installed one.
  ::setenv("RELAY_LAUNCHCTL", relay::build_tree::kLaunchctlPath, 1);
  // Tests write to peers that may have gone; a closed socket must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // A run that skipped every test it ran ends with the skip status, so that
  // a test run again in a child process (TestRerun.h) is skipped, not passed.
  const auto& run = *::testing::UnitTest::GetInstance();
  if (result == 0 && run.test_to_run_count() > 0 &&
      run.skipped_test_count() == run.test_to_run_count()) {
    return 77;
  }
  return result;
}
