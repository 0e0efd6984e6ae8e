// The launchctl tool, run as a program: loading keeps a job's program alive
// as its "KeepAlive" says, unloading stops it, and the texts and statuses
// that the agent's launch control reads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "SessionFiles.h"
#include "Supervisor.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "relay/BuildTree.h"

using relay::testing::waitUntil;

namespace {

using namespace std::chrono_literals;

// True while a process with this ID exists (a zombie included).
bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }
using platform::PropertyList;

// A status of -1 with no text remains when the tool could not be started.
struct ToolRun {
  int status = -1;
  std::string errorOutput;
};

// Runs the tool with its standard error on a pipe, as the launch control
// does: the run only ends when no supervisor keeps that pipe open.
ToolRun launchctl(std::vector<std::string> arguments) {
  platform::Process process;
  process.setExecutableURL(relay::build_tree::kLaunchctlPath);
  process.setArguments(std::move(arguments));
  process.setStandardError(platform::Process::Output::pipe);
  auto started = process.run();
  EXPECT_TRUE(started.has_value());
  if (!started) return {};
  process.waitUntilExit();
  return {process.terminationStatus(), process.standardErrorData()};
}

class LaunchctlTest : public ::testing::Test {
 protected:
  // A job whose program appends its process ID to a file, then does what
  // body says (by default: waits until it is stopped).
  std::string writeJob(const std::string& label, const std::string& body = "exec sleep 600",
                       PropertyList::Dictionary extra = {}) {
    auto script = home_.path() / (label + ".sh");
    // Each start appends one line, so the number of lines is the number of starts. The default
    // body uses exec, which keeps the shell's process ID, so the recorded ID is that of the
    // sleeping program itself.
    std::ofstream(script) << "#!/bin/sh\necho $$ >> '" << startsFile(label).string() << "'\n"
                          << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    PropertyList::Dictionary job{
        {"Label", label},
        {"Program", script.string()},
        {"ProgramArguments", PropertyList::Array{script.string()}},
        {"RunAtLoad", true},
        {"KeepAlive", PropertyList::Dictionary{{"SuccessfulExit", false}}},
        {"ThrottleInterval", 1},
    };
    // Entries in extra replace defaults of the same key, but cannot remove one; a test that needs
    // a key absent has to rewrite the file.
    for (auto& [key, value] : extra) job[key] = value;
    auto plist = home_.path() / (label + ".plist");
    EXPECT_TRUE(platform::writePropertyList(PropertyList(job), plist).has_value());
    return plist.string();
  }

  std::filesystem::path startsFile(const std::string& label) const {
    return home_.path() / (label + ".starts");
  }

  // The process IDs of the program's starts so far.
  std::vector<int> starts(const std::string& label) const {
    // Before the first start the file does not exist, the stream fails at once and the list stays
    // empty, so callers can poll without checking for the file.
    std::vector<int> pids;
    std::ifstream file(startsFile(label));
    for (int pid; file >> pid;) pids.push_back(pid);
    return pids;
  }

  // Waits for the supervisor's log to say that it will not start the
  // program again after the start with this process ID.
  bool waitForNoRestartAfter(const std::string& label, int pid) const {
    const auto log = home_.path() / "run" / "launchctl" / (label + ".log");
    const std::string ended = label + ": pid " + std::to_string(pid) + " ";
    return waitUntil([&] {
      std::ifstream file(log);
      for (std::string line; std::getline(file, line);) {
        if (line.find(ended) != std::string::npos && line.ends_with("; not restarting"))
          return true;
      }
      return false;
    });
  }

  // Runs the tool as a run without XDG_RUNTIME_DIR (su, cron, some remote
  // shells) would, with its fallback runtime folder below TMPDIR in the home.
  ToolRun launchctlWithoutXdgRuntimeDir(std::vector<std::string> arguments) const {
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", home_.path().c_str(), 1);
    ToolRun run = launchctl(std::move(arguments));
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (tmp) {
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    return run;
  }

  // This runs while home_ still exists, so the job files can still be read. Statuses are ignored
  // because many jobs are already unloaded by their test, and unloading those again fails.
  void TearDown() override {
    // Leave no supervisor behind, whatever a test did.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().extension() == ".plist") launchctl({"unload", entry.path().string()});
    }
  }

