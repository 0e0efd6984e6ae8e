// The built installer under a private Xvfb server, with the real agent
// bundle it carries and our launchctl, in a temporary home: the window's
// switch installs the agent and removes it again. The test reads what the
// window shows from the lines the installer logs after painting them
// (RELAY_INSTALLER_LOG_STATUS), toggles the switch with the keyboard through
// xdotool, and keeps a screenshot of each state under the build folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent_support/AgentProcess.h"
#include "Daemon/XPCServiceProtocol.h"
#include "GLibThreadSanitizer.h"
#include "HelperServiceDouble.h"
#include "RQFoundation/Agent/PindrakeAgentService.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/Workspace.h"
#include "platform/testing/PrivateSessionBus.h"
#include "platform/testing/X11TestSession.h"
#include "relay/BuildSettings.h"
#include "relay/BuildTree.h"

namespace {

using namespace std::chrono_literals;
using installer::XPCServiceProtocol;
using installer::testing::HelperServiceDouble;
namespace fs = std::filesystem;

// The paths below are built from this one, so it has to stay first: constants in one file are
// initialised in the order they are written.
const fs::path kBuild = relay::build_tree::kBuildDirectory;
const fs::path kInstallerBundle = kBuild / "bundles/Pindrake Helper Plugin Installer.app";
const fs::path kInstaller = kInstallerBundle / "Contents/MacOS/Pindrake Helper Plugin Installer";
const fs::path kArtifacts = kBuild / "test-artifacts/installer-window";
// Serves both as the bundle identifier by which running agents are found and as the name of the
// launchd plist.
const std::string kLabel = RQFoundation::PindrakeAgentService::agentLabel();

// Builds the end of a status line as the installer logs it; the test compares line ends, so
// whatever the log puts in front does not matter. For example, shown("Plugin is installed.", true,
// true) gives: Window shows "Plugin is installed.", switch on, enabled.
std::string shown(const std::string& text, bool on, bool enabled) {
  return "Window shows \"" + text + "\", switch " + (on ? "on" : "off") + ", " +
         (enabled ? "enabled" : "disabled");
}

// The search is by identifier and not limited to the temporary home. The test therefore requires
// an empty list at the start, and the cleanup compares bundle paths before it ends anything.
std::vector<platform::RunningApplication> runningAgents() {
  return platform::Workspace::shared().runningApplicationsWithBundleIdentifier(kLabel);
}

// The installer as a child process, its log lines at hand.
class InstallerProcess {
 public:
  // Starts the installer at once. A failed start is recorded as a test failure but does not stop
  // the test, so the first wait for a line then fails as well.
  explicit InstallerProcess(const std::map<std::string, std::string>& overrides,
                            const fs::path& executable = kInstaller) {
    auto environment = relay::testing::childEnvironment(overrides);
    // A sanitizer build of the installer suppresses what it cannot see in
    // the toolkit's libraries, as this program does.
    suppressions_.write("tsan-suppressions", relay::testing::glibThreadSanitizerSuppressions());
    // Appends to the options that are already set, with a colon as separator, so that a caller's
    // own sanitizer settings survive. An unset variable starts out as an empty string here.
    environment["TSAN_OPTIONS"] += ":suppressions=" +
                                   (suppressions_.path() / "tsan-suppressions").string();
    process_.setExecutableURL(executable);
    process_.setEnvironment(environment);
    process_.setStandardOutput(platform::Process::Output::nullDevice);
    process_.setStandardError(platform::Process::Output::pipe);
    // Set before run(), so that no early output is missed.
    process_.setStandardErrorReadabilityHandler([this](std::span<const std::uint8_t> data) {
      std::lock_guard lock(mutex_);
      partial_.append(reinterpret_cast<const char*>(data.data()), data.size());
      // Data comes in arbitrary pieces, so only complete lines are moved out. After "ab\ncd" the
      // list gains "ab", and "cd" stays in partial_ until its newline arrives.
      for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
      changed_.notify_all();
    });
    auto started = process_.run();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().description());
  }
  ~InstallerProcess() {
    // The process has to end within this body, because the members that its output handler uses
    // are destroyed right after it.
    if (process_.isRunning()) process_.terminate();
    process_.waitUntilExit();
  }

