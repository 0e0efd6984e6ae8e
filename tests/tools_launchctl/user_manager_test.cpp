// The launchctl tool with a real systemd user manager: a loaded job is a
// unit that the manager runs with the job's arguments, restarts as its
// "KeepAlive" says and starts at login; unloading leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "UserManagerSession.h"
#include "WaitUntil.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "relay/BuildSettings.h"
#include "relay/BuildTree.h"

using relay::testing::waitUntil;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::PropertyList;

// A status of -1 means the tool could not be started.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Waits for the tool to end and joins its two streams, standard output first. The checks on
// messages thus hold whichever stream the tool writes to.
ToolRun run(const fs::path& tool, std::vector<std::string> arguments) {
  platform::Process process;
  process.setExecutableURL(tool);
  process.setArguments(std::move(arguments));
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::pipe);
  if (!process.run()) return {};
  process.waitUntilExit();
  return {process.terminationStatus(), process.standardOutputData() + process.standardErrorData()};
}

ToolRun launchctl(std::vector<std::string> arguments) {
  return run(relay::build_tree::kLaunchctlPath, std::move(arguments));
}

// One property of a unit as the manager reports it.
std::string unitProperty(const std::string& label, const std::string& property) {
  // --value prints the bare value without "SubState=" before it. The newline after it is stripped
  // below so that callers can compare with plain words such as "dead".
  auto shown = run(relay::settings::kSystemctlPath,
                   {"--user", "show", "--value", "-p", property, label + ".service"});
  while (!shown.output.empty() && shown.output.back() == '\n') shown.output.pop_back();
  return shown.output;
}

// A file that does not exist gives an empty list, which the polling callers rely on. Empty lines
// are kept, so an empty argument still shows up as "".
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> all;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

const fs::path home() { return std::getenv("HOME"); }
// Here and in home() the variable must be set, since a path cannot be made from a null pointer.
// Both are read anew on each call.
const fs::path unitFolder() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "systemd/user"; }

// A job whose program writes its arguments (one per line) to <label>.args,
// appends a line to <label>.starts, then runs body.
std::string writeJob(const std::string& label, const std::string& body,
                     PropertyList::Array extraArguments, PropertyList keepAlive,
                     PropertyList::Dictionary extraKeys = {}) {
  // The space in the name makes the unit depend on quoting the program path.
  auto script = home() / ("bin " + label + ".sh");
  // ">" replaces the arguments on each start, while ">>" adds the shell's process ID. The number
  // of lines in the .starts file is therefore the number of starts.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << (home() / (label + ".args")).string() << "'\necho $$ >> '"
                        << (home() / (label + ".starts")).string() << "'\n"
                        << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  // The first element is argv[0], which "$@" leaves out, so the .args file holds extraArguments
  // alone.
  PropertyList::Array arguments{script.string()};
  for (auto& argument : extraArguments) arguments.push_back(argument);
  // ThrottleInterval 1 keeps the pause before a restart short, so the tests can wait for a second
  // start.
  PropertyList::Dictionary job{{"Label", label},
                               {"Program", script.string()},
                               {"ProgramArguments", arguments},
                               {"RunAtLoad", true},
                               {"KeepAlive", keepAlive},
                               {"ThrottleInterval", 1}};
  // A key given here replaces the default of the same name.
  for (auto& [key, value] : extraKeys) job[key] = value;
  auto plist = home() / "LaunchAgents" / (label + ".plist");
  fs::create_directories(plist.parent_path());
  EXPECT_TRUE(platform::writePropertyList(PropertyList(job), plist).has_value());
  return plist.string();
}