  relay::testing::TemporaryHome home_;
};

TEST_F(LaunchctlTest, LoadStartsTheProgramAndUnloadStopsIt) {
  auto plist = writeJob("test.lifecycle");
  auto load = launchctl({"load", plist});
  EXPECT_EQ(load.status, 0) << load.errorOutput;
  ASSERT_TRUE(waitUntil([&] { return !starts("test.lifecycle").empty(); }));
  int pid = starts("test.lifecycle").front();
  EXPECT_TRUE(processExists(pid));

  auto again = launchctl({"load", plist});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.errorOutput.find("already loaded"), std::string::npos) << again.errorOutput;

  auto unload = launchctl({"unload", plist});
  EXPECT_EQ(unload.status, 0) << unload.errorOutput;
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(starts("test.lifecycle").size(), 1u);

  auto unloadAgain = launchctl({"unload", plist});
  EXPECT_NE(unloadAgain.status, 0);
  EXPECT_NE(unloadAgain.errorOutput.find("not loaded"), std::string::npos);

  // Unloaded, the job can be loaded anew.
  EXPECT_EQ(launchctl({"load", plist}).status, 0);
  EXPECT_TRUE(waitUntil([&] { return starts("test.lifecycle").size() == 2; }));
}

// How the program ends and what "KeepAlive" says decide whether it is
// started again.
struct EndCase {
  const char* name;
  const char* body;
  PropertyList keepAlive;
  bool restarted;
};
// googletest finds this function by argument lookup and prints the case name with a failure, in
// place of the raw bytes of the struct.
void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

const PropertyList kAfterFailure(PropertyList::Dictionary{{"SuccessfulExit", false}});
const PropertyList kAfterSuccess(PropertyList::Dictionary{{"SuccessfulExit", true}});

class LaunchctlKeepAliveTest : public LaunchctlTest,
                               public ::testing::WithParamInterface<EndCase> {};

TEST_P(LaunchctlKeepAliveTest, RestartsOnlyAfterAnUnsuccessfulEnd) {
  const EndCase& end = GetParam();
  std::string label = std::string("test.keepalive.") + end.name;
  auto plist = writeJob(label, end.body, {{"KeepAlive", end.keepAlive}});
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return !starts(label).empty(); }));
  if (end.restarted) {
    EXPECT_TRUE(waitUntil([&] { return starts(label).size() >= 2; }));
  } else {
    EXPECT_TRUE(waitForNoRestartAfter(label, starts(label).front()));
    EXPECT_EQ(starts(label).size(), 1u);
  }
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
}

// The same command appears with different settings, so a row isolates the effect of "KeepAlive":
// "exit 0" restarts with true and with SuccessfulExit true, but not with false. Death by a signal
// counts as unsuccessful. The names become test names, which take no punctuation, and also parts
// of labels and file names.
INSTANTIATE_TEST_SUITE_P(
    Ends, LaunchctlKeepAliveTest,
    ::testing::Values(EndCase{"exit0", "exit 0", kAfterFailure, false},
                      EndCase{"exit3", "exit 3", kAfterFailure, true},
                      EndCase{"sigkill", "kill -KILL $$", kAfterFailure, true},
                      EndCase{"sigterm", "kill -TERM $$", kAfterFailure, true},
                      EndCase{"alwaysExit0", "exit 0", PropertyList(true), true},
                      EndCase{"onSuccessExit0", "exit 0", kAfterSuccess, true},
                      EndCase{"onSuccessExit3", "exit 3", kAfterSuccess, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchctlTest, KeepAliveFalseOrAbsentNeverRestarts) {
  auto off = writeJob("test.off", "exit 1", {{"KeepAlive", false}});
  auto absent = writeJob("test.absent", "exit 1");
  PropertyList::Dictionary job = *platform::readPropertyList(absent)->dictionaryValue();
  job.erase("KeepAlive");
  ASSERT_TRUE(platform::writePropertyList(PropertyList(job), absent).has_value());

  ASSERT_EQ(launchctl({"load", off}).status, 0);
  ASSERT_EQ(launchctl({"load", absent}).status, 0);
  ASSERT_TRUE(
      waitUntil([&] { return !starts("test.off").empty() && !starts("test.absent").empty(); }));
  EXPECT_TRUE(waitForNoRestartAfter("test.off", starts("test.off").front()));
  EXPECT_TRUE(waitForNoRestartAfter("test.absent", starts("test.absent").front()));
  EXPECT_EQ(starts("test.off").size(), 1u);
  EXPECT_EQ(starts("test.absent").size(), 1u);
}

TEST_F(LaunchctlTest, RestartsAreThrottled) {
  auto plist = writeJob("test.throttle", "exit 1", {{"ThrottleInterval", 2}});
  auto loaded = std::chrono::steady_clock::now();
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return starts("test.throttle").size() >= 3; }, 30s));
  // The count is read before the clock, and the clock was started before the load, so the measured
  // time can only be too long. Starts at 0, 2 and 4 seconds give 3 starts in at least 4 seconds,
  // and 4 / 2 + 1 = 3 just meets the limit.
  auto count = starts("test.throttle").size();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
  // A slow machine only makes fewer starts; more than one per interval is a fault.
  EXPECT_LE(static_cast<double>(count), elapsed / 2.0 + 1.0);
}

