// The client side's entry point: a service connection over a client data
// connection to a host and port, by default 127.0.0.1 at 51879.
#pragma once

#include <memory>
#include <string>

#include "KWXPC/KWXPCServiceConnection.h"

// The port of the agent's messaging server unless configured otherwise.
inline constexpr int KWXPCDefaultPort = 51879;

class KWXPCClientServiceConnection : public KWXPCServiceConnection {
 public:
  using KWXPCServiceConnection::KWXPCServiceConnection;

  // Not started; no service center.
  static std::shared_ptr<KWXPCClientServiceConnection> connectionWithHostname(const std::string& hostname,
                                                                              int port);
  // connectionWithHostname("127.0.0.1", defaultPort()).
  static std::shared_ptr<KWXPCClientServiceConnection> connection();

  // The port connection() uses: KWXPCDefaultPort unless set (a program or a
  // test that runs its own server elsewhere sets it once, early).
  static int defaultPort();
  static void setDefaultPort(int port);
};