  // Waits until the count-th line ending in text; answers its index.
  std::optional<std::size_t> waitForLine(const std::string& text, std::size_t count = 1,
                                         std::chrono::seconds timeout = 90s) {
    // Every wake-up scans all the lines from the start, so lines that arrived before the call
    // count too. With count 2 the first match is passed over and the index of the second is
    // returned; a timeout gives no value.
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].ends_with(text) && ++seen == count) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // For messages whose end the caller does not know, as the text may stand anywhere in a line.
  bool waitForFragment(const std::string& fragment, std::chrono::seconds timeout = 90s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.find(fragment) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Looks only at lines already received and does not wait, so call it after a wait for something
  // that is logged later.
  bool hasLineEndingIn(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }
  std::string log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  // Declared before process_, so the folder with the suppressions file is removed only after the
  // process object is gone.
  relay::testing::TemporaryDirectory suppressions_;
  platform::Process process_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> lines_;
};

int run(const fs::path& tool, const std::vector<std::string>& arguments) {
  // A tool that could not be run gives -1, which the comparisons with 0 treat as a failure.
  auto status = platform::Process::runAndWait(tool, arguments);
  return status ? *status : -1;
}

void screenshot(const std::string& display, const std::string& name) {
  fs::create_directories(kArtifacts);
  // A missing picture fails the test but does not end it, so the remaining states are still
  // exercised.
  EXPECT_EQ(run("/usr/bin/import",
                {"-display", display, "-window", "root", (kArtifacts / (name + ".png")).string()}),
            0)
      << name;
}

// Gives the installer's window the input focus and presses space, which
// toggles the focused switch as a user at the keyboard would.
void toggleSwitch(const std::string& display) {
  platform::Process search;
  search.setExecutableURL("/usr/bin/xdotool");
  // With --sync the search waits until a matching window is visible, so the helper can be called
  // while the window is still appearing.
  search.setArguments({"search", "--sync", "--onlyvisible", "--name", "^Pindrake Helper Plugin"});
  search.setEnvironment({{"DISPLAY", display}});
  search.setStandardOutput(platform::Process::Output::pipe);
  ASSERT_TRUE(search.run().has_value());
  search.waitUntilExit();
  std::string window = search.standardOutputData();
  // Several matches come one to a line, and the first is taken. Without a newline the whole text
  // stays as it is.
  window = window.substr(0, window.find('\n'));
  // An ASSERT in a helper returns from the helper only. The test itself goes on and fails at its
  // next wait for a line.
  ASSERT_FALSE(window.empty()) << "no installer window";
  platform::Process key;
  key.setExecutableURL("/usr/bin/xdotool");
  // Both commands go into one xdotool run, and --sync holds back the key press until the window
  // has the focus.
  key.setArguments({"windowfocus", "--sync", window, "key", "space"});
  key.setEnvironment({{"DISPLAY", display}});
  ASSERT_TRUE(key.run().has_value());
  key.waitUntilExit();
  ASSERT_EQ(key.terminationStatus(), 0);
}

// Whatever a failing run leaves behind in the temporary home: the job
// unloaded, its agent ended.
class LeaveNothingRunning {
 public:
  explicit LeaveNothingRunning(fs::path home) : home_(std::move(home)) {}
  ~LeaveNothingRunning() {
    auto plist = home_ / ".local/share/LaunchAgents" / (kLabel + ".plist");
    // The job is unloaded before the remaining agents are ended, so that launchctl no longer
    // manages them.
    if (fs::exists(plist)) run(relay::build_tree::kLaunchctlPath, {"unload", plist.string()});
    for (const auto& agent : runningAgents()) {
      auto bundle = agent.bundleURL().string();
      // Agents whose bundle lies outside the temporary home are left alone.
      if (bundle.starts_with(home_.string())) agent.forceTerminate();
    }
  }

 private:
  fs::path home_;
};