TEST_F(LaunchctlTest, DisabledJobLoadsOnlyWithW) {
  auto plist = writeJob("test.disabled");
  // unload -w marks the job disabled even when it is not loaded.
  EXPECT_NE(launchctl({"unload", "-w", plist}).status, 0);

  // The mark outlives the failed unload, so a plain load must refuse, and the program must not
  // have run even once.
  auto refused = launchctl({"load", plist});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.errorOutput.find("service is disabled"), std::string::npos)
      << refused.errorOutput;
  EXPECT_TRUE(starts("test.disabled").empty());

  auto enabled = launchctl({"load", "-w", plist});
  EXPECT_EQ(enabled.status, 0) << enabled.errorOutput;
  EXPECT_TRUE(waitUntil([&] { return starts("test.disabled").size() == 1; }));
  // -w cleared the mark for good.
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  // Neither this load nor the unload before it has -w, so success shows that the mark was removed
  // and not just overridden for one load.
  EXPECT_EQ(launchctl({"load", plist}).status, 0);
}

TEST_F(LaunchctlTest, UnloadKillsAProgramThatIgnoresSIGTERM) {
  auto plist =
      writeJob("test.stubborn", "trap '' TERM\nwhile :; do sleep 0.1; done", {{"ExitTimeOut", 1}});
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return !starts("test.stubborn").empty(); }));
  int pid = starts("test.stubborn").front();
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  EXPECT_FALSE(processExists(pid));
}

// The state folder lies in the runtime folder, which a cleaner may empty or
// remove while a job is loaded: the job still has one supervisor, which the
// next load finds and the next unload stops.
TEST_F(LaunchctlTest, DeletedStateFilesLeaveOneSupervisor) {
  struct Case {
    const char* name;
    bool wholeFolder;
  };
  for (const Case& c : {Case{"the job's files", false}, Case{"the whole state folder", true}}) {
    SCOPED_TRACE(c.name);
    std::string label = c.wholeFolder ? "test.folder" : "test.files";
    auto plist = writeJob(label);
    ASSERT_EQ(launchctl({"load", plist}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return starts(label).size() == 1; }));
    int pid = starts(label).front();

    auto state = home_.path() / "run/launchctl";
    if (c.wholeFolder) {
      std::filesystem::remove_all(state);
    } else {
      for (const auto& entry : std::filesystem::directory_iterator(state)) {
        if (entry.path().filename().string().starts_with(label)) {
          std::filesystem::remove(entry.path());
        }
      }
    }

    auto again = launchctl({"load", plist});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.errorOutput.find("already loaded"), std::string::npos) << again.errorOutput;
    auto unload = launchctl({"unload", plist});
    EXPECT_EQ(unload.status, 0) << unload.errorOutput;
    EXPECT_FALSE(processExists(pid));
    EXPECT_EQ(starts(label).size(), 1u);
  }
}

