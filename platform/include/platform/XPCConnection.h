// A connection to a named service in another process, the message-passing
// stand-in of the installer's privileged helper. On Linux the service is a
// D-Bus well-known name on the session bus (libPlatformGLib).
//
// Messages are methods of the remote interface: with a reply (the reply
// carries an optional error, as a reply block taking an optional error would)
// or one-way. Replies arrive on a global-queue thread. A service that cannot
// be reached, or that does not answer within the reply time limit, completes
// the message with an error, so that no caller waits for ever.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace platform {

// The remote interface: the D-Bus interface name its methods belong to.
struct XPCInterface {
  std::string name;
};

// The object path at which services export their remote interface.
inline constexpr const char* kXPCServiceObjectPath = "/XPCService";

class XPCConnection {
 public:
  using ReplyBlock = std::function<void(std::optional<Error> error)>;

  // NSXPCConnection(machServiceName:).
  static std::shared_ptr<XPCConnection> make(std::string serviceName);
  virtual ~XPCConnection() = default;

  virtual void setRemoteObjectInterface(XPCInterface interface) = 0;
  virtual void setReplyTimeout(std::chrono::milliseconds timeout) = 0;
  // Connects to the bus; messages sent before resume() fail with an error.
  virtual void resume() = 0;
  // Sends method and calls reply once with the remote error or none.
  // A remote method answers four values, "(bsxs)": failed, error domain, code,
  // description.
  virtual void sendMessage(const std::string& method, ReplyBlock reply) = 0;
  // Sends method without waiting for any reply.
  virtual void sendOneWayMessage(const std::string& method) = 0;
  virtual void invalidate() = 0;
};

// How a reply's error travels: a remote method answers with this tuple.
struct XPCReplyError {
  static constexpr const char* kSignature = "(bsxs)";
};

}  // namespace platform