TEST(InstallerWindow, TheSwitchInstallsTheAgentAndRemovesItAgain) {
  ASSERT_TRUE(fs::exists(kInstallerBundle / "Contents/MacOS/Pindrake Agent.app"))
      << kInstallerBundle;
  ASSERT_TRUE(runningAgents().empty()) << "an agent of this user is running";
  platform::testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.isRunning()) << "Xvfb did not start";
  platform::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
  relay::testing::TemporaryHome home;
  // Declared after home, so it is destroyed first, while the plist can still be found there. The
  // installer is declared later still and has ended by then, so it cannot start anything during
  // the cleanup.
  LeaveNothingRunning cleanup(home.path());

  // As root the LaunchAgents folder is given away first, so the install goes
  // through the helper service, whose first answer waits until the busy
  // window has been photographed.
  const bool throughHelper = platform::realUserIdentifier() == 0;
  // Made after the private bus, because the double looks up the session bus address when it is
  // constructed.
  HelperServiceDouble helper(relay::settings::kHelperXPCServiceName);
  ASSERT_TRUE(helper.isServing());
  auto launchAgents = home.path() / ".local/share/LaunchAgents";
  if (throughHelper) {
    fs::create_directories(launchAgents);
    // Gives the folder to a user other than root, so that its ownership needs repair and the
    // installer has to ask the helper.
    ASSERT_EQ(run("/usr/bin/chown", {"54321", launchAgents.string()}), 0);
    helper.hold(XPCServiceProtocol::kInstallFileUtility);
    // The action runs before the reply is sent, so the folder belongs to this user again by the
    // time the installer hears of the success. It works on the service's thread, hence the copy of
    // the path.
    helper.setAction(XPCServiceProtocol::kFixLaunchAgentsFolderPermissions, [launchAgents] {
      run("/usr/bin/chown",
          {std::to_string(platform::realUserIdentifier()), launchAgents.string()});
    });
  }

  InstallerProcess installer({{"DISPLAY", xvfb.display()},
                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                              {"RELAY_INSTALLER_LOG_STATUS", "1"},
                              {"GDK_BACKEND", "x11"},
                              {"GTK_A11Y", "none"},
                              {"GSETTINGS_BACKEND", "memory"},
                              {"Port", std::to_string(relay::testing::freeLoopbackPort())}});
  // In the busy states the switch already stands where it is going (on while installing, off while
  // uninstalling) but is disabled. The text together with both flags tells the four states apart.
  const auto notInstalled = shown("Plugin is not installed.", false, true);
  const auto installing = shown("Installing\u2026", true, false);
  const auto installed = shown("Plugin is installed.", true, true);
  const auto uninstalling = shown("Uninstalling\u2026", false, false);

  ASSERT_TRUE(installer.waitForLine(notInstalled)) << installer.log();
  screenshot(xvfb.display(), "1-not-installed");

  toggleSwitch(xvfb.display());
  auto busyAt = installer.waitForLine(installing);
  ASSERT_TRUE(busyAt) << installer.log();
  screenshot(xvfb.display(), "2-installing");
  if (throughHelper) {
    // The helper has not answered its first call yet, so an installed line at this point would
    // mean that the installer did not wait for it.
    EXPECT_FALSE(installer.hasLineEndingIn(installed)) << "installed while the helper waits";
    helper.release(XPCServiceProtocol::kInstallFileUtility);
  }
  auto installedAt = installer.waitForLine(installed);
  ASSERT_TRUE(installedAt) << installer.log();
  // Compares positions in the log, which shows that the busy state was painted before the
  // installed one.
  EXPECT_LT(*busyAt, *installedAt);
  screenshot(xvfb.display(), "3-installed");
  EXPECT_TRUE(installer.hasLineEndingIn("] Installing...")) << installer.log();
  EXPECT_TRUE(installer.hasLineEndingIn("] Installation finished")) << installer.log();
  auto agents = runningAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(agents.front().bundleURL().string().starts_with(home.path().string()))
      << agents.front().bundleURL();
  EXPECT_TRUE(fs::exists(launchAgents / (kLabel + ".plist")));
  if (throughHelper) {
    // The third message is one-way, so the installer does not wait for it and may show the
    // installed state before it arrives.
    ASSERT_TRUE(helper.waitForCalls(3));
    EXPECT_EQ(helper.calls(),
              (std::vector<std::string>{XPCServiceProtocol::kInstallFileUtility,
                                        XPCServiceProtocol::kFixLaunchAgentsFolderPermissions,
                                        XPCServiceProtocol::kTerminateFileUtility}));
  }

  // The agent stopped and started from a terminal: the open window follows
  // it without being touched, and its switch then does what the real state
  // asks for.
  const auto plist = launchAgents / (kLabel + ".plist");
  ASSERT_EQ(run(relay::build_tree::kLaunchctlPath, {"unload", plist.string()}), 0);
  ASSERT_TRUE(relay::testing::waitUntil([] { return runningAgents().empty(); }));
  // The first such line was logged at the start, so only a second one proves that the window
  // noticed the stop. The plist is still on disk here: the window goes by what runs, not by the
  // files.
  ASSERT_TRUE(installer.waitForLine(notInstalled, 2, 30s))
      << "the window did not see the agent stop\n" << installer.log();
  screenshot(xvfb.display(), "4-stopped-outside");
  ASSERT_EQ(run(relay::build_tree::kLaunchctlPath, {"load", plist.string()}), 0);
  ASSERT_TRUE(installer.waitForLine(installed, 2, 30s))
      << "the window did not see the agent start\n" << installer.log();
  screenshot(xvfb.display(), "5-started-outside");

  toggleSwitch(xvfb.display());
  ASSERT_TRUE(installer.waitForLine(uninstalling)) << installer.log();
  screenshot(xvfb.display(), "6-uninstalling");
  // The third occurrence, after the start and the stop from outside. Waiting for a lower count
  // would succeed at once on an old line.
  ASSERT_TRUE(installer.waitForLine(notInstalled, 3)) << installer.log();
  screenshot(xvfb.display(), "7-removed");
  EXPECT_TRUE(installer.hasLineEndingIn("] Deinstallation finished")) << installer.log();
  EXPECT_TRUE(runningAgents().empty());
  EXPECT_FALSE(fs::exists(launchAgents / (kLabel + ".plist")));
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/Pindrake Agent"));
}