// Without "StandardErrorPath" or "StandardOutPath" the program's output goes
// to the supervisor's log, the one place its lines can be read.
TEST_F(LaunchctlTest, ProgramOutputGoesToTheSupervisorsLog) {
  auto plist = writeJob("test.output", "echo said-on-stdout\necho said-on-stderr >&2\nexec sleep 600");
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  auto log = home_.path() / "run/launchctl/test.output.log";
  auto has = [&](const std::string& text) {
    std::ifstream file(log);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  };
  EXPECT_TRUE(waitUntil([&] { return has("said-on-stdout") && has("said-on-stderr"); }));
}

// Another user who takes the job's name first cannot keep the job from
// loading, nor let a second supervisor in: the lock file decides then.
TEST_F(LaunchctlTest, AnotherUserHoldingTheJobsNameChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto plist = writeJob("test.squatted");
  auto supervisor = launchctl::JobSupervisor::open();
  ASSERT_TRUE(supervisor.has_value());
  std::string name = supervisor->jobName("test.squatted");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // The other user binds and listens on the name, then waits to be killed.
    ::close(ready[0]);
    if (::setresgid(40001, 40001, 40001) != 0 || ::setresuid(40001, 40001, 40001) != 0) ::_exit(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(1);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not take the name";
  ::close(ready[0]);

  auto load = launchctl({"load", plist});
  EXPECT_EQ(load.status, 0) << load.errorOutput;
  ASSERT_TRUE(waitUntil([&] { return starts("test.squatted").size() == 1; }));
  int pid = starts("test.squatted").front();
  auto again = launchctl({"load", plist});
  EXPECT_NE(again.errorOutput.find("already loaded"), std::string::npos) << again.errorOutput;
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(starts("test.squatted").size(), 1u);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

TEST_F(LaunchctlTest, RacingLoadsEndWithOneSupervisor) {
  auto plist = writeJob("test.race");
  std::vector<std::future<ToolRun>> loads;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each load its own thread. With the default policy they might be
    // deferred and run one after another in get(), and nothing would race. The plist is captured
    // by reference and outlives the futures.
    loads.push_back(std::async(std::launch::async, [&] { return launchctl({"load", plist}); }));
  }
  int loaded = 0;
  for (auto& load : loads) {
    ToolRun run = load.get();
    if (run.status == 0) {
      ++loaded;
    } else {
      EXPECT_NE(run.errorOutput.find("already loaded"), std::string::npos) << run.errorOutput;
    }
  }
  EXPECT_EQ(loaded, 1);
  ASSERT_TRUE(waitUntil([&] { return !starts("test.race").empty(); }));
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  // A second supervisor would have started the program too and left another line, even if its load
  // had reported failure.
  EXPECT_EQ(starts("test.race").size(), 1u);
}

TEST_F(LaunchctlTest, BadInvocationsFailWithAMessage) {
  auto write = [&](const std::string& name, const PropertyList& plist) {
    auto file = home_.path() / name;
    EXPECT_TRUE(platform::writePropertyList(plist, file).has_value());
    return file.string();
  };
  auto noLabel =
      write("nolabel.plist", PropertyList(PropertyList::Dictionary{{"Program", "/bin/true"}}));
  auto badLabel = write("badlabel.plist", PropertyList(PropertyList::Dictionary{
                                              {"Label", "../escape"}, {"Program", "/bin/true"}}));
  auto noProgram =
      write("noprogram.plist", PropertyList(PropertyList::Dictionary{{"Label", "test.none"}}));
  // Written as raw text because the helper above can produce only valid property lists. The next
  // file is deliberately never created.
  auto notPlist = (home_.path() / "garbage.plist").string();
  std::ofstream(notPlist) << "this is no property list";
  auto missing = (home_.path() / "missing.plist").string();

  struct Case {
    std::vector<std::string> arguments;
    std::string mentions;
  };
  // Some usage rows pass the file without a label, yet must complain about the usage: the command
  // and its options are judged before the file's content.
  std::vector<Case> cases{
      {{"load", missing}, "missing.plist"},
      {{"unload", missing}, "missing.plist"},
      {{"load", notPlist}, "garbage.plist"},
      {{"load", noLabel}, "Label"},
      {{"load", badLabel}, "../escape"},
      {{"load", noProgram}, "Program"},
      {{"load"}, "usage"},
      {{"start", noLabel}, "usage"},
      {{"load", "-x", noLabel}, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments.back() : ""));
    ToolRun run = launchctl(c.arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.errorOutput.find(c.mentions), std::string::npos) << run.errorOutput;
  }
  // Seen from the "run" folder, the label "../escape" with ".lock" added leads to this path
  // directly below the home, so a file here would mean that the label was used as a path.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "escape.lock"));
}

