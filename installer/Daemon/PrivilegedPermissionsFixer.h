// Fixes the user's LaunchAgents folder through the privileged helper
// service: installs the helper's file utility, asks it to fix the folder,
// and terminates it again, as three chained steps on the fixer's queue. A
// failed step cancels the steps after it; a service that cannot be reached
// or does not answer within the reply time limit fails its step.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "RQFoundation/Agent/AgentService.h"
#include "platform/OperationQueue.h"

namespace installer {

class PrivilegedPermissionsFixer : public RQFoundation::PermissionsFixer {
 public:
  static constexpr std::chrono::milliseconds kDefaultReplyTimeout{30000};

  // serviceName: the helper's well-known name (default HelperXPCServiceName).
  explicit PrivilegedPermissionsFixer(std::string serviceName = {});

  // The completion runs on the thread that completes the chain.
  void fixPermissions(Completion completion) override;

  // How long each step waits for the helper's reply (connections made
  // after the change use it).
  void setReplyTimeout(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }
  const std::shared_ptr<platform::OperationQueue>& queue() const { return queue_; }

 private:
  const std::string serviceName_;
  const std::shared_ptr<platform::OperationQueue> queue_;
  std::atomic<std::chrono::milliseconds> replyTimeout_{kDefaultReplyTimeout};
};

}  // namespace installer
