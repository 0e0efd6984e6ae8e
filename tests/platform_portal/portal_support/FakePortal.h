// Test peers of the agent's RemoteDesktop portal client, each a D-Bus service
// on a connection and thread of its own that records every call:
//  - the backend that the real portal frontend forwards to
//    (org.freedesktop.impl.portal.RemoteDesktop, under a test desktop name);
//  - a stand-in for the frontend itself, for portal versions the installed
//    frontend does not offer (the restore token of version 2).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay::testing {

struct PortalCall {
  std::string method;
  // The options' values in GVariant text form ("uint32 1", "'token'").
  std::map<std::string, std::string> options;
  std::int32_t keysym = 0;
  std::uint32_t state = 0;
};

class FakeRemoteDesktop {
 public:
  enum class Role { backend, frontend };
  static constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.test";

  struct Behaviour {
    std::uint32_t version = 1;
    std::uint32_t availableDeviceTypes = 1;
    // Start's response code (0 granted, 1 cancelled, 2 refused) and devices.
    std::uint32_t startResponse = 0;
    std::uint32_t startDevices = 1;
    // The frontend's Start gives out "token-N" for the Nth start when set.
    bool giveRestoreTokens = false;
    // When false, the frontend's Start gets no Response (a consent dialog
    // left open) and its keys get no reply (a wedged portal).
    bool answerStart = true;
    bool answerKeys = true;
    // Start's Response comes this long after the call.
    int startDelayMs = 0;
  };

  // Owns the role's bus name on the bus at address; isRunning() says whether it did.
  FakeRemoteDesktop(Role role, const std::string& address, Behaviour behaviour);
  ~FakeRemoteDesktop();

  bool isRunning() const { return running_; }
  void setBehaviour(const Behaviour& behaviour);
  std::vector<PortalCall> calls() const;
  std::vector<PortalCall> callsOf(const std::string& method) const;
  // Waits (up to a generous limit) until the calls satisfy the predicate.
  bool waitFor(const std::function<bool(const std::vector<PortalCall>&)>& predicate) const;
  // Closes the latest session from the desktop's side, as when the user ends it.
  void closeSession();

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool running_ = false;
};

}  // namespace relay::testing

namespace relay::testing {

// The installed portal frontend (xdg-desktop-portal) on the bus at address,
// told to use FakeRemoteDesktop's backend alone: a test.portal file in a
// folder of its own, UseIn=test and XDG_CURRENT_DESKTOP=test. Start the
// backend first; the frontend reads the backend's properties when it starts.
class PortalFrontendProcess {
 public:
  static constexpr const char* kProgram = "/usr/libexec/xdg-desktop-portal";
  PortalFrontendProcess(const std::string& address, const std::string& folder);
  ~PortalFrontendProcess();
  // Whether it runs and owns the portal's bus name; else why not.
  bool isRunning() const { return running_; }
  const std::string& failure() const { return failure_; }

 private:
  int pid_ = -1;
  bool running_ = false;
  std::string failure_;
};

}  // namespace relay::testing
