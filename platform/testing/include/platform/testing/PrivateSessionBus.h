// Test helper: a private D-Bus session bus (a dbus-daemon child) that
// DBUS_SESSION_BUS_ADDRESS points at while the helper lives.
#pragma once

#include <string>

namespace platform::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool isRunning() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }
  // Sends the daemon a signal (SIGKILL: a bus that ends without a word to
  // its clients' peers).
  void signalDaemon(int signal) const;

 private:
  int pid_ = -1;
  std::string address_;
  std::string savedAddress_;
  bool hadAddress_ = false;
};

}  // namespace platform::testing
