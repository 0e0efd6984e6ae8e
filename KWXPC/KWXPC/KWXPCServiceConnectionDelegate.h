// What a service connection tells its owner (the connection manager on the
// server side, the application on the client side), on the main thread.
#pragma once

#include <memory>

#include "platform/Error.h"

class KWXPCServiceConnection;
class KWXPCServiceNotification;

class KWXPCServiceConnectionDelegate {
 public:
  virtual ~KWXPCServiceConnectionDelegate() = default;
  virtual void connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>& connection) = 0;
  virtual void connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>& connection,
                                 const platform::Error& error) = 0;
  virtual void connectionDidStop(const std::shared_ptr<KWXPCServiceConnection>& connection) = 0;
  virtual void connectionDidReceiveServiceNotification(
      const std::shared_ptr<KWXPCServiceConnection>& connection,
      const std::shared_ptr<KWXPCServiceNotification>& notification) = 0;
};
