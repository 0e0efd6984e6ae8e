#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Workspace.h"

using platform::PropertyList;
using platform::Workspace;
using relay::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Without a script the information file names an executable that is not created, which is enough
// for lookups and for one of the launch failures. The location is returned so that a caller can
// compare it with results.
fs::path makeBundle(const fs::path& location, const std::string& identifier,
                    const std::string& executable, const std::string& script = {}) {
  fs::create_directories(location / "Contents" / "MacOS");
  PropertyList::Dictionary info{{"CFBundleIdentifier", PropertyList(identifier)},
                                {"CFBundleExecutable", PropertyList(executable)}};
  EXPECT_TRUE(
      platform::writePropertyList(PropertyList(info), location / "Contents" / "Info.plist"));
  if (!script.empty()) {
    auto file = location / "Contents" / "MacOS" / executable;
    std::ofstream(file) << script;
    // The stream above is a temporary and already closed here, which matters because a file open
    // for writing may be refused for execution. owner_all includes the execute bit that a launch
    // needs.
    fs::permissions(file, fs::perms::owner_all);
  }
  return location;
}

// Sets the search path for the lifetime of the object. The destructor removes the variable, so a
// value from before is not brought back.
class ScopedSearchPath {
 public:
  explicit ScopedSearchPath(const std::string& value) {
    ::setenv(platform::kApplicationSearchPathVariable, value.c_str(), 1);
  }
  ~ScopedSearchPath() { ::unsetenv(platform::kApplicationSearchPathVariable); }
};

}  // namespace

TEST(WorkspaceTest, FindsAnApplicationByIdentifierInTheSearchPathInOrder) {
  relay::testing::TemporaryDirectory folders;
  makeBundle(folders.path() / "first" / "Other.app", "org.example.other", "x");
  auto nested =
      makeBundle(folders.path() / "first" / "Utilities" / "Wanted.app", "org.example.wanted", "x");
  makeBundle(folders.path() / "second" / "Wanted.app", "org.example.wanted", "x");
  // Not a bundle by name: ignored although it carries the identifier.
  makeBundle(folders.path() / "first" / "Wanted.folder", "org.example.wanted", "x");
  // Folders are separated by colons and searched from left to right. The missing one must be
  // passed over, and the nested bundle in first must win over the one directly inside second, so
  // the order of folders counts for more than depth.
  ScopedSearchPath path((folders.path() / "missing").string() + ":" +
                        (folders.path() / "first").string() + ":" +
                        (folders.path() / "second").string());

  EXPECT_EQ(Workspace::shared().URLForApplicationWithBundleIdentifier("org.example.wanted"),
            nested);
  EXPECT_EQ(Workspace::shared().URLForApplicationWithBundleIdentifier("org.example.absent"),
            std::nullopt);
}

TEST(WorkspaceTest, LaunchedScriptBundleRunsDetachedWithoutArgumentsAndIsListedUntilItEnds) {
  relay::testing::TemporaryDirectory folder;
  auto marker = folder.path() / "marker";
  auto bundle = makeBundle(
      folder.path() / "Script.app", "org.example.script", "run",
      "#!/bin/sh\necho \"$#:$(pwd)\" > '" + marker.string() + "'\nwhile :; do sleep 0.2; done\n");
  auto launched = Workspace::shared().launchApplicationAtURL(bundle);
  ASSERT_TRUE(launched.has_value()) << launched.error().description();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::string line;
  std::getline(std::ifstream(marker) >> std::ws, line);
  EXPECT_EQ(line, "0:/");

  auto running = Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.script");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].processIdentifier(), launched->processIdentifier());
  EXPECT_EQ(running[0].bundleURL(), bundle);
  EXPECT_TRUE(running[0].terminate());
  EXPECT_TRUE(waitUntil([&] {
    return Workspace::shared()
        .runningApplicationsWithBundleIdentifier("org.example.script")
        .empty();
  }));
}

