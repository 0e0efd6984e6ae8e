// The agent's application delegate: at launch it applies the log levels,
// starts the messaging server with the paste provider (retrying every 10
// seconds while the port cannot be bound), checks for an update whenever the
// server has started and whenever a client connects, launches the updater an
// extraction produced, and stops the server at termination.
//
// Main thread only. Held by std::shared_ptr (the program keeps it; the
// application and the connection manager hold it weakly).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KWXPC/KWXPCConnectionManager.h"
#include "Update/UpdateManager.h"
#include "platform/Application.h"
#include "platform/Error.h"

namespace agent {

class AppDelegate : public platform::ApplicationDelegate,
                    public KWXPCConnectionManagerDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr std::chrono::seconds kRetryDelay{10};

  // desktopSetUp (the program's choice of keyboard backends) runs once, as
  // soon as the port listens and before the paste provider is made: the
  // port accepts sooner, and no connection is served before both are done,
  // since all three happen on the main thread before it serves anything.
  explicit AppDelegate(std::function<void()> desktopSetUp = {})
      : desktopSetUp_(std::move(desktopSetUp)) {}

  void applicationDidFinishLaunching(platform::Application& application) override;
  void applicationWillTerminate(platform::Application& application) override;
  // Logged at Error; the main loop goes on.
  void applicationDidCatchException(platform::Application& application,
                                    const std::string& what) override;

  void connectionManagerDidOpenConnection(
      KWXPCConnectionManager& manager,
      const std::shared_ptr<KWXPCServiceConnection>& connection) override;
  void connectionManagerDidCloseConnection(
      KWXPCConnectionManager& manager,
      const std::shared_ptr<KWXPCServiceConnection>& connection) override;

  // One attempt to start the server; a failed one schedules the next.
  void startMessaging();
  // A manager with the paste provider, listening on the configured port.
  std::expected<std::shared_ptr<KWXPCConnectionManager>, platform::Error> createConnectionManager();

  void runUpdateCheck();
  void handleUpdateResult(const std::expected<UpdateResult, platform::Error>& outcome);
  void launchUpdater(const std::filesystem::path& url);

  // None until the first successful start.
  const std::shared_ptr<KWXPCConnectionManager>& connectionManager() const {
    return connectionManager_;
  }
  // Created on first use with the standard user defaults.
  UpdateManager& updateManager();

 private:
  std::function<void()> desktopSetUp_;
  std::shared_ptr<KWXPCConnectionManager> connectionManager_;
  std::unique_ptr<UpdateManager> updateManager_;
};

}  // namespace agent
