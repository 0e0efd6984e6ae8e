/*
 * Builds small application bundles in temporary folders and checks that Workspace can find,
 * launch, list and end them. Processes start and stop in their own time, so those states are
 * polled where nothing else can be waited for. The workspace object is shared by all tests, and
 * therefore each test uses bundle identifiers of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "TemporaryDirectory.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Workspace.h"

using platform::PropertyList;
using platform::Workspace;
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

// Tries every 20 ms for up to 20 seconds. The check after the loop catches a condition that came
// true during the last sleep.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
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
  // The script writes its argument count and working directory to the marker, then loops so that
  // it stays listed until it is told to end.
  auto bundle = makeBundle(
      folder.path() / "Script.app", "org.example.script", "run",
      "#!/bin/sh\necho \"$#:$(pwd)\" > '" + marker.string() + "'\nwhile :; do sleep 0.2; done\n");
  auto launched = Workspace::shared().launchApplicationAtURL(bundle);
  ASSERT_TRUE(launched.has_value()) << launched.error().description();
  // The shell creates the marker before echo fills it, so existence alone could still give an
  // empty line.
  ASSERT_TRUE(waitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::string line;
  std::getline(std::ifstream(marker) >> std::ws, line);
  // No arguments were passed and the working directory is the root, not the one the test runs in.
  EXPECT_EQ(line, "0:/");

  // A script runs as a process of its interpreter, /bin/sh, which lies outside the bundle, so the
  // binary's path alone cannot link this process to it.
  auto running = Workspace::shared().runningApplicationsWithBundleIdentifier("org.example.script");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].processIdentifier(), launched->processIdentifier());
  EXPECT_EQ(running[0].bundleURL(), bundle);
  EXPECT_TRUE(running[0].terminate());
  // terminate() reports that the request was made; the process disappears a little later, so the
  // list is polled.
  EXPECT_TRUE(waitFor([&] {
    return Workspace::shared()
        .runningApplicationsWithBundleIdentifier("org.example.script")
        .empty();
  }));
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
