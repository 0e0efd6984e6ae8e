/*
 * Builds a new group of three chained steps for each fix and queues it. The steps share one
 * holder, which connects to the helper when a step first asks for the proxy, so they all talk over
 * the same connection. The group's error is what the caller's completion receives.
 */
#include "Daemon/PrivilegedPermissionsFixer.h"

#include <mutex>

#include "Daemon/XPCServiceProtocol.h"
#include "RQFoundation/Operations/AsyncBlockOperation.h"
#include "RQFoundation/Operations/GroupOperation.h"
#include "platform/XPCConnection.h"
#include "relay/BuildSettings.h"

namespace installer {
namespace {

// One connection for the steps of one fix, made when the first step needs
// it and released with the holder.
class ConnectionHolder {
 public:
  ConnectionHolder(std::string serviceName, std::chrono::milliseconds timeout)
      : serviceName_(std::move(serviceName)), timeout_(timeout) {}

  std::shared_ptr<XPCServiceProtocol> remoteObjectProxy() {
    // Steps may run on different threads; the lock makes them agree on one proxy instead of
    // opening a connection each.
    std::lock_guard lock(mutex_);
    if (!proxy_) {
      auto connection = platform::XPCConnection::make(serviceName_);
      // The interface and the time limit are set before resume(), so the connection is fully
      // configured when it starts.
      connection->setRemoteObjectInterface(XPCServiceProtocol::interface());
      connection->setReplyTimeout(timeout_);
      connection->resume();
      proxy_ = XPCServiceProtocol::remoteObjectProxy(std::move(connection));
    }
    return proxy_;
  }

 private:
  const std::string serviceName_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::shared_ptr<XPCServiceProtocol> proxy_;
};

}  // namespace

PrivilegedPermissionsFixer::PrivilegedPermissionsFixer(std::string serviceName)
    : serviceName_(serviceName.empty() ? std::string(relay::settings::kHelperXPCServiceName)
                                       : std::move(serviceName)),
      queue_(platform::OperationQueue::make()) {}

// The completion is called without a check, so it must not be empty.
void PrivilegedPermissionsFixer::fixPermissions(Completion completion) {
  using RQFoundation::AsyncBlockOperation;
  // The time limit is read here, once per fix: a later setReplyTimeout() affects the next fix, not
  // the steps of this one.
  auto holder = std::make_shared<ConnectionHolder>(serviceName_, replyTimeout_.load());

  auto installUtility =
      std::make_shared<AsyncBlockOperation>([holder](AsyncBlockOperation::Completion done) {
        holder->remoteObjectProxy()->installFileUtilityWithCompletion(std::move(done));
      });
  auto fixFolder = std::make_shared<AsyncBlockOperation>([holder](
                                                             AsyncBlockOperation::Completion done) {
    holder->remoteObjectProxy()->fixLaunchAgentsFolderPermissionsWithCompletion(std::move(done));
  });
  auto terminateUtility =
      std::make_shared<AsyncBlockOperation>([holder](AsyncBlockOperation::Completion done) {
        // A one-way message has no reply to wait for, so the step reports success as soon as the
        // call returns.
        holder->remoteObjectProxy()->terminateFileUtility();
        done(std::nullopt);
      });

  auto group = RQFoundation::GroupOperation::groupByChainingOperations(
      {installUtility, fixFolder, terminateUtility}, true);
  // The block is released once it has run, which ends the group's hold on itself.
  group->setCompletionBlock(
      [group, completion = std::move(completion)] { completion(group->error()); });
  queue_->addOperation(group);
}

}  // namespace installer
