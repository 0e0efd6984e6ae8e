/*
 * Polls a condition against a steady-clock deadline, which changes to the wall clock cannot move.
 */
#include "WaitUntil.h"

#include <thread>

namespace relay::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Even a zero timeout asks twice, as the condition may have come true since the loop's check.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace relay::testing
