// What a data connection tells its owner, always on the main queue and in
// the order it happened: opened, each readable message, failed, stopped.
#pragma once

#include <memory>

#include "platform/Error.h"

class KWXPCDataConnection;
class KWXPCServiceMessage;

class KWXPCDataConnectionDelegate {
 public:
  virtual ~KWXPCDataConnectionDelegate() = default;
  virtual void connectionDidStart(const std::shared_ptr<KWXPCDataConnection>& connection) = 0;
  virtual void connectionDidStop(const std::shared_ptr<KWXPCDataConnection>& connection) = 0;
  virtual void connectionDidFail(const std::shared_ptr<KWXPCDataConnection>& connection,
                                 const platform::Error& error) = 0;
  virtual void connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>& connection,
                                           const std::shared_ptr<KWXPCServiceMessage>& message) = 0;
};
