// The helper daemon manager over an agent service double: the status at
// creation, while operations are queued and after the queue has emptied,
// the install and uninstall bodies, and completions on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Daemon/HelperDaemonManager.h"
#include "FakeAgentService.h"
#include "platform/testing/RunLoopSpinner.h"

namespace {

using installer::HelperDaemonManager;
using installer::HelperDaemonStatus;
using installer::testing::FakeAgentService;
using Strings = std::vector<std::string>;

// Statuses the listener saw, in order.
class StatusRecorder {
 public:
  // Replaces the manager's listener with one that reads status() at the moment it is called. The
  // listener keeps references to both objects, so the recorder must not go away while the manager
  // can still report.
  explicit StatusRecorder(HelperDaemonManager& manager) {
    manager.setOnStatusChange([this, &manager] {
      std::lock_guard lock(mutex_);
      seen_.push_back(manager.status());
    });
  }
  std::vector<HelperDaemonStatus> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Lets the test read the list safely whichever thread the listener is called on.
  mutable std::mutex mutex_;
  std::vector<HelperDaemonStatus> seen_;
};

// A completion that must arrive on the main thread.
struct Outcome {
  bool called = false;
  std::optional<platform::Error> error;
  HelperDaemonManager::Completion completion() {
    // The expected thread is the one that calls completion(), so the tests must call it on the
    // main thread. The closure also holds this, so the Outcome has to stay in place until the
    // completion has run.
    return [this, main = std::this_thread::get_id()](std::optional<platform::Error> e) {
      EXPECT_EQ(std::this_thread::get_id(), main);
      EXPECT_FALSE(called) << "completion called twice";
      called = true;
      error = std::move(e);
    };
  }
  bool wait() {
    // Keeps the main run loop turning, since a completion meant for this thread could not run
    // while the thread was blocked. False means that it did not come within ten seconds.
    return platform::testing::spinMainRunLoopUntil([this] { return called; },
                                                   std::chrono::seconds(10));
  }
};

// The status settles when the queue reports the finished operation, which
// may come after the operation's completion has run.
bool settlesAt(const HelperDaemonManager& manager, HelperDaemonStatus expected) {
  // Polls the current status, so a state that is entered and left between two checks can be
  // missed. The tests use it for final states only.
  return platform::testing::spinMainRunLoopUntil([&] { return manager.status() == expected; },
                                                 std::chrono::seconds(10));
}

// The two errors differ in code and description, so a row that expects one of them also proves
// which step it came from.
const platform::Error kFailure = platform::Error::withDescription("Test.Error", 1, "install broke");
const platform::Error kOther = platform::Error::withDescription("Test.Error", 2, "other broke");

// Creates a manager for each agent state and reads its status with nothing queued. A stopped agent
// counts as uninstalled whatever version is on disk. For a running one the rows expect an update
// with 0.9.0 installed, but none with 1.0.0 or the newer 1.1.0.
TEST(HelperDaemonManager, StatusAtCreationFollowsTheAgentOnly) {
  struct Row {
    bool running;
    RQFoundation::SemanticVersion installed;
    HelperDaemonStatus expected;
  } rows[] = {
      {false, {1, 0, 0}, HelperDaemonStatus::uninstalled()},
      {false, {0, 9, 0}, HelperDaemonStatus::uninstalled()},  // files present, nothing runs
      {true, {1, 0, 0}, HelperDaemonStatus::installedAndRunning(false)},
      {true, {0, 9, 0}, HelperDaemonStatus::installedAndRunning(true)},
      {true, {1, 1, 0}, HelperDaemonStatus::installedAndRunning(false)},
  };
  for (const auto& row : rows) {
    auto service = std::make_shared<FakeAgentService>();
    service->running = row.running;
    service->installedVersion = row.installed;
    auto manager = HelperDaemonManager::make(service);
    EXPECT_EQ(manager->status(), row.expected) << row.running << " " << row.installed.stringValue();
    // Finding the status at creation must not install, load or otherwise act on the agent.
    EXPECT_TRUE(service->calls().empty());
  }
}

TEST(HelperDaemonManager, BusyWhileQueuedWhateverTheAgentDoesThenSettled) {
  auto service = std::make_shared<FakeAgentService>();
  service->running = true;  // an agent already runs, and keeps running after the load
  // Keeps the install from finishing, so that the busy status can be checked without a race and
  // the uninstall is queued behind an operation that is still unfinished.
  service->holdInstall();
  auto manager = HelperDaemonManager::make(service);
  StatusRecorder recorder(*manager);

  Outcome installed, uninstalled;
  manager->install(installed.completion());
  // Heard on the adding thread, before install() returns.
  EXPECT_EQ(manager->status(), HelperDaemonStatus::installing());
  manager->uninstall(uninstalled.completion());
  EXPECT_EQ(manager->status(), HelperDaemonStatus::installing()) << "the head decides";
  // The install has reached the service by now, so the release that follows acts on an operation
  // under way.
  ASSERT_TRUE(service->waitForCalls(1));

  // The uninstall heads the queue once the install has finished, even
  // though the agent runs; after it nothing is queued and nothing runs.
  service->releaseInstall();
  ASSERT_TRUE(installed.wait());
  ASSERT_TRUE(uninstalled.wait());
  EXPECT_FALSE(installed.error.has_value());
  EXPECT_FALSE(uninstalled.error.has_value());
  EXPECT_TRUE(settlesAt(*manager, HelperDaemonStatus::uninstalled()));
  // The completions may run before the last status report, so the test waits for all four before
  // comparing them.
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return recorder.seen().size() >= 4; }));
  // One report for each change of the queue: the install is added, the uninstall is added behind
  // it (the status is still installing), the install finishes and leaves the uninstall at the
  // head, and the queue empties.
  EXPECT_EQ(recorder.seen(),
            (std::vector<HelperDaemonStatus>{
                HelperDaemonStatus::installing(), HelperDaemonStatus::installing(),
                HelperDaemonStatus::uninstalling(), HelperDaemonStatus::uninstalled()}));
  EXPECT_EQ(service->calls(), (Strings{"install", "load", "unload", "uninstall"}));
}

