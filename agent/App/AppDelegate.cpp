#include "App/AppDelegate.h"

#include <utility>

#include "App/AgentLog.h"
#include "App/FrameTimeLimit.h"
#include "App/ListeningPort.h"
#include "Paste/PDServiceProvider.h"
#include "RQFoundation/Utilities/DispatchQueueExtensions.h"
#include "RQFoundation/Utilities/RunningUnitTests.h"
#include "Update/UserDefaultsUpdatePreferences.h"
#include "platform/DispatchQueue.h"
#include "platform/Workspace.h"

namespace agent {

void AppDelegate::applicationDidFinishLaunching(platform::Application&) {
  // Under unit tests nothing starts, so no port is bound and no update check runs.
  if (RQFoundation::runningUnitTests()) return;
  applyLogLevelsFromEnvironment();
  agentLog(AgentLogLevel::info, "Initializing...");
  startMessaging();
}

void AppDelegate::applicationWillTerminate(platform::Application&) {
  agentLog(AgentLogLevel::info, "Terminating...");
  // The manager is still null when no attempt to start has succeeded yet.
  if (connectionManager_) connectionManager_->stop();
}

void AppDelegate::applicationDidCatchException(platform::Application&, const std::string& what) {
  agentLog(AgentLogLevel::error, "Exception on the main thread: " + what);
}

void AppDelegate::connectionManagerDidOpenConnection(
    KWXPCConnectionManager&, const std::shared_ptr<KWXPCServiceConnection>&) {
  runUpdateCheck();
}

void AppDelegate::connectionManagerDidCloseConnection(
    KWXPCConnectionManager&, const std::shared_ptr<KWXPCServiceConnection>&) {}

std::expected<std::shared_ptr<KWXPCConnectionManager>, platform::Error>
AppDelegate::createConnectionManager() {
  auto manager = KWXPCConnectionManager::make(std::make_shared<KWXPCServiceCenter>());
  manager->connectionListener()->setFrameTimeLimit(frameTimeLimitFromEnvironment());
  agentLog(AgentLogLevel::info, "Starting connection manager");
  platform::Error error;
  if (!manager->startListenOnPort(listeningPortFromEnvironment(), &error))
    return std::unexpected(error);
  // Connections are accepted on this thread, so the first one is served
  // only after the keyboard backends and the provider's key lookup are done.
  if (desktopSetUp_) std::exchange(desktopSetUp_, {})();
  manager->serviceCenter()->registerProvider(std::make_shared<PDServiceProvider>());
  return manager;
}

void AppDelegate::startMessaging() {
  // Each attempt builds a new manager, and connectionManager_ is set only after one listens. A
  // failed attempt therefore leaves nothing behind for the next one to undo.
  auto manager = createConnectionManager();
  if (manager) {
    agentLog(AgentLogLevel::info, "Initialization completed");
    connectionManager_ = std::move(*manager);
    connectionManager_->setDelegate(weak_from_this());
    runUpdateCheck();
    return;
  }
  agentLog(AgentLogLevel::error,
           "Initialization failed: " + manager.error().localizedDescription());
  agentLog(AgentLogLevel::info, "Retrying in " + std::to_string(kRetryDelay.count()) + " sec");
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  // The retry is queued on the main queue instead of waiting here, so the main thread stays free
  // for the 10 seconds.
  RQFoundation::asyncAfter(platform::DispatchQueue::main(),
                           static_cast<double>(kRetryDelay.count()), [weakSelf] {
                             if (auto self = weakSelf.lock()) self->startMessaging();
                           });
}

UpdateManager& AppDelegate::updateManager() {
  if (!updateManager_) {
    updateManager_ =
        std::make_unique<UpdateManager>(std::make_shared<UserDefaultsUpdatePreferences>());
  }
  return *updateManager_;
}

void AppDelegate::runUpdateCheck() {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  updateManager().checkForUpdate([weakSelf](std::expected<UpdateResult, platform::Error> outcome) {
    // The hop to the main queue keeps handleUpdateResult on the main thread whichever thread
    // reports the outcome. The outcome is moved into the block because the callback's parameter is
    // gone by the time the block runs.
    platform::DispatchQueue::main().async([weakSelf, outcome = std::move(outcome)] {
      if (auto self = weakSelf.lock()) self->handleUpdateResult(outcome);
    });
  });
}

void AppDelegate::handleUpdateResult(const std::expected<UpdateResult, platform::Error>& outcome) {
  if (!outcome) {
    agentLog(AgentLogLevel::error,
             "Update check failed: " + outcome.error().localizedDescription());
    return;
  }
  agentLog(AgentLogLevel::info, "Update check finished: " + outcome->description());
  // Only the extracted kind leads to a launch here; other kinds end with the log line above.
  if (outcome->kind() == UpdateResult::Kind::extracted) launchUpdater(outcome->updaterURL());
}

void AppDelegate::launchUpdater(const std::filesystem::path& url) {
  agentLog(AgentLogLevel::info, "Launch updater");
  // The updater lies in a folder that was checked when it was unpacked; it
  // is reached again without following links, in case anything changed.
  auto launched =
      platform::Workspace::shared().launchApplicationAtURL(url, {.refusesLinks = true});
  if (!launched) agentLog(AgentLogLevel::error, launched.error().localizedDescription());
}

}  // namespace agent
