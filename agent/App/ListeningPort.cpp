/*
 * Chooses the port from text that may be absent, with the default standing in for both a missing
 * and a refused value; only the reading from the environment logs a refusal.
 */
#include "App/ListeningPort.h"

#include <atomic>
#include <string>

#include "App/AgentLog.h"
#include "App/DecimalSetting.h"
#include "platform/ProcessInfo.h"

namespace agent {

std::uint16_t listeningPort(std::optional<std::string_view> portVariable) {
  if (!portVariable) return kDefaultListeningPort;
  return acceptedListeningPort(*portVariable).value_or(kDefaultListeningPort);
}

std::optional<std::uint16_t> acceptedListeningPort(std::string_view text) {
  auto value = decimalSetting(text, kSmallestListeningPort, kLargestListeningPort);
  if (!value) return std::nullopt;
  // The cast loses nothing, because decimalSetting has already held the value to at most 65534,
  // which fits in 16 bits.
  return static_cast<std::uint16_t>(*value);
}

std::uint16_t listeningPortFromEnvironment() {
  auto value = platform::environmentValue("Port");
  if (!value) return listeningPort(std::nullopt);
  // Calls acceptedListeningPort rather than listeningPort, whose result would not tell a refused
  // value from a given 51879.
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
