// The client's end of a connection: it connects to a host name and port
// itself, on its worker thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "KWXPC/KWXPCDataConnection.h"

class KWXPCClientConnection : public KWXPCDataConnection {
 public:
  KWXPCClientConnection() : KWXPCClientConnection(std::string(), 0) {}
  KWXPCClientConnection(std::string hostname, int port);

  const std::string& hostname() const { return hostname_; }
  int port() const { return port_; }

  // Whether only a server whose socket belongs to this process's own user
  // is talked to (on by default), the listener's check from the other end:
  // anyone may bind the agent's port while the agent is down. Another
  // user's server fails the connection with an Error line naming it.
  bool acceptsOnlyOwnUser() const { return acceptsOnlyOwnUser_; }
  void setAcceptsOnlyOwnUser(bool only) { acceptsOnlyOwnUser_ = only; }

  void streamDidOpen(KWXPCStream& stream) override;
  void streamDataAvailable(KWXPCStream& stream, std::string_view data) override;

 protected:
  // Connects; when the streams cannot even be made, tells the delegate of
  // error 100 and answers false.
  bool setUp() override;

 private:
  bool startConnecting();

  const std::string hostname_;
  const int port_;
  std::optional<bool> checkServer(KWXPCStream& stream, bool final);

  std::atomic<bool> acceptsOnlyOwnUser_{true};
  bool serverChecked_ = false;  // worker thread only
};
