// Test helpers: make the platform's socket creation fail, as when the
// process has no descriptors left, without starving the rest of the process;
// or really leave the process with only a few descriptors for a moment.
#pragma once

#include <vector>

namespace platform::testing {

// While alive, the next `count` listening-socket creations answer none.
class SocketCreationFailures {
 public:
  explicit SocketCreationFailures(int count);
  ~SocketCreationFailures();
  SocketCreationFailures(const SocketCreationFailures&) = delete;
  SocketCreationFailures& operator=(const SocketCreationFailures&) = delete;
};

// While alive, the whole process can open only `spare` more descriptors:
// the soft limit is lowered and every other free number is held open. Keep
// it short, with no other thread opening anything meanwhile.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int spare);
  ~DescriptorsUsedUp();
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  // Whether the limit could be lowered and exactly `spare` numbers are free.
  bool valid() const { return valid_; }

 private:
  std::vector<int> held_;
  unsigned long long savedSoftLimit_ = 0;
  bool lowered_ = false;
  bool valid_ = false;
};

}  // namespace platform::testing