// A supervisor in a PID namespace that the caller cannot see into (a sandbox
// sharing the runtime folder) holds its lock without a process ID the caller
// can name. Such a job is loaded, and unloading it from there signals nobody:
// not the caller's own process group, nor every process of the user, and
// fails without undoing any part of the load.
TEST_F(LaunchctlTest, ASupervisorWithoutAKnownProcessIsNeverSignalled) {
  auto plist = writeJob("test.unseen");
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return starts("test.unseen").size() == 1; }));
  int pid = starts("test.unseen").front();

  // In a nested namespace and a session of its own, beside a bystander in
  // the shell's process group.
  auto report = home_.path() / "report";
  const std::string script =
      "sleep 600 & bystander=$!\n"
      "\"$0\" load \"$1\" 2>> \"$2\"; echo load=$? >> \"$2\"\n"
      "\"$0\" unload \"$1\" 2>> \"$2\"; echo unload=$? >> \"$2\"\n"
      "kill -0 $bystander && echo bystander=alive >> \"$2\"\n"
      "kill $bystander\n";
  platform::Process nested;
  nested.setExecutableURL(RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER);
  nested.setArguments({"/bin/sh", "-c", script, relay::build_tree::kLaunchctlPath, plist,
                       report.string()});
  nested.setStartsNewSession(true);
  ASSERT_TRUE(nested.run().has_value());
  nested.waitUntilExit();
  if (nested.terminationStatus() == 77) GTEST_SKIP() << "no nested PID namespace here";
  std::ifstream file(report);
  std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("already loaded"), std::string::npos) << said;
  EXPECT_NE(said.find("load=1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("another PID namespace"), std::string::npos) << said;
  EXPECT_NE(said.find("unload=1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("bystander=alive"), std::string::npos) << said;
  EXPECT_TRUE(processExists(pid));
  // The unload that failed left the job as it was: loaded again at the next login.
  EXPECT_TRUE(std::filesystem::exists(launchctl::autostartFile("test.unseen")));

  // Here, where its process can be named, the job unloads, entry and all.
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  EXPECT_FALSE(processExists(pid));
  EXPECT_FALSE(std::filesystem::exists(launchctl::autostartFile("test.unseen")));
}

// A caller may start the tool with standard descriptors closed. The load
// still reports what happened, the job has one supervisor, and the entry
// that loads it at the next login is there.
TEST_F(LaunchctlTest, LoadWithClosedStandardDescriptors) {
  struct Case {
    const char* label;
    const char* closes;
  };
  for (const Case& c : {Case{"test.closed01", "<&- >&-"}, Case{"test.closed12", ">&- 2>&-"}}) {
    SCOPED_TRACE(c.closes);
    auto plist = writeJob(c.label);
    auto load = platform::Process::runAndWait(
        "/bin/sh", {"-c", std::string("exec \"$0\" load \"$1\" ") + c.closes,
                    relay::build_tree::kLaunchctlPath, plist});
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(*load, 0);
    EXPECT_TRUE(waitUntil([&] { return starts(c.label).size() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(launchctl::autostartFile(c.label)));
    auto again = launchctl({"load", plist});
    EXPECT_NE(again.errorOutput.find("already loaded"), std::string::npos) << again.errorOutput;
    EXPECT_EQ(launchctl({"unload", plist}).status, 0);
    EXPECT_EQ(starts(c.label).size(), 1u);
  }
}

// A load that fails leaves nothing that would load the job at the next login.
TEST_F(LaunchctlTest, AFailedLoadLeavesNoAutostartEntry) {
  auto plist = writeJob("test.unloadable");
  // A folder where the job's lock file belongs: the supervisor cannot start.
  auto supervisor = launchctl::JobSupervisor::open();
  ASSERT_TRUE(supervisor.has_value());
  std::filesystem::create_directory(supervisor->stateDirectory() / "test.unloadable.lock");
  auto load = launchctl({"load", plist});
  EXPECT_NE(load.status, 0);
  EXPECT_NE(load.errorOutput.find("did not start"), std::string::npos) << load.errorOutput;
  EXPECT_FALSE(std::filesystem::exists(launchctl::autostartFile("test.unloadable")));
  EXPECT_TRUE(starts("test.unloadable").empty());
}

// A run without XDG_RUNTIME_DIR (su, cron, some remote shells) has another
// runtime folder, and still finds the job that a run with it loaded.
TEST_F(LaunchctlTest, OneSupervisorWithAndWithoutXdgRuntimeDir) {
  auto plist = writeJob("test.runtime");
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return starts("test.runtime").size() == 1; }));
  int pid = starts("test.runtime").front();

  auto again = launchctlWithoutXdgRuntimeDir({"load", plist});
  auto unload = launchctlWithoutXdgRuntimeDir({"unload", plist});

  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.errorOutput.find("already loaded"), std::string::npos) << again.errorOutput;
  EXPECT_EQ(unload.status, 0) << unload.errorOutput;
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(starts("test.runtime").size(), 1u);
}

// A job whose file others could change since it was loaded is not loaded
// again, but it still unloads: stopping runs nothing of the file.
TEST_F(LaunchctlTest, AJobWhoseFileOthersCanNowChangeStillUnloads) {
  auto plist = writeJob("test.opened");
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return starts("test.opened").size() == 1; }));
  const int pid = starts("test.opened").front();
  ASSERT_EQ(::chmod(plist.c_str(), 0666), 0);
  auto load = launchctl({"load", plist});
  EXPECT_NE(load.status, 0);
  EXPECT_NE(load.errorOutput.find("others can write"), std::string::npos) << load.errorOutput;
  auto unload = launchctl({"unload", plist});
  EXPECT_EQ(unload.status, 0) << unload.errorOutput;
  EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }));
}

