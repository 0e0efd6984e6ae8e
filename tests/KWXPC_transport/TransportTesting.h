// Shared pieces of the transport tests: a log level guard and a way to wait
// on the main run loop.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>

#include "KWXPC/KWXPCLog.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/RunLoopSpinner.h"

namespace transport_testing {

// Sets the messaging log's level for one test and restores it after.
class LogLevel {
 public:
  explicit LogLevel(std::int64_t level) : previous_(KWXPCLogLoggingLevel()) {
    KWXPCLogSetLoggingLevel(level);
  }
  ~LogLevel() { KWXPCLogSetLoggingLevel(previous_); }

 private:
  std::int64_t previous_;
};

// Generous: the suite runs on loaded machines and under sanitizers.
inline constexpr std::chrono::seconds kWait{20};

inline bool spinUntil(const std::function<bool()>& condition) {
  return platform::testing::spinMainRunLoopUntil(condition, kWait);
}

// Waits until nothing but the caller holds the object: the blocks a
// connection posts to the main queue hold it, so once they have all run no
// completion can reach a test's objects after the test has ended.
template <class T>
bool spinUntilSoleOwner(const std::shared_ptr<T>& object) {
  return spinUntil([&] { return object.use_count() == 1; });
}

// The bytes of several pieces, one after another.
inline platform::testing::Bytes join(std::initializer_list<platform::testing::Bytes> parts) {
  platform::testing::Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace transport_testing
