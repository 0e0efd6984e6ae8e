/*
 * Starts the launcher on this same test program, filtered to the running test, and turns the ended
 * child into a TestRerun. The private-network form is that rerun with one launcher option and a
 * marker variable added. The child inherits the marker, so inPrivateNetwork() is true there and
 * the macro goes on to the test body instead of starting yet another child.
 */
#include "TestRerun.h"

#include <stdlib.h>

#include "platform/Process.h"
#include "platform/ProcessInfo.h"

extern char** environ;

namespace relay::testing {
namespace {

const char* const kPrivateNetwork = "RELAY_PRIVATE_NETWORK";

std::string currentTestName() {
  // GoogleTest gives null here outside a running test, so a rerun can only be asked for from
  // within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

std::optional<TestRerun> rerunCurrentTest(const std::vector<std::string>& launcherOptions,
                                          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> environment;
  for (char** variable = environ; *variable; ++variable) {
    std::string entry = *variable;
    auto equals = entry.find('=');
    if (equals != std::string::npos)
      environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  // Comes after the inherited variables, so that a name in extra replaces the caller's value.
  for (const auto& [name, value] : extra) environment[name] = value;

  std::vector<std::string> arguments = launcherOptions;
  // Launcher options stay ahead of the program's path; what follows the path is for the test
  // program.
  arguments.insert(arguments.end(), {platform::executablePath(),
                                     "--gtest_filter=" + currentTestName(), "--gtest_color=no"});
  platform::Process child;
  child.setExecutableURL(RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER);
  child.setArguments(arguments);
  child.setEnvironment(environment);
  child.setStandardOutput(platform::Process::Output::pipe);
  child.setStandardError(platform::Process::Output::pipe);
  if (auto started = child.run(); !started) {
    ADD_FAILURE() << RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER << ": "
                  << started.error().localizedDescription();
    return std::nullopt;
  }
  child.waitUntilExit();
  TestRerun rerun;
  rerun.exited = child.terminationReason() == platform::Process::TerminationReason::exit;
  rerun.status = child.terminationStatus();
  rerun.output = child.standardOutputData() + child.standardErrorData();
  return rerun;
}

bool inPrivateNetwork() { return ::getenv(kPrivateNetwork) != nullptr; }

std::optional<TestRerun> rerunInPrivateNetwork() {
  return rerunCurrentTest({"--network"}, {{kPrivateNetwork, "1"}});
}

}  // namespace relay::testing