TEST(LaunchctlUserManager, JobsRunAsUnitsAndRestartAsKeepAliveSays) {
  RELAY_RUN_AS_USER_WITH_USER_MANAGER();
  const PropertyList afterFailure(PropertyList::Dictionary{{"SuccessfulExit", false}});
  const PropertyList afterSuccess(PropertyList::Dictionary{{"SuccessfulExit", true}});
  // To systemd "%" starts a specifier, "$" a variable and a lone ";" a new command. The empty
  // string, blank and tab show that arguments are neither dropped nor split.
  const PropertyList::Array tricky{"100%", "$HOME", "${HOME}", "say \"hi\"", "back\\slash", ";",
                                   "", "two words", "tab\there"};
  // restarted tells whether a second start is expected after the body ends.
  struct Case {
    const char* label;
    const char* body;
    PropertyList::Array arguments;
    PropertyList keepAlive;
    bool restarted;
  };
  // test.sigterm needs more than Restart=on-failure, because systemd takes death by SIGTERM for a
  // clean end. The body of test.args does not end during the test, so its false means only that no
  // restart is looked for.
  std::vector<Case> cases{
      {"test.args", "exec sleep 600", tricky, afterFailure, false},
      {"test.exit0", "exit 0", {}, afterFailure, false},
      {"test.exit3", "exit 3", {}, afterFailure, true},
      {"test.sigterm", "kill -TERM $$", {}, afterFailure, true},
      {"test.always", "exit 0", {}, PropertyList(true), true},
      {"test.onsuccess3", "exit 3", {}, afterSuccess, false},
      {"test.onsuccess0", "exit 0", {}, afterSuccess, true},
  };
  std::map<std::string, std::string> plists;
  // All jobs are loaded before the first is checked, so their runs and restart pauses overlap.
  for (const auto& c : cases) {
    plists[c.label] = writeJob(c.label, c.body, c.arguments, c.keepAlive);
    auto loaded = launchctl({"load", plists[c.label]});
    EXPECT_EQ(loaded.status, 0) << c.label << ": " << loaded.output;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path starts = home() / (std::string(c.label) + ".starts");
    // This has to come before the SubState check, because a unit that has not started yet is
    // "dead" as well.
    ASSERT_TRUE(waitUntil([&] { return !lines(starts).empty(); })) << unitProperty(c.label, "Result");
    if (c.restarted) {
      // At least two, not exactly two: the job goes on restarting while the test looks.
      EXPECT_TRUE(waitUntil([&] { return lines(starts).size() >= 2; }));
    } else if (std::string(c.body) != "exec sleep 600") {
      // The manager's decision: the unit ends (dead or failed) instead of
      // waiting to restart ("auto-restart").
      EXPECT_TRUE(waitUntil([&] {
        auto state = unitProperty(c.label, "SubState");
        return state == "dead" || state == "failed";
      })) << unitProperty(c.label, "SubState");
      EXPECT_EQ(lines(starts).size(), 1u);
    }
    // This link is what starts the unit at login. It must be there even when the program has
    // already ended.
    EXPECT_TRUE(fs::exists(unitFolder() / "default.target.wants" / (std::string(c.label) + ".service")));
  }

  // The program got its arguments unchanged.
  std::vector<std::string> expected;
  for (const auto& argument : tricky) expected.push_back(*argument.stringValue());
  EXPECT_EQ(lines(home() / "test.args.args"), expected);

  // A loaded job answers as launchctl does: already loaded, then unloaded.
  auto again = launchctl({"load", plists["test.args"]});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("already loaded"), std::string::npos) << again.output;
  // "exec" keeps the process ID, so the number the shell wrote is now that of sleep. It is used
  // below to see whether unload ended the program.
  int pid = std::stoi(lines(home() / "test.args.starts").front());
  // Jobs whose program has already ended still count as loaded, so their unload must succeed too.
  for (const auto& c : cases) {
    auto unloaded = launchctl({"unload", plists[c.label]});
    EXPECT_EQ(unloaded.status, 0) << c.label << ": " << unloaded.output;
  }
  // Signal 0 is not delivered; the call only reports whether the process can be found.
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its unload";
  auto unloadAgain = launchctl({"unload", plists["test.args"]});
  EXPECT_NE(unloadAgain.status, 0);
  EXPECT_NE(unloadAgain.output.find("not loaded"), std::string::npos) << unloadAgain.output;

  // Nothing left: no unit file, no link, nothing the manager still knows.
  std::vector<fs::path> left;
  if (fs::exists(unitFolder())) {
    for (const auto& entry : fs::recursive_directory_iterator(unitFolder())) {
      // Empty folders may stay. A link whose unit file is gone is not a directory, so it still
      // counts as left behind.
      if (!entry.is_directory()) left.push_back(entry.path());
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
  // --all also lists inactive units. By default a failed unit, such as test.onsuccess3 after its
  // exit 3, stays known to the manager until its failure is reset.
  auto known = run(relay::settings::kSystemctlPath, {"--user", "list-units", "--all", "test.*"});
  EXPECT_EQ(known.output.find("test."), std::string::npos) << known.output;
}

// A disabled job is refused and enabled with -w as before.
TEST(LaunchctlUserManager, DisabledJobLoadsOnlyWithW) {
  RELAY_RUN_AS_USER_WITH_USER_MANAGER();
  auto plist = writeJob("test.disabled", "exec sleep 600", {},
                        PropertyList(PropertyList::Dictionary{{"SuccessfulExit", false}}));
  // The job is not loaded, so the command fails, yet -w must still record it as disabled for the
  // load below to be refused.
  EXPECT_NE(launchctl({"unload", "-w", plist}).status, 0);
  auto refused = launchctl({"load", plist});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("service is disabled"), std::string::npos) << refused.output;
  // The refusal has to leave no unit file, or the manager could still find the job.
  EXPECT_FALSE(fs::exists(unitFolder() / "test.disabled.service"));

  auto enabled = launchctl({"load", "-w", plist});
  EXPECT_EQ(enabled.status, 0) << enabled.output;
  EXPECT_TRUE(waitUntil([&] { return unitProperty("test.disabled", "ActiveState") == "active"; }));
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  EXPECT_FALSE(fs::exists(unitFolder() / "test.disabled.service"));
}