TEST(InstallerWindow, AnInstallerWithoutTheAgentSaysItIsIncomplete) {
  platform::testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.isRunning()) << "Xvfb did not start";
  platform::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
  relay::testing::TemporaryHome home;
  auto damaged = home.path() / "Pindrake Helper Plugin Installer.app";
  // The damage is done to a copy, so the built bundle stays whole for the other test.
  fs::copy(kInstallerBundle, damaged, fs::copy_options::recursive);
  fs::remove_all(damaged / "Contents/MacOS/Pindrake Agent.app");

  InstallerProcess installer({{"DISPLAY", xvfb.display()},
                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                              {"RELAY_INSTALLER_LOG_STATUS", "1"},
                              {"GDK_BACKEND", "x11"},
                              {"GTK_A11Y", "none"},
                              {"GSETTINGS_BACKEND", "memory"}},
                             damaged / "Contents/MacOS/Pindrake Helper Plugin Installer");
  // Matched as a fragment because the message goes on after the path, which must be the folder of
  // the damaged copy and not that of the built bundle.
  ASSERT_TRUE(installer.waitForFragment(
      "Window shows \"The installer is incomplete: \"Pindrake Agent.app\" is missing from " +
      (damaged / "Contents/MacOS").string()))
      << installer.log();
  // The end of the message is checked separately and includes the switch, which must be off and
  // disabled, since there is nothing to install.
  EXPECT_TRUE(installer.hasLineEndingIn("Download the installer again.\", switch off, disabled"))
      << installer.log();
  ASSERT_TRUE(installer.waitForFragment("Window presents the error \"The installer is incomplete"))
      << installer.log();
  screenshot(xvfb.display(), "8-packaging-error");
  // Starting a damaged installer must leave no LaunchAgents folder behind in the home.
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/LaunchAgents"));
}

}  // namespace