// Each home (a test's, another session's, the user's own) has jobs of its
// own under one label: loading in one neither finds nor stops the other's.
TEST_F(LaunchctlTest, EachHomeHasItsOwnJobUnderOneLabel) {
  auto plist = writeJob("test.homes");
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return starts("test.homes").size() == 1; }));
  const int first = starts("test.homes").front();
  {
    relay::testing::TemporaryHome other;
    auto load = launchctl({"load", plist});
    EXPECT_EQ(load.status, 0) << load.errorOutput;
    ASSERT_TRUE(waitUntil([&] { return starts("test.homes").size() == 2; }));
    const int second = starts("test.homes").back();
    auto unload = launchctl({"unload", plist});
    EXPECT_EQ(unload.status, 0) << unload.errorOutput;
    EXPECT_TRUE(waitUntil([&] { return !processExists(second); }));
  }
  EXPECT_TRUE(processExists(first)) << "an unload in another home stopped this home's job";
}

// A job disabled in a run with XDG_RUNTIME_DIR stays disabled in a run
// without it, and enabled there it is enabled everywhere.
TEST_F(LaunchctlTest, ADisabledMarkHoldsWithAndWithoutXdgRuntimeDir) {
  auto plist = writeJob("test.marked");
  EXPECT_NE(launchctl({"unload", "-w", plist}).status, 0);  // not loaded, now disabled

  auto refused = launchctlWithoutXdgRuntimeDir({"load", plist});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.errorOutput.find("service is disabled"), std::string::npos)
      << refused.errorOutput;
  EXPECT_TRUE(starts("test.marked").empty());

  auto enabled = launchctlWithoutXdgRuntimeDir({"load", "-w", plist});
  EXPECT_EQ(enabled.status, 0) << enabled.errorOutput;
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  auto load = launchctl({"load", plist});
  EXPECT_EQ(load.status, 0) << load.errorOutput;
}

// A disabled mark that an earlier launchctl left in the runtime folder
// still holds until a load with -w clears it.
TEST_F(LaunchctlTest, AnEarlierDisabledMarkInTheRuntimeFolderStillHolds) {
  auto plist = writeJob("test.earlier");
  auto supervisor = launchctl::JobSupervisor::open();
  ASSERT_TRUE(supervisor.has_value());
  std::ofstream(supervisor->stateDirectory() / "test.earlier.disabled").close();

  auto refused = launchctl({"load", plist});
  EXPECT_NE(refused.errorOutput.find("service is disabled"), std::string::npos)
      << refused.errorOutput;
  EXPECT_EQ(launchctl({"load", "-w", plist}).status, 0);
  EXPECT_EQ(launchctl({"unload", plist}).status, 0);
  auto load = launchctl({"load", plist});
  EXPECT_EQ(load.status, 0) << load.errorOutput;
}