// ExitTimeOut 0 gives a program no time after SIGTERM, under the manager as
// under the supervisor: one that ignores SIGTERM is killed, and unload ends.
TEST(LaunchctlUserManager, ExitTimeOutZeroKillsAProgramThatIgnoresSIGTERM) {
  RELAY_RUN_AS_USER_WITH_USER_MANAGER();
  // The shell ignores SIGTERM and loops over short sleeps, so only SIGKILL ends it. KeepAlive
  // false rules out a restart after that.
  auto plist = writeJob("test.stubborn", "trap '' TERM\nwhile :; do sleep 0.1; done", {},
                        PropertyList(false), {{"ExitTimeOut", 0}});
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  fs::path starts = home() / "test.stubborn.starts";
  ASSERT_TRUE(waitUntil([&] { return !lines(starts).empty(); }));
  int pid = std::stoi(lines(starts).front());

  // Run by hand because launchctl() waits for the exit without a limit, and an unload that hangs
  // would hang the test.
  platform::Process unload;
  unload.setExecutableURL(relay::build_tree::kLaunchctlPath);
  unload.setArguments({"unload", plist});
  ASSERT_TRUE(unload.run().has_value());
  bool ended = waitUntil([&] { return !unload.isRunning(); }, 20s);
  EXPECT_TRUE(ended) << "unload still waits; the unit is "
                     << unitProperty("test.stubborn", "ActiveState");
  if (!ended) {
    // Kills the stubborn program so that the unload, and with it the wait below, can end after a
    // failure.
    run(relay::settings::kSystemctlPath, {"--user", "kill", "-s", "KILL", "test.stubborn.service"});
  }
  unload.waitUntilExit();
  EXPECT_EQ(unload.terminationStatus(), 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its unload";
}

}  // namespace
