// The switch's action through a view controller without a window (the
// tests load none): what each status and switch position starts, the lines
// it logs, and which failures reach the user.
#include <gtest/gtest.h>

#include "Daemon/HelperDaemonManager.h"
#include "FakeAgentService.h"
#include "UI/MainWindowController.h"
#include "UI/ViewController.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RunLoopSpinner.h"

namespace {

using installer::HelperDaemonManager;
using installer::HelperDaemonStatus;
using installer::ViewController;
using installer::testing::FakeAgentService;
using Strings = std::vector<std::string>;

// Each toggle test builds an Installer, which puts a manager over the fake service and a
// controller with empty outlets over the manager. It then toggles the switch and reads the effect
// from the captured log, the service's calls and the controller's last presented error. A toggle
// returns before its work has ended, so the tests spin the main run loop until the last expected
// line or status appears and compare only then. The log capture starts after the setup, so it
// holds nothing from creating the controller.
const platform::Error kBroken = platform::Error::withDescription("Test.Error", 3, "broken");
// Has to stay below kBroken: globals in a file are initialised in the order in which they are
// defined.
const std::string kFailedText = kBroken.description();

struct Installer {
  std::shared_ptr<FakeAgentService> service = std::make_shared<FakeAgentService>();
  std::shared_ptr<HelperDaemonManager> manager;
  std::shared_ptr<ViewController> controller;

  // The service's state is set before the manager is made, because the manager takes its first
  // status from it. No window loads the view here, so viewDidLoad() is called by hand.
  Installer(bool running, bool older) {
    service->running = running;
    if (older) service->installedVersion = {0, 9, 0};
    manager = HelperDaemonManager::make(service);
    controller = std::make_shared<ViewController>(manager, ViewController::Outlets{});
    controller->viewDidLoad();
  }
};

TEST(ToggleHelperInstallation, EachStatusAndSwitchPositionStartsItsAction) {
  // checked is the position after the toggle. With no agent running, either position installs.
  // With one running, off uninstalls and on installs, preceded by an uninstall when the agent is
  // older: "update" gives unload, uninstall, install, load. Only a failed install that began
  // without a running agent is presented; other failures are just logged.
  struct Row {
    const char* name;
    bool running, older, checked;
    std::optional<platform::Error> installError, uninstallError;
    Strings logged;
    Strings calls;
    bool presented;
  } rows[] = {
      // clang-format off
      {"not installed", false, false, true, {}, {},
       {"Installing...", "Installation finished"}, {"install", "load"}, false},
      {"not installed, switch left off", false, false, false, {}, {},
       {"Installing...", "Installation finished"}, {"install", "load"}, false},
      {"installed, switched off", true, false, false, {}, {},
       {"Deinstalling...", "Deinstallation finished"}, {"unload", "uninstall"}, false},
      {"installed, switched on again", true, false, true, {}, {},
       {"Installing...", "Installation finished"}, {"install", "load"}, false},
      {"update", true, true, true, {}, {},
       {"Deinstalling...", "Deinstallation finished", "Installing...", "Installation finished"},
       {"unload", "uninstall", "install", "load"}, false},
      {"update needed, switched off", true, true, false, {}, {},
       {"Deinstalling...", "Deinstallation finished"}, {"unload", "uninstall"}, false},
      {"failed install is presented", false, false, true, kBroken, {},
       {"Installing...", "Installation failed: " + kFailedText}, {"install"}, true},
      {"failed reinstall is only logged", true, false, true, kBroken, {},
       {"Installing...", "Installation failed: " + kFailedText}, {"install"}, false},
      {"failed uninstall is only logged", true, false, false, {}, kBroken,
       {"Deinstalling...", "Deinstallation failed: " + kFailedText}, {"unload", "uninstall"}, false},
      {"failed update stops after the uninstall", true, true, true, {}, kBroken,
       {"Deinstalling...", "Deinstallation failed: " + kFailedText}, {"unload", "uninstall"}, false},
      {"failed update install is only logged", true, true, true, kBroken, {},
       {"Deinstalling...", "Deinstallation finished", "Installing...",
        "Installation failed: " + kFailedText},
       {"unload", "uninstall", "install"}, false},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installer setup(row.running, row.older);
    // Set after the controller exists, which is early enough: the service needs its errors only
    // when an operation runs.
    setup.service->installError = row.installError;
    setup.service->uninstallError = row.uninstallError;
    platform::testing::LogCapture log;
    setup.controller->toggleHelperInstallation(row.checked);
    // The last expected line marks the end of the whole chain. An update has two operations, so
    // waiting for the first "finished" line would compare too early.
    ASSERT_TRUE(platform::testing::spinMainRunLoopUntil(
        [&] { return log.contains(row.logged.back()); }, std::chrono::seconds(10)));
    // An exact comparison, so a surplus line or a second operation fails the row too.
    EXPECT_EQ(log.lines(), row.logged);
    EXPECT_EQ(setup.service->calls(), row.calls);
    EXPECT_EQ(setup.controller->lastPresentedError().has_value(), row.presented);
    if (row.presented) {
      EXPECT_EQ(*setup.controller->lastPresentedError(), *row.installError);
    }
  }
}

TEST(ToggleHelperInstallation, DoesNothingWhileBusy) {
  Installer setup(false, false);
  setup.service->holdInstall();
  // Started through the manager and without a completion, so the controller logs nothing for it,
  // and any captured line would have to come from the toggles below.
  setup.manager->install({});
  ASSERT_EQ(setup.manager->status(), HelperDaemonStatus::installing());
  platform::testing::LogCapture log;
  // Both positions are tried, since each starts an action when the manager is idle.
  setup.controller->toggleHelperInstallation(false);
  setup.controller->toggleHelperInstallation(true);
  ASSERT_TRUE(setup.service->waitForCalls(1));
  setup.service->releaseInstall();
  ASSERT_TRUE(platform::testing::spinMainRunLoopUntil(
      [&] { return setup.manager->status() == HelperDaemonStatus::installedAndRunning(false); }));
  EXPECT_TRUE(log.lines().empty());
  // One install only: the ignored toggles were not queued for later either.
  EXPECT_EQ(setup.service->calls(), (Strings{"install", "load"}));
}

TEST(MainWindowController, LoadsNoWindowInTests) {
  // A null manager is enough, because no view controller is created that would need one.
  installer::MainWindowController controller(nullptr);
  controller.loadWindow();
  controller.awakeFromNib();
  EXPECT_EQ(controller.window(), nullptr);
  EXPECT_EQ(controller.viewController(), nullptr);
}

}  // namespace
