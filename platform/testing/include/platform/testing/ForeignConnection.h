// Test helper: a loopback TCP connection made by a child process that has
// given up root for another user (65534, say), so that a test can see how
// the code under test treats a peer of a different owner.
#pragma once

#include <chrono>
#include <string>

#include "platform/testing/RawSocket.h"

namespace platform::testing {

class ForeignConnection {
 public:
  // Forks; the child switches to uid (and gid) and connects to the numeric
  // address and port, then writes `payload` if it is not empty. Returns once
  // the child has connected or failed.
  ForeignConnection(const std::string& address, int port, unsigned uid, const Bytes& payload = {});
  ~ForeignConnection();
  ForeignConnection(const ForeignConnection&) = delete;
  ForeignConnection& operator=(const ForeignConnection&) = delete;

  bool connected() const { return connected_; }
  // The child's local port, so the far end can be told apart.
  int localPort() const { return localPort_; }
  // True when the server closes the connection (the child reads its end)
  // before the time-out.
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int status_ = -1;  // the child's reports
  int control_ = -1;  // closed by us to end the child
  bool connected_ = false;
  int localPort_ = 0;
};

}  // namespace platform::testing