TEST(WorkspaceTest, AChildTheScriptForkedIsNotASecondInstance) {
  relay::testing::TemporaryDirectory folder;
  auto marker = folder.path() / "child";
  // The background subshell is a fork of the script's shell: same program,
  // same command line, and it never runs a program of its own.
  auto bundle = makeBundle(folder.path() / "Forker.app", "org.example.forker", "run",
                           "#!/bin/sh\n( while :; do sleep 0.2; done ) &\necho $! > '" +
                               marker.string() + "'\nwait\n");
  auto launched = Workspace::shared().launchApplicationAtURL(bundle);
  ASSERT_TRUE(launched.has_value()) << launched.error().description();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  pid_t child = 0;
  std::ifstream(marker) >> child;
  ASSERT_GT(child, 0);

  // Ended last: once it goes, the script's wait returns and the script ends.
  struct ChildEnder {
    pid_t pid;
    ~ChildEnder() { ::kill(pid, SIGKILL); }
  } ender{child};
  auto running = Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.forker");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].processIdentifier(), launched->processIdentifier());
  EXPECT_TRUE(running[0].terminate());
}

TEST(WorkspaceTest, ListsABinaryRunningFromInsideABundle) {
  relay::testing::TemporaryDirectory folder;
  auto bundle = makeBundle(folder.path() / "Sleeper.app", "org.example.sleeper", "sleeper");
  // With a copy of a real program the binary itself lies inside the bundle. It is started through
  // Process and not by the workspace, so it can be listed only by where it runs from.
  fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "sleeper");
  platform::Process process;
  process.setExecutableURL(bundle / "Contents" / "MacOS" / "sleeper");
  // Thirty seconds outlast the checks, yet the process ends by itself if the test stops early.
  process.setArguments({"30"});
  ASSERT_TRUE(process.run());
  auto running = Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.sleeper");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].processIdentifier(), process.processIdentifier());
  EXPECT_EQ(running[0].executableURL(), bundle / "Contents" / "MacOS" / "sleeper");
  EXPECT_TRUE(
      Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.other").empty());
  process.terminate();
  process.waitUntilExit();
  // The entry was taken while the process was alive, so it has to look up the present state
  // instead of repeating what it knew then.
  EXPECT_TRUE(running[0].isTerminated());
}

TEST(WorkspaceTest, LaunchFailuresAreReported) {
  relay::testing::TemporaryDirectory folder;
  auto noExecutable = makeBundle(folder.path() / "Empty.app", "org.example.empty", "missing");
  auto notRunnable =
      makeBundle(folder.path() / "Plain.app", "org.example.plain", "run", "#!/bin/sh\nexit 0\n");
  // Takes away the execute bit that makeBundle() set, leaving a script that can be read but not
  // run.
  fs::permissions(notRunnable / "Contents" / "MacOS" / "run",
                  fs::perms::owner_read | fs::perms::owner_write);
  // Three causes in turn: no bundle at all, a bundle whose named executable is absent, and one
  // whose executable may not be run.
  for (const auto& url : {folder.path() / "Nothing.app", noExecutable, notRunnable}) {
    SCOPED_TRACE(url.string());
    auto launched = Workspace::shared().launchApplicationAtURL(url);
    ASSERT_FALSE(launched.has_value());
    EXPECT_FALSE(launched.error().localizedDescription().empty());
  }
}

namespace {

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
unsigned long long startTimeOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  return std::stoull(field);
}

unsigned long long ticksSinceBoot() {
  double seconds = 0;
  std::ifstream("/proc/uptime") >> seconds;
  return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::vector<int> runningIdentifiers(const std::string& identifier) {
  std::vector<int> pids;
  for (const auto& app : Workspace::shared().runningApplicationsWithBundleIdentifier(identifier))
    pids.push_back(app.processIdentifier());
  return pids;
}

}  // namespace

