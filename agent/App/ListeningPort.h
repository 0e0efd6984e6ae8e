// The agent's listening port: the "Port" environment variable when it is a
// decimal integer (an optional sign, then digits, nothing else) from 1001 to
// 65534, otherwise 51879 (and the agent logs a Warning naming the value it
// ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

inline constexpr std::uint16_t kDefaultListeningPort = 51879;
inline constexpr std::int64_t kSmallestListeningPort = 1001;
inline constexpr std::int64_t kLargestListeningPort = 65534;

std::uint16_t listeningPort(std::optional<std::string_view> portVariable);
// The port a "Port" value names, or none when it is not one the agent accepts.
std::optional<std::uint16_t> acceptedListeningPort(std::string_view text);
// From the process environment.
std::uint16_t listeningPortFromEnvironment();

}  // namespace agent
