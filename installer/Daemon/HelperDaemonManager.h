// The installer's one manager of the agent: runs install and uninstall as
// operations one at a time, and derives the status the window shows from
// its queue and from whether the agent runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Daemon/HelperDaemonStatus.h"
#include "platform/Error.h"

namespace RQFoundation {
class AgentService;
}

namespace installer {

class HelperDaemonManager : public std::enable_shared_from_this<HelperDaemonManager> {
 public:
  using Status = HelperDaemonStatus;
  using Completion = std::function<void(std::optional<platform::Error> error)>;

  class Error {
   public:
    // The code of each case in the domain "HelperDaemonManager.Error".
    enum class Case : std::int64_t { packagedAgentMissing = 0 };
    static constexpr const char* domain = "HelperDaemonManager.Error";

    // The installer bundle at bundleURL carries no "Pindrake Agent.app".
    static platform::Error packagedAgentMissing(const std::filesystem::path& bundleURL);
  };

  // The process's one manager, created on first use for the agent bundle
  // packaged inside the installer. A missing agent bundle is a packaging
  // error, answered every time. Any thread.
  static std::expected<std::shared_ptr<HelperDaemonManager>, platform::Error> shared();

  // A manager of agentService; its status starts from whether the agent runs.
  static std::shared_ptr<HelperDaemonManager> make(
      std::shared_ptr<RQFoundation::AgentService> agentService);
  ~HelperDaemonManager();
  HelperDaemonManager(const HelperDaemonManager&) = delete;
  HelperDaemonManager& operator=(const HelperDaemonManager&) = delete;

  // The last derived status. Any thread.
  Status status() const;
  // The one listener, replaced on assignment (none removes it); called on
  // the thread that changed the queue, after the status was updated.
  void setOnStatusChange(std::function<void()> listener);
  // Derives the status again, for changes the queue does not see (the agent
  // stopped or was started from outside), and calls the listener on this
  // thread only when it differs from the last one. Any thread.
  void refreshStatus();

  // Queue an install or uninstall; completion runs on the main thread.
  void install(Completion completion);
  void uninstall(Completion completion);

  struct State;

 private:
  explicit HelperDaemonManager(std::shared_ptr<RQFoundation::AgentService> agentService);
  void queueDidChange();
  // Derives and stores the status; answers whether it changed.
  bool deriveStatus();
  void notifyStatusChange();

  std::unique_ptr<State> state_;
};

}  // namespace installer