TEST(HelperDaemonManager, SettledStatusAfterAnInstallSaysWhetherAnUpdateIsNeeded) {
  auto service = std::make_shared<FakeAgentService>();
  // The installed version stays at 0.9.0 after the install too. Against the packaged 1.0.0, the
  // settled status therefore asks for an update.
  service->installedVersion = {0, 9, 0};
  service->packaged = {1, 0, 0};
  auto manager = HelperDaemonManager::make(service);
  EXPECT_EQ(manager->status(), HelperDaemonStatus::uninstalled());
  Outcome installed;
  manager->install(installed.completion());
  ASSERT_TRUE(installed.wait());
  EXPECT_TRUE(settlesAt(*manager, HelperDaemonStatus::installedAndRunning(true)));

  // The listener is replaced, not added to.
  std::atomic<int> first{0}, second{0};
  manager->setOnStatusChange([&] { ++first; });
  manager->setOnStatusChange([&] { ++second; });
  Outcome again;
  manager->install(again.completion());
  ASSERT_TRUE(again.wait());
  // A single install makes two reports, one when it is queued and one when it has settled. Waiting
  // for the second also gives a wrongly kept first listener the time to be called.
  ASSERT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return second == 2; }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
}

// An agent that stops or starts without the installer is seen on a refresh,
// which tells the listener of changes only; while an operation is queued the
// operation decides, whatever the agent does meanwhile.
TEST(HelperDaemonManager, RefreshFollowsTheAgentAndTellsOnlyChanges) {
  auto service = std::make_shared<FakeAgentService>();
  service->running = true;
  auto manager = HelperDaemonManager::make(service);
  StatusRecorder recorder(*manager);
  manager->refreshStatus();
  EXPECT_TRUE(recorder.seen().empty()) << "nothing changed";

  service->running = false;  // stopped from outside, or crashed
  manager->refreshStatus();
  // The second refresh finds the same state and must add nothing: the three refreshes from the
  // stop onwards leave only two entries in the recorder.
  manager->refreshStatus();
  // Set before the agent is marked as running, so that the next refresh sees an older agent and
  // reports a single change.
  service->installedVersion = {0, 9, 0};
  service->running = true;  // an older agent started from outside
  manager->refreshStatus();
  EXPECT_EQ(manager->status(), HelperDaemonStatus::installedAndRunning(true));
  EXPECT_EQ(recorder.seen(), (std::vector<HelperDaemonStatus>{
                                 HelperDaemonStatus::uninstalled(),
                                 HelperDaemonStatus::installedAndRunning(true)}));

  service->holdInstall();
  Outcome installed;
  manager->install(installed.completion());
  ASSERT_TRUE(service->waitForCalls(1));
  // The agent disappears while the install is held. The refresh must neither change the status
  // from installing nor call the listener.
  service->running = false;
  manager->refreshStatus();
  EXPECT_EQ(manager->status(), HelperDaemonStatus::installing());
  // The third entry is the one made when the install was queued, after the uninstalled and running
  // entries from the refreshes.
  EXPECT_EQ(recorder.seen().size(), 3u) << "a refresh while busy told the listener";
  service->releaseInstall();
  ASSERT_TRUE(installed.wait());
  EXPECT_TRUE(settlesAt(*manager, HelperDaemonStatus::installedAndRunning(true)));
  // The fourth entry is the settled status, which may be reported after the completion has run.
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return recorder.seen().size() >= 4; }));
  EXPECT_EQ(recorder.seen().back(), HelperDaemonStatus::installedAndRunning(true));
}

