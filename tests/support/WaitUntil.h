// Test helper: polls a condition from the calling thread until it holds.
#pragma once

#include <chrono>
#include <functional>

namespace relay::testing {

// Generous: the suites run on loaded machines and under the sanitizers.
inline constexpr std::chrono::seconds kDefaultWait{30};

// Asks condition() every interval until it answers true (true) or timeout
// has passed (false, after asking once more). The caller's thread sleeps in
// between; it runs no run loop.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kDefaultWait,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace relay::testing