// unload -w stops the job whatever becomes of the mark: a configuration
// folder that the user's private group may write (umask 002) takes the mark,
// and a mark that cannot be written is reported after the job has stopped.
TEST_F(LaunchctlTest, UnloadWithWStopsTheJobWhateverBecomesOfTheMark) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path& config)> prepare;
    bool marked;
  };
  const std::vector<Case> cases{
      {"test.nomarks",
       [](const auto& config) { std::ofstream(config / "launchctl") << "no folder\n"; }, false},
      {"test.groupconfig",
       [](const auto& config) {
         std::filesystem::remove(config / "launchctl");
         ASSERT_EQ(::chmod(config.c_str(), 0775), 0);
       },
       true},
  };
  const auto config = home_.path() / ".config";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto plist = writeJob(c.label);
    ASSERT_EQ(launchctl({"load", plist}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return starts(c.label).size() == 1; }));
    const int pid = starts(c.label).front();
    c.prepare(config);

    auto unload = launchctl({"unload", "-w", plist});
    EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }));
    EXPECT_FALSE(std::filesystem::exists(launchctl::autostartFile(c.label)));
    auto load = launchctl({"load", plist});
    if (c.marked) {
      EXPECT_EQ(unload.status, 0) << unload.errorOutput;
      EXPECT_NE(load.errorOutput.find("service is disabled"), std::string::npos)
          << load.errorOutput;
    } else {
      EXPECT_NE(unload.status, 0);
      EXPECT_NE(unload.errorOutput.find("could not disable " + std::string(c.label)),
                std::string::npos)
          << unload.errorOutput;
      EXPECT_EQ(load.status, 0) << load.errorOutput;
    }
  }
}

