// Test helper: makes the platform's socket creation fail, as when the
// process has no descriptors left, without starving the rest of the process.
#pragma once

namespace platform::testing {

// While alive, the next `count` listening-socket creations answer none.
class SocketCreationFailures {
 public:
  explicit SocketCreationFailures(int count);
  ~SocketCreationFailures();
  SocketCreationFailures(const SocketCreationFailures&) = delete;
  SocketCreationFailures& operator=(const SocketCreationFailures&) = delete;
};

}  // namespace platform::testing
