/*
 * Wraps each connection the listener accepts in a service connection, lists it and starts it.
 * Those connections then report back to the manager, which removes the ended ones and passes
 * openings and closings to its own delegate. All of them share one service center. The manager
 * registers itself through shared_from_this(), so a shared_ptr must own it before a listener is
 * set.
 */
#include "KWXPC/KWXPCConnectionManager.h"

#include <algorithm>

#include "KWXPC/KWXPCLog.h"

// The listener is set after construction because shared_from_this() does not work inside the
// constructor.
std::shared_ptr<KWXPCConnectionManager> KWXPCConnectionManager::make(
    std::shared_ptr<KWXPCServiceCenter> serviceCenter) {
  auto manager = std::make_shared<KWXPCConnectionManager>(Token{}, std::move(serviceCenter));
  manager->setConnectionListener(std::make_shared<KWXPCConnectionListener>());
  return manager;
}

KWXPCConnectionManager::KWXPCConnectionManager(Token, std::shared_ptr<KWXPCServiceCenter> serviceCenter)
    : serviceCenter_(serviceCenter ? std::move(serviceCenter) : std::make_shared<KWXPCServiceCenter>()) {}

// Someone else may still hold the listener, so it is detached from the manager here.
KWXPCConnectionManager::~KWXPCConnectionManager() {
  // The listener stops listening when it goes away.
  if (connectionListener_) connectionListener_->setDelegate({});
}

void KWXPCConnectionManager::setConnectionListener(std::shared_ptr<KWXPCConnectionListener> listener) {
  if (listener == connectionListener_) return;
  if (connectionListener_) connectionListener_->setDelegate({});
  connectionListener_ = std::move(listener);
  if (connectionListener_) {
    connectionListener_->setDelegate(std::static_pointer_cast<KWXPCConnectionListenerDelegate>(shared_from_this()));
  }
}

bool KWXPCConnectionManager::startListenOnPort(std::uint16_t port, platform::Error* error) {
  if (isRunning_) return false;
  KWXPCLogInfo(this, "Start listening on port: %li", static_cast<long>(port));
  // A local error lets the log line below show the reason even when the caller passed no error
  // pointer.
  platform::Error failure;
  if (connectionListener_ && connectionListener_->startListeningOnPort(port, &failure)) {
    isRunning_ = true;
    return true;
  }
  KWXPCLogError(this, "Failed start listening on port: %li. Error: %@", static_cast<long>(port), failure);
  if (error) *error = failure;
  return false;
}

void KWXPCConnectionManager::stop() {
  if (!isRunning_) return;
  KWXPCLogInfo(this, "Stop");
  // Cleared before the connections are stopped, so a nested call to stop() returns at once.
  isRunning_ = false;
  if (connectionListener_) connectionListener_->stopListening();
  // A copy: connections leave the list as they report back.
  auto connections = serviceConnections_;
  for (const auto& connection : connections) connection->stop();
}

void KWXPCConnectionManager::listenerDidAcceptConnection(KWXPCConnectionListener&,
                                                         const std::shared_ptr<KWXPCServerConnection>& connection) {
  KWXPCLogInfo(this, "Incoming data connection: %@", *connection);
  auto serviceConnection = KWXPCServiceConnection::make(connection, serviceCenter_);
  // The delegate is set and the connection listed before start(), so that its first report finds
  // both in place.
  serviceConnection->setDelegate(std::static_pointer_cast<KWXPCServiceConnectionDelegate>(shared_from_this()));
  serviceConnections_.push_back(serviceConnection);
  serviceConnection->start();
}

void KWXPCConnectionManager::connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>& connection) {
  KWXPCLogInfo(this, "Service connection started: %@", *connection);
  if (auto listener = delegate()) listener->connectionManagerDidOpenConnection(*this, connection);
}

void KWXPCConnectionManager::connectionDidStop(const std::shared_ptr<KWXPCServiceConnection>& connection) {
  KWXPCLogInfo(this, "Service connection stopped: %@", *connection);
  serviceConnectionDidStop(connection);
}

void KWXPCConnectionManager::connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>& connection,
                                               const platform::Error& error) {
  KWXPCLogError(this, "Service connection %@ stopped with error:%@", *connection, error);
  serviceConnectionDidStop(connection);
}

// A connection that fails and then stops comes through here twice. The second erase finds nothing,
// but the delegate is told again.
void KWXPCConnectionManager::serviceConnectionDidStop(const std::shared_ptr<KWXPCServiceConnection>& connection) {
  // The list may hold the last owning pointer; this copy keeps the connection alive through the
  // erase and the delegate call.
  auto keepAlive = connection;
  std::erase(serviceConnections_, connection);
  if (auto listener = delegate()) listener->connectionManagerDidCloseConnection(*this, connection);
}

// Notifications need no action from the manager.
void KWXPCConnectionManager::connectionDidReceiveServiceNotification(
    const std::shared_ptr<KWXPCServiceConnection>&, const std::shared_ptr<KWXPCServiceNotification>&) {}