// Runs /bin/sh -c script (with arguments as $0, $1...) in a mount namespace
// of its own whose /run is an empty tmpfs, where the script may make
// /run/user/<uid> without touching the real one. Its exit status, or 77
// where no such namespace can be made.
int runWithPrivateRun(const std::string& script, const std::vector<std::string>& arguments) {
  const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
  std::vector<const char*> argv{"/bin/sh", "-c", script.c_str()};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    auto put = [](const char* file, const std::string& text) {
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool written = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                    static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    // Without the right to make one here, in a user namespace that maps the
    // user to itself.
    if (::unshare(CLONE_NEWNS) != 0 &&
        (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
         !put("/proc/self/uid_map", uidMap) || !put("/proc/self/gid_map", gidMap))) {
      ::_exit(77);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      ::_exit(77);
    }
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A disabled mark that an earlier launchctl left in the runtime folder of
// another run (one with XDG_RUNTIME_DIR at the login session's usual place,
// or one without it and its fallback below TMPDIR) holds for this run too,
// and load -w here clears it for that run as well.
TEST_F(LaunchctlTest, LoadWithWClearsAnEarlierMarkOfEveryRuntimeFolder) {
  const std::string home = home_.path().string();
  const std::string uid = std::to_string(::getuid());
  const std::string withoutXdg = "env -u XDG_RUNTIME_DIR TMPDIR=" + home;
  struct Case {
    const char* label;
    // Where the earlier run kept its marks.
    std::string marks;
    // The run that meets the mark and enables the job, and the earlier one.
    std::string enabling;
    std::string earlier;
    bool inPrivateRun;
  };
  const std::vector<Case> cases{
      {"test.earlier.fallback", home + "/relay-runtime-" + uid + "/launchctl",
       "env TMPDIR=" + home, withoutXdg, false},
      {"test.earlier.login", "/run/user/" + uid + "/launchctl", withoutXdg,
       "env XDG_RUNTIME_DIR=/run/user/" + uid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto plist = writeJob(c.label);
    const auto report = home_.path() / (std::string(c.label) + ".report");
    const std::string script =
        "umask 077\n"
        "mkdir -p '" + c.marks + "' && : > '" + c.marks + "/" + c.label + ".disabled' || exit 2\n"
        "report=$2\n"
        "run() { \"$@\" 2>> \"$report.errors\"; printf '%s ' $? >> \"$report\"; }\n"
        "run " + c.enabling + " \"$0\" load \"$1\"\n"
        "run " + c.enabling + " \"$0\" load -w \"$1\"\n"
        "run " + c.enabling + " \"$0\" unload \"$1\"\n"
        "run " + c.earlier + " \"$0\" load \"$1\"\n"
        "run " + c.earlier + " \"$0\" unload \"$1\"\n";
    const std::vector<std::string> arguments{relay::build_tree::kLaunchctlPath, plist,
                                             report.string()};
    int status = 0;
    if (c.inPrivateRun) {
      status = runWithPrivateRun(script, arguments);
      if (status == 77) GTEST_SKIP() << "no mount namespace of its own can be made here";
    } else {
      std::vector<std::string> shell{"-c", script};
      shell.insert(shell.end(), arguments.begin(), arguments.end());
      auto ran = platform::Process::runAndWait("/bin/sh", shell);
      ASSERT_TRUE(ran.has_value());
      status = *ran;
    }
    ASSERT_EQ(status, 0);
    std::ifstream statuses(report), errorFile(report.string() + ".errors");
    std::string said((std::istreambuf_iterator<char>(statuses)), std::istreambuf_iterator<char>());
    std::string errors((std::istreambuf_iterator<char>(errorFile)),
                       std::istreambuf_iterator<char>());
    // Refused, enabled, unloaded; then loaded and unloaded by the earlier run.
    EXPECT_EQ(said, "1 0 0 0 0 ") << errors;
    EXPECT_NE(errors.find("service is disabled"), std::string::npos) << errors;
  }
}

// An unload that stopped the job succeeds, whatever became of the login
// entry (the user may have removed it in the session's settings).
TEST_F(LaunchctlTest, UnloadStopsAJobWhoseLoginEntryIsGone) {
  auto plist = writeJob("test.noentry");
  ASSERT_EQ(launchctl({"load", plist}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return starts("test.noentry").size() == 1; }));
  const int pid = starts("test.noentry").front();
  ASSERT_TRUE(std::filesystem::remove(launchctl::autostartFile("test.noentry")));
  auto unload = launchctl({"unload", plist});
  EXPECT_EQ(unload.status, 0) << unload.errorOutput;
  EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }));
}

// Another user who makes the fallback runtime folder's name below TMPDIR
// first (a folder or a link; before the load, or after a cleaner of the
// temporary folder removed ours) keeps no job from being loaded or stopped.
TEST_F(LaunchctlTest, AnotherUsersFallbackFolderDoesNotKeepALoadedJobRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto fallback = home_.path() / ("relay-runtime-" + std::to_string(::geteuid()));
  const auto elsewhere = home_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), 40001, 40001), 0);
  struct Case {
    const char* label;
    bool afterTheLoad;
    bool link;
  };
  const Case cases[] = {
      {"test.taken.before", false, false},
      {"test.linked.before", false, true},
      {"test.taken.after", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto takeTheName = [&] {
      std::filesystem::remove_all(fallback);
      if (c.link) {
        std::filesystem::create_directory_symlink(elsewhere, fallback);
      } else {
        std::filesystem::create_directory(fallback);
      }
      ASSERT_EQ(::lchown(fallback.c_str(), 40001, 40001), 0);
    };
    std::filesystem::remove_all(fallback);
    auto plist = writeJob(c.label);
    if (!c.afterTheLoad) takeTheName();
    auto load = launchctlWithoutXdgRuntimeDir({"load", plist});
    EXPECT_EQ(load.status, 0) << load.errorOutput;
    if (!waitUntil([&] { return starts(c.label).size() == 1; })) {
      ADD_FAILURE() << "the program did not start";
      continue;
    }
    const int pid = starts(c.label).front();
    if (c.afterTheLoad) takeTheName();
    auto unload = launchctlWithoutXdgRuntimeDir({"unload", plist});
    EXPECT_EQ(unload.status, 0) << unload.errorOutput;
    EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }));
    if (processExists(pid)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  std::filesystem::remove_all(fallback);
}

}  // namespace
