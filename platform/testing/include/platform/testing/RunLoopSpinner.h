// Test helpers: spinning the main run loop until a condition holds.
#pragma once

#include <chrono>
#include <functional>

namespace platform::testing {

// Runs passes of the main run loop (on the main thread) until condition
// answers true or timeout passes; answers the condition's last value.
bool spinMainRunLoopUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs the main run loop for the given time.
void spinMainRunLoopFor(std::chrono::milliseconds duration);

}  // namespace platform::testing
