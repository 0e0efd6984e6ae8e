// The files a load leaves for the next login: the systemd user unit made
// from a job's property list, linted by systemd-analyze, and the autostart
// entry whose Exec line loads the job again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "JobDefinition.h"
#include "SessionFiles.h"
#include "TemporaryDirectory.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using launchctl::UnitTarget;
using platform::PropertyList;

// Each test of the fixture is skipped when this program is absent, so verify() can take the path
// as given.
const char* const kAnalyze = "/usr/bin/systemd-analyze";

// A status of -1 means systemd-analyze could not be started. Its output is then empty too, like
// that of a clean unit, so the tests check the status as well.
struct Lint {
  int status = -1;
  std::string output;
};

// systemd-analyze --user verify warns about a bad key or value and still
// exits 0, so a clean unit is one with no output at all.
Lint verify(const fs::path& unit) {
  platform::Process process;
  process.setExecutableURL(kAnalyze);
  process.setArguments({"--user", "--no-pager", "verify", unit.string()});
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::pipe);
  if (!process.run()) return {};
  process.waitUntilExit();
  return {process.terminationStatus(), process.standardOutputData() + process.standardErrorData()};
}

// Each test gets its own temporary home, and write() puts every file below it. SetUp leaves an
// executable program there, job() makes a job that runs it, and writeUnit() stores the unit text
// for verify() to read.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here ends SetUp and keeps the test body from running, so no test sees an empty
    // program_.
    if (!fs::exists(kAnalyze)) GTEST_SKIP() << kAnalyze << " is missing (package systemd)";
    // The space in the name makes the unit depend on quoting. The file has to exist and be
    // executable, because systemd-analyze also complains about a command it cannot run.
    program_ = write("bin/Pindrake Agent", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Starts from a label and a one-element argument list, then lets keys replace entries of the
  // same name. job({}) is thus the smallest job, while a case that passes "ProgramArguments"
  // replaces the whole list.
  launchctl::SupervisedJob job(PropertyList::Dictionary keys) const {
    PropertyList::Dictionary plist{{"Label", "org.example.job"},
                                   {"ProgramArguments", PropertyList::Array{program_.string()}}};
    for (auto& [key, value] : keys) plist[key] = value;
    auto parsed = launchctl::jobFromPropertyList(PropertyList(plist));
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // parse that succeeded.
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    // ASSERT macros need a void function. A failed parse is therefore recorded above, and the
    // caller goes on with an empty job.
    return parsed.value_or(launchctl::SupervisedJob{});
  }

  // The ".service" suffix tells systemd-analyze the unit type. Each call overwrites the unit of
  // the case before it.
  fs::path writeUnit(const std::string& text) const {
    return write("units/org.example.job.service", text);
  }

  fs::path write(const std::string& relativePath, const std::string& text) const {
    auto file = home_.path() / relativePath;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // another process reads it.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  relay::testing::TemporaryHome home_;
  fs::path program_;
};

// Each job against the lines its unit must hold; every unit must lint clean.
TEST_F(SessionFilesTest, UnitsCarryTheJobAndLintClean) {
  PropertyList::Dictionary afterFailure{{"SuccessfulExit", false}};
  PropertyList::Dictionary afterSuccess{{"SuccessfulExit", true}};
  // With the "@" prefix systemd runs the first path and passes the second as argv[0]. That is why
  // the program appears twice.
  std::string exec = "ExecStart=@\"" + program_.string() + "\" \"" + program_.string() + "\"";
  // An entry of lines must match a whole line of the unit. An entry of absent matches the start of
  // a line, so "PartOf=" rules out that key with any value.
  struct Case {
    const char* name;
    PropertyList::Dictionary keys;
    UnitTarget target;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  // systemd counts SIGHUP, SIGINT, SIGTERM and SIGPIPE as clean ends. Restart=on-failure would
  // leave such a job stopped and on-success would restart it, so the force and prevent lists turn
  // both around. The numbers change too: no ThrottleInterval gives RestartSec=10, while 0 gives 1.
  std::vector<Case> cases{
      {"the agent's job",
       {{"Program", program_.string()}, {"RunAtLoad", true}, {"KeepAlive", afterFailure}},
       UnitTarget::defaultTarget,
       {exec, "Restart=on-failure", "RestartForceExitStatus=SIGHUP SIGINT SIGTERM SIGPIPE",
        "RestartSec=10", "StartLimitIntervalSec=0", "WantedBy=default.target", "Type=exec"},
       {"PartOf=", "StandardOutput=", "StandardError="}},
      {"KeepAlive true",
       {{"KeepAlive", true}},
       UnitTarget::defaultTarget,
       {exec, "Restart=always"},
       {"RestartForceExitStatus=", "RestartPreventExitStatus="}},
      {"KeepAlive absent", {}, UnitTarget::defaultTarget, {"Restart=no"}, {}},
      {"KeepAlive false", {{"KeepAlive", false}}, UnitTarget::defaultTarget, {"Restart=no"}, {}},
      {"only after a successful exit",
       {{"KeepAlive", afterSuccess}},
       UnitTarget::defaultTarget,
       {"Restart=on-success", "RestartPreventExitStatus=SIGHUP SIGINT SIGTERM SIGPIPE"},
       {}},
      {"the graphical session",
       {{"RunAtLoad", true}},
       UnitTarget::graphicalSession,
       {"PartOf=graphical-session.target", "After=graphical-session.target",
        "WantedBy=graphical-session.target"},
       {"WantedBy=default.target"}},
      {"throttle, stop time and output files",
       {{"ThrottleInterval", 0},
        {"ExitTimeOut", 3},
        {"StandardOutPath", "/tmp/out 100%.log"},
        {"StandardErrorPath", "relative.log"}},
       UnitTarget::defaultTarget,
       {"RestartSec=1", "TimeoutStopSec=3", "StandardOutput=append:/tmp/out 100%%.log",
        "StandardError=append:/relative.log"},
       {}},
      // The supervisor kills at once after SIGTERM; to the manager 0 would
      // mean waiting for ever.
      {"no time to stop",
       {{"ExitTimeOut", 0}},
       UnitTarget::defaultTarget,
       {"TimeoutStopSec=1ms"},
       {"TimeoutStopSec=0\n"}},
      {"arguments the manager would otherwise expand or split",
       {{"ProgramArguments",
         PropertyList::Array{program_.string(), "100%", "$HOME", "say \"hi\"", "back\\slash", ";",
                             "", "tab\there"}}},
       UnitTarget::defaultTarget,
       {"ExecStart=@\"" + program_.string() + "\" \"" + program_.string() +
        "\" \"100%%\" \"$$HOME\" \"say \\\"hi\\\"\" \"back\\\\slash\" \\; \"\" \"tab\\x09here\""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = launchctl::systemdUnit(job(c.keys), home_.path() / "job.plist", c.target);
    ASSERT_TRUE(unit.has_value()) << unit.error();
    EXPECT_TRUE(unit->starts_with(launchctl::kWrittenByLaunchctl)) << *unit;
    for (const auto& line : c.lines) {
      // The newline on both sides keeps "RestartSec=1" from being found inside "RestartSec=10".
      EXPECT_NE(unit->find("\n" + line + "\n"), std::string::npos) << line << "\n" << *unit;
    }
    for (const auto& fragment : c.absent) {
      EXPECT_EQ(unit->find("\n" + fragment), std::string::npos) << fragment << "\n" << *unit;
    }
    auto lint = verify(writeUnit(*unit));
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output, "") << *unit;
  }
}

// The lint is read, not only its status: a unit with a bad value fails here.
TEST_F(SessionFilesTest, TheLintCatchesABadUnit) {
  auto unit = launchctl::systemdUnit(job({}), home_.path() / "job.plist", UnitTarget::defaultTarget);
  ASSERT_TRUE(unit.has_value());
  std::string bad = *unit;
  // 10 is the length of "Restart=no", which the unit holds because job({}) sets no KeepAlive. Were
  // the line missing, find would return npos and replace would throw, failing the test.
  bad.replace(bad.find("Restart=no"), 10, "Restart=sometimes");
  auto lint = verify(writeUnit(bad));
  // The zero status is expected: it shows that only the output gives the bad value away.
  EXPECT_EQ(lint.status, 0);
  EXPECT_NE(lint.output.find("sometimes"), std::string::npos) << lint.output;
}

// These property lists still parse, as job() expects. The refusal comes from systemdUnit, and its
// message must name the cause.
TEST_F(SessionFilesTest, JobsAUnitCannotCarryAreRefused) {
  struct Case {
    const char* name;
    PropertyList::Dictionary keys;
    std::string mentions;
  };
  // The length 3 keeps the NUL inside the argument; without it the string would end after "a".
  std::vector<Case> cases{
      {"a program path with ..", {{"Program", "/usr/../bin/true"}}, ".."},
      {"a NUL in an argument",
       {{"ProgramArguments", PropertyList::Array{program_.string(), std::string("a\0b", 3)}}},
       "NUL"},
      {"a newline in an output path", {{"StandardOutPath", "/tmp/a\nb"}}, "StandardOutPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = launchctl::systemdUnit(job(c.keys), "/job.plist", UnitTarget::defaultTarget);
    ASSERT_FALSE(unit.has_value()) << *unit;
    EXPECT_NE(unit.error().find(c.mentions), std::string::npos) << unit.error();
  }
}

// The entry's Exec line, as a desktop session reads it (GIO's launcher here),
// runs launchctl with exactly two arguments, whatever the paths hold. (GIO
// looks for the program before it turns "%%" into "%", so no "%" in that path.)
TEST_F(SessionFilesTest, TheAutostartEntryRunsLaunchctlLoadOfThePlist) {
  const fs::path gio = "/usr/bin/gio";
  if (!fs::exists(gio)) GTEST_SKIP() << gio << " is missing (package libglib2.0-bin)";
  auto recorded = home_.path() / "arguments";
  // Stands in for launchctl and writes each argument it gets on a line of its own. The space, "$"
  // and quotes in its name test the quoting of the program path.
  auto fakeLaunchctl = write("tools/launch$ctl \"q\"",
                                   "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > '" +
                                       recorded.string() + "'\n");
  fs::permissions(fakeLaunchctl, fs::perms::owner_all);
  // "%u" is a field code in an Exec line, so it has to be escaped to arrive as text. Only the path
  // is passed on; the property list itself is not created.
  fs::path plist = home_.path() / "Launch Agents/job `x` \\ $y %u.plist";

  auto entry = launchctl::autostartEntry("org.example.job", fakeLaunchctl, plist);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_TRUE(entry->starts_with(launchctl::kWrittenByLaunchctl)) << *entry;
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=org.example.job\n",
                           "\nNoDisplay=true\n"}) {
    EXPECT_NE(entry->find(line), std::string::npos) << line << "\n" << *entry;
  }
  auto file = write(".config/autostart/org.example.job.desktop", *entry);

  auto launched = platform::Process::runAndWait(gio, {"launch", file.string()});
  ASSERT_TRUE(launched.has_value());
  ASSERT_EQ(*launched, 0);
  // gio launch returns once the program is spawned.
  std::vector<std::string> arguments;
  // Polls for at most 200 times 20 ms, about 4 seconds. A file that does not exist yet yields no
  // lines, and the list is cleared because each round reads from the start.
  for (int i = 0; i < 200 && arguments.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    arguments.clear();
    std::ifstream in(recorded);
    for (std::string line; std::getline(in, line);) arguments.push_back(line);
  }
  EXPECT_EQ(arguments, (std::vector<std::string>{"load", plist.string()}));

  // A newline would end the Exec line early, so such a path is refused.
  auto refused = launchctl::autostartEntry("org.example.job", fakeLaunchctl, "/a\nb.plist");
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