// An uninstall removes the bundle of an agent that may still run; the
// process must still be found so that it can be stopped.
TEST(WorkspaceTest, AProcessSeenOnceIsListedAfterItsBundleIsRemoved) {
  struct Case {
    const char* name;
    bool script;
  };
  for (const Case& c : {Case{"binary", false}, Case{"script", true}}) {
    SCOPED_TRACE(c.name);
    relay::testing::TemporaryDirectory folder;
    // The script says when the shell has it open: removing it before that
    // would end the shell, not test the listing.
    const auto started = folder.path() / "started";
    auto bundle = makeBundle(folder.path() / "Removed.app", "org.example.removed", "run",
                             c.script ? "#!/bin/sh\n: > '" + started.string() +
                                            "'\nwhile :; do sleep 0.2; done\n"
                                      : std::string());
    if (!c.script) fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "run");
    platform::Process process;
    process.setExecutableURL(bundle / "Contents" / "MacOS" / "run");
    process.setArguments(c.script ? std::vector<std::string>{} : std::vector<std::string>{"30"});
    ASSERT_TRUE(process.run());
    ASSERT_TRUE(waitUntil([&] {
      return (!c.script || fs::exists(started)) &&
             runningIdentifiers("org.example.removed") ==
                 std::vector<int>{process.processIdentifier()};
    }));

    fs::remove_all(bundle);
    auto expectListed = [&] {
      auto running =
          Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.removed");
      ASSERT_EQ(running.size(), 1u);
      EXPECT_EQ(running[0].processIdentifier(), process.processIdentifier());
      EXPECT_EQ(running[0].bundleURL(), bundle);
      EXPECT_EQ(running[0].executableURL(), bundle / "Contents" / "MacOS" / "run");
    };
    expectListed();
    // The kernel may forget a /proc entry it is not using and make it again
    // later, under a new inode number: the process is still the one it was.
    if (std::ofstream("/proc/sys/vm/drop_caches") << "2" << std::flush) {
      SCOPED_TRACE("after /proc's entries were made again");
      expectListed();
    } else {
      std::cerr << "not checked: /proc's entries cannot be dropped here (not root)\n";
    }

    process.terminate();
    process.waitUntilExit();
    EXPECT_TRUE(runningIdentifiers("org.example.removed").empty());
  }
}

// A process remembered under one identity is looked at again when its pid
// belongs to a new process, even one started from the same path.
TEST(WorkspaceTest, AReusedPidGetsTheIdentityOfItsNewProcess) {
  relay::testing::TemporaryDirectory folder;
  auto makeSleeper = [&](const std::string& identifier) {
    fs::remove_all(folder.path() / "Sleeper.app");
    auto bundle = makeBundle(folder.path() / "Sleeper.app", identifier, "sleeper");
    fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "sleeper");
    return bundle / "Contents" / "MacOS" / "sleeper";
  };
  auto start = [](const fs::path& executable) {
    auto process = std::make_unique<platform::Process>();
    process->setExecutableURL(executable);
    process->setArguments({"30"});
    EXPECT_TRUE(process->run());
    return process;
  };

  auto first = start(makeSleeper("org.example.first"));
  const int pid = first->processIdentifier();
  ASSERT_EQ(runningIdentifiers("org.example.first"), std::vector<int>{pid});
  const auto firstStart = startTimeOf(pid);
  first->sendSignal(SIGKILL);
  first->waitUntilExit();

  auto executable = makeSleeper("org.example.second");
  // The next process starts in a later clock tick and, through the
  // namespace's last pid, under the same pid.
  ASSERT_TRUE(waitUntil([&] { return ticksSinceBoot() > firstStart + 1; }));
  if (!(std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1).flush()) {
    GTEST_SKIP() << "cannot choose the next pid (/proc/sys/kernel/ns_last_pid is not writable)";
  }
  auto second = start(executable);
  if (second->processIdentifier() != pid) GTEST_SKIP() << "another process took pid " << pid;
  ASSERT_NE(startTimeOf(pid), firstStart);

  EXPECT_TRUE(runningIdentifiers("org.example.first").empty());
  EXPECT_EQ(runningIdentifiers("org.example.second"), std::vector<int>{pid});
  second->terminate();
  second->waitUntilExit();
}

// A listed script that replaces itself with another program is no longer
// the application.
TEST(WorkspaceTest, AProcessThatExecsAnotherProgramIsNoLongerListed) {
  relay::testing::TemporaryDirectory folder;
  auto go = folder.path() / "go";
  auto bundle = makeBundle(folder.path() / "Exec.app", "org.example.exec", "run",
                           "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                               "' ]; do sleep 0.05; done\n"
                               "exec /bin/sleep 30\n");
  platform::Process process;
  process.setExecutableURL(bundle / "Contents" / "MacOS" / "run");
  ASSERT_TRUE(process.run());
  ASSERT_TRUE(waitUntil([&] {
    return runningIdentifiers("org.example.exec") == std::vector<int>{process.processIdentifier()};
  }));
  std::ofstream(go) << "";
  EXPECT_TRUE(waitUntil([&] { return runningIdentifiers("org.example.exec").empty(); }));
  EXPECT_TRUE(process.isRunning());
  process.terminate();
  process.waitUntilExit();
}

