// The client's end of a connection: it connects to a host name and port
// itself, on its worker thread.
#pragma once

#include <string>

#include "KWXPC/KWXPCDataConnection.h"

class KWXPCClientConnection : public KWXPCDataConnection {
 public:
  KWXPCClientConnection() : KWXPCClientConnection(std::string(), 0) {}
  KWXPCClientConnection(std::string hostname, int port);

  const std::string& hostname() const { return hostname_; }
  int port() const { return port_; }

 protected:
  // Connects; when the streams cannot even be made, tells the delegate of
  // error 100 and answers false.
  bool setUp() override;

 private:
  bool startConnecting();

  const std::string hostname_;
  const int port_;
};
