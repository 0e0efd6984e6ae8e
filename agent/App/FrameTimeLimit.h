// How long the agent waits for a frame it has begun to receive: the
// "FrameTimeLimit" environment variable, in seconds, when it is a decimal
// integer (an optional sign, then digits, nothing else) from 1 to 86400;
// otherwise 30 (and the agent logs a Warning naming the value it ignored).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

inline constexpr std::int64_t kSmallestFrameTimeLimit = 1;
inline constexpr std::int64_t kLargestFrameTimeLimit = 24 * 60 * 60;

// The limit a "FrameTimeLimit" value names, or none when the agent does not
// accept it.
std::optional<std::chrono::seconds> acceptedFrameTimeLimit(std::string_view text);
// From the process environment.
std::chrono::seconds frameTimeLimitFromEnvironment();

}  // namespace agent