// Checks for each row which calls reached the service, which error the completion received and
// where the status settled. When the install fails, "load" is missing from the calls. When the
// load fails, both calls are made, but nothing runs, so the status is uninstalled.
TEST(InstallOperation, InstallsThenLoadsAndEndsAtTheFirstFailure) {
  struct Row {
    const char* name;
    std::optional<platform::Error> installError, loadError;
    Strings calls;
    std::optional<platform::Error> expected;
    HelperDaemonStatus settled;
  } rows[] = {
      {"success", {}, {}, {"install", "load"}, {}, HelperDaemonStatus::installedAndRunning(false)},
      {"install fails", kFailure, {}, {"install"}, kFailure, HelperDaemonStatus::uninstalled()},
      {"load fails", {}, kOther, {"install", "load"}, kOther, HelperDaemonStatus::uninstalled()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto service = std::make_shared<FakeAgentService>();
    service->installError = row.installError;
    service->loadError = row.loadError;
    auto manager = HelperDaemonManager::make(service);
    Outcome outcome;
    manager->install(outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, row.expected);
    EXPECT_EQ(service->calls(), row.calls);
    EXPECT_TRUE(settlesAt(*manager, row.settled));
  }
}

TEST(UninstallOperation, IgnoresUnloadProblemsRemovesAndKillsASurvivor) {
  // The unload error of two rows. Neither row expects it in the outcome, because an unload problem
  // does not decide the result of the operation.
  const auto timeout = platform::Error::withDescription("AgentLaunchControl.Error", 3, "timeout");
  struct Row {
    const char* name;
    std::optional<platform::Error> unloadError, uninstallError, killError;
    // Whether the agent still runs after the unload. In "survivor killed" the unload reports a
    // timeout and the removal succeeds; the agent is still running, so a kill follows and the
    // outcome has no error. In "removal fails" the agent survives as well, but the failure ends
    // the operation before the kill.
    bool survivesUnload;
    Strings calls;
    std::optional<platform::Error> expected;
  } rows[] = {
      {"stops on unload", {}, {}, {}, false, {"unload", "uninstall"}, {}},
      {"unload times out", timeout, {}, {}, false, {"unload", "uninstall"}, {}},
      {"removal fails", {}, kFailure, {}, true, {"unload", "uninstall"}, kFailure},
      {"survivor killed", timeout, {}, {}, true, {"unload", "uninstall", "kill"}, {}},
      {"kill fails", {}, {}, kOther, true, {"unload", "uninstall", "kill"}, kOther},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto service = std::make_shared<FakeAgentService>();
    service->running = true;
    service->unloadError = row.unloadError;
    service->uninstallError = row.uninstallError;
    service->killError = row.killError;
    service->runningAfterUnload = row.survivesUnload;
    auto manager = HelperDaemonManager::make(service);
    Outcome outcome;
    manager->uninstall(outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, row.expected);
    EXPECT_EQ(service->calls(), row.calls);
  }
}

TEST(HelperDaemonManager, SharedWithoutAPackagedAgentIsAPackagingErrorEveryTime) {
  // The test program is no installer bundle, so it carries no agent.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second round shows that an earlier failure does not change what a later caller gets.
    auto shared = HelperDaemonManager::shared();
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().domain(), HelperDaemonManager::Error::domain);
    EXPECT_NE(shared.error().localizedDescription().find("\"Pindrake Agent.app\" is missing"),
              std::string::npos)
        << shared.error().localizedDescription();
  }
}

}  // namespace