// A process first seen as a plain script, which then replaces itself with an
// application's executable (a launcher's fork before its exec), becomes that
// application, although a rescan trusts what it knows of a process for a while.
TEST(WorkspaceTest, AKnownProcessThatExecsAnApplicationIsListed) {
  relay::testing::TemporaryDirectory folder;
  auto bundle = makeBundle(folder.path() / "Later.app", "org.example.later", "sleeper");
  fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "sleeper");
  const auto started = folder.path() / "started";
  const auto go = folder.path() / "go";
  const auto launcher = folder.path() / "launcher";
  std::ofstream(launcher) << "#!/bin/sh\n: > '" << started.string() << "'\nwhile [ ! -e '"
                          << go.string() << "' ]; do sleep 0.05; done\nexec '"
                          << (bundle / "Contents" / "MacOS" / "sleeper").string() << "' 30\n";
  fs::permissions(launcher, fs::perms::owner_all);
  platform::Process process;
  process.setExecutableURL(launcher);
  ASSERT_TRUE(process.run());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }));
  // Seen, and remembered, as the shell.
  EXPECT_TRUE(runningIdentifiers("org.example.later").empty());

  std::ofstream(go) << "";
  EXPECT_TRUE(waitUntil([&] {
    return runningIdentifiers("org.example.later") == std::vector<int>{process.processIdentifier()};
  }));
  process.terminate();
  process.waitUntilExit();
}

namespace {

// Hands out that many pids, as a busy system does between two scans: each to
// a thread that ends at once.
void handOutPids(int count) {
  for (int i = 0; i < count; ++i) std::thread([] {}).join();
}

// Many pids handed out, and a scan (for something else) after them: the
// processes started before lie far below the pids the next scan lists.
void scanAfterManyPids() {
  handOutPids(400);
  Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.unrelated");
}

}  // namespace

// Between the once-a-second rechecks a scan lists only the pids handed out
// since the scan before, and looks up the rest it must see by pid. Whatever
// number of pids came between two scans, the second sees every process that
// started, ended or took an old pid, and looks again at one it could not
// settle. (Pids this low are listed whole every time; the test goes past them.)
TEST(WorkspaceTest, EachScanSeesWhatChangedHoweverManyPidsCameBetween) {
  handOutPids(1000);
  relay::testing::TemporaryDirectory folder;
  const std::string identifier = "org.example.busy";
  auto bundle = makeBundle(folder.path() / "Busy.app", identifier, "sleeper");
  const auto executable = bundle / "Contents" / "MacOS" / "sleeper";
  fs::copy_file("/bin/sleep", executable);
  std::vector<std::unique_ptr<platform::Process>> processes;
  auto start = [&] {
    processes.push_back(std::make_unique<platform::Process>());
    processes.back()->setExecutableURL(executable);
    processes.back()->setArguments({"30"});
    EXPECT_TRUE(processes.back()->run());
    return processes.back()->processIdentifier();
  };
  auto end = [](platform::Process& process) {
    process.sendSignal(SIGKILL);
    process.waitUntilExit();
  };
  EXPECT_TRUE(runningIdentifiers(identifier).empty());

  const int first = start();
  EXPECT_EQ(runningIdentifiers(identifier), std::vector<int>{first});
  scanAfterManyPids();
  EXPECT_EQ(runningIdentifiers(identifier), std::vector<int>{first}) << "listed long ago";
  const int second = start();
  EXPECT_EQ(runningIdentifiers(identifier), (std::vector<int>{first, second}));
  scanAfterManyPids();
  end(*processes[0]);
  EXPECT_EQ(runningIdentifiers(identifier), std::vector<int>{second}) << "ended long after it started";

  // One started from a bundle deleted before any scan saw it: nothing says
  // what it is until the bundle is back, and then the next scan lists it.
  const int late = start();
  fs::remove_all(folder.path() / "Busy.app");
  EXPECT_EQ(runningIdentifiers(identifier), std::vector<int>{second});
  scanAfterManyPids();
  makeBundle(folder.path() / "Busy.app", identifier, "sleeper");
  fs::copy_file("/bin/sleep", executable);
  EXPECT_EQ(runningIdentifiers(identifier), (std::vector<int>{second, late})) << "settled late";

  // The namespace's last pid set back below everything listed lately: the
  // process that gets it is seen all the same.
  const int reused = first;
  if (!(std::ofstream("/proc/sys/kernel/ns_last_pid") << reused - 1).flush()) {
    GTEST_SKIP() << "cannot choose the next pid (/proc/sys/kernel/ns_last_pid is not writable)";
  }
  const int third = start();
  if (third != reused) GTEST_SKIP() << "another process took pid " << reused;
  EXPECT_EQ(runningIdentifiers(identifier), (std::vector<int>{third, second, late}));
  // Now the pids handed out lie below those of older processes.
  EXPECT_EQ(runningIdentifiers(identifier), (std::vector<int>{third, second, late})) << "above";
  for (auto& process : processes) {
    if (process->isRunning()) end(*process);
  }
}

