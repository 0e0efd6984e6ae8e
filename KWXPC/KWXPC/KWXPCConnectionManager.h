// The messaging server: it owns a service center and a listener, turns each
// accepted connection into a service connection, keeps the open ones and
// tells its delegate when one opens or closes.
//
// Main thread only. Create with make().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KWXPC/KWXPCConnectionListener.h"
#include "KWXPC/KWXPCServiceCenter.h"
#include "KWXPC/KWXPCServiceConnection.h"
#include "platform/Error.h"

class KWXPCConnectionManager;

class KWXPCConnectionManagerDelegate {
 public:
  virtual ~KWXPCConnectionManagerDelegate() = default;
  virtual void connectionManagerDidOpenConnection(KWXPCConnectionManager& manager,
                                                  const std::shared_ptr<KWXPCServiceConnection>& connection) = 0;
  // A connection that failed is reported twice: once for the failure, once
  // for the stop that follows.
  virtual void connectionManagerDidCloseConnection(KWXPCConnectionManager& manager,
                                                   const std::shared_ptr<KWXPCServiceConnection>& connection) = 0;
};

class KWXPCConnectionManager : public KWXPCConnectionListenerDelegate,
                               public KWXPCServiceConnectionDelegate,
                               public std::enable_shared_from_this<KWXPCConnectionManager> {
  struct Token {};

 public:
  // With a new service center when none is given.
  static std::shared_ptr<KWXPCConnectionManager> make(std::shared_ptr<KWXPCServiceCenter> serviceCenter = nullptr);
  KWXPCConnectionManager(Token, std::shared_ptr<KWXPCServiceCenter> serviceCenter);
  ~KWXPCConnectionManager() override;
  KWXPCConnectionManager(const KWXPCConnectionManager&) = delete;
  KWXPCConnectionManager& operator=(const KWXPCConnectionManager&) = delete;

  // Answers false without an error when running. Port 0 lets the system
  // choose (see connectionListener()->port()).
  bool startListenOnPort(std::uint16_t port, platform::Error* error = nullptr);
  // Ends listening at once and stops every connection; each leaves the list
  // when it reports that it stopped.
  void stop();

  void setConnectionListener(std::shared_ptr<KWXPCConnectionListener> listener);

  bool isRunning() const { return isRunning_; }
  const std::vector<std::shared_ptr<KWXPCServiceConnection>>& serviceConnections() const {
    return serviceConnections_;
  }
  const std::shared_ptr<KWXPCServiceCenter>& serviceCenter() const { return serviceCenter_; }
  const std::shared_ptr<KWXPCConnectionListener>& connectionListener() const { return connectionListener_; }
  std::shared_ptr<KWXPCConnectionManagerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KWXPCConnectionManagerDelegate> delegate) { delegate_ = std::move(delegate); }

  void listenerDidAcceptConnection(KWXPCConnectionListener& listener,
                                   const std::shared_ptr<KWXPCServerConnection>& connection) override;
  void connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>& connection) override;
  void connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>& connection,
                         const platform::Error& error) override;
  void connectionDidStop(const std::shared_ptr<KWXPCServiceConnection>& connection) override;
  void connectionDidReceiveServiceNotification(const std::shared_ptr<KWXPCServiceConnection>& connection,
                                               const std::shared_ptr<KWXPCServiceNotification>& notification) override;
  void serviceConnectionDidStop(const std::shared_ptr<KWXPCServiceConnection>& connection);

 private:
  bool isRunning_ = false;
  std::vector<std::shared_ptr<KWXPCServiceConnection>> serviceConnections_;
  const std::shared_ptr<KWXPCServiceCenter> serviceCenter_;
  std::shared_ptr<KWXPCConnectionListener> connectionListener_;
  std::weak_ptr<KWXPCConnectionManagerDelegate> delegate_;
};
