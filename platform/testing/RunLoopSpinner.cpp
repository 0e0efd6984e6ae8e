/*
 * Drives the main run loop from a test until a condition holds or time runs out.
 */
#include "platform/testing/RunLoopSpinner.h"

#include "platform/RunLoop.h"

namespace platform::testing {

bool spinMainRunLoopUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
  auto loop = RunLoop::main();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The condition gets a last look, since the latest block may have fulfilled it just as time
    // ran out.
    if (left <= std::chrono::milliseconds(0)) return condition();
    // Short waits let a condition changed by another thread, without a post to the loop, be
    // noticed within about 20 ms.
    loop->runOnce(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

void spinMainRunLoopFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  spinMainRunLoopUntil([&] { return std::chrono::steady_clock::now() >= deadline; },
                       duration + std::chrono::milliseconds(50));
}

}  // namespace platform::testing