// A launch is listed as soon as it returns, although a scan on another
// thread may have looked at its process before the process ran the program.
TEST(WorkspaceTest, ALaunchIsListedAtOnceWhileAnotherThreadScans) {
  relay::testing::TemporaryDirectory folder;
  auto bundle = makeBundle(folder.path() / "Busy.app", "org.example.busy", "run",
                           "#!/bin/sh\nwhile :; do sleep 1; done\n");
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop) Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.other");
  });
  for (int launch = 0; launch < 20; ++launch) {
    auto launched = Workspace::shared().launchApplicationAtURL(bundle);
    ASSERT_TRUE(launched.has_value()) << launched.error().description();
    EXPECT_EQ(runningIdentifiers("org.example.busy"), std::vector<int>{launched->processIdentifier()})
        << "launch " << launch;
    launched->forceTerminate();
    EXPECT_TRUE(waitUntil([&] { return runningIdentifiers("org.example.busy").empty(); }));
  }
  stop = true;
  scanner.join();
}

// A child forked after a scan that closes what it inherited, as a daemon
// does, keeps the files it then opens through scans of its own.
TEST(WorkspaceTest, AForkedChildsScansLeaveItsOwnFilesOpen) {
  Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.none");
  relay::testing::TemporaryDirectory folder;
  const auto log = folder.path() / "log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close_range(3, ~0U, 0);
    // Its own files under every low number, those the parent's scan had too.
    const int own = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    for (int number = own + 1; number < 256; ++number) ::dup2(own, number);
    struct stat file {};
    ::fstat(own, &file);
    Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.none");
    for (int number = own; number < 256; ++number) {
      struct stat now {};
      if (::fstat(number, &now) != 0 || now.st_ino != file.st_ino || now.st_dev != file.st_dev) {
        ::_exit(number);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's scan took its descriptor " << WEXITSTATUS(status);
}

// A process's name may hold any character: one with a newline is listed.
TEST(WorkspaceTest, AProcessWhoseNameHoldsANewlineIsListed) {
  relay::testing::TemporaryDirectory folder;
  auto bundle = makeBundle(folder.path() / "Renamed.app", "org.example.renamed", "run",
                           "#!/bin/sh\nprintf 'two\\nlines)' > /proc/$$/comm\n"
                           "while :; do sleep 0.2; done\n");
  auto launched = Workspace::shared().launchApplicationAtURL(bundle);
  ASSERT_TRUE(launched.has_value()) << launched.error().description();
  const auto comm = "/proc/" + std::to_string(launched->processIdentifier()) + "/comm";
  ASSERT_TRUE(waitUntil([&] {
    std::stringstream name;
    name << std::ifstream(comm).rdbuf();
    return name.str().find('\n') < name.str().size() - 1;
  }));
  EXPECT_EQ(runningIdentifiers("org.example.renamed"), std::vector<int>{launched->processIdentifier()});
  EXPECT_FALSE(launched->isTerminated());
  launched->forceTerminate();
  EXPECT_TRUE(waitUntil([&] { return launched->isTerminated(); }));
}
