#include "App/ListeningPort.h"

#include <atomic>
#include <charconv>
#include <string>

#include "App/AgentLog.h"
#include "platform/ProcessInfo.h"

namespace agent {

std::uint16_t listeningPort(std::optional<std::string_view> portVariable) {
  if (!portVariable) return kDefaultListeningPort;
  return acceptedListeningPort(*portVariable).value_or(kDefaultListeningPort);
}

std::optional<std::uint16_t> acceptedListeningPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for any integer: certainly outside the range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < kSmallestListeningPort || value > kLargestListeningPort) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t listeningPortFromEnvironment() {
  auto value = platform::environmentValue("Port");
  if (!value) return listeningPort(std::nullopt);
  const std::optional<std::uint16_t> port = acceptedListeningPort(*value);
  // Said once: the agent asks again at every retry of its start.
  static std::atomic<bool> warned{false};
  if (!port && !warned.exchange(true)) {
    agentLog(AgentLogLevel::warning,
             "Ignoring the \"Port\" value \"" + *value + "\": a port is a decimal number from " +
                 std::to_string(kSmallestListeningPort) + " to " +
                 std::to_string(kLargestListeningPort) + "; listening on " +
                 std::to_string(kDefaultListeningPort));
  }
  return port.value_or(kDefaultListeningPort);
}

}  // namespace agent
